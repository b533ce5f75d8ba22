"""A fault-injecting HTTP/1.1 proxy for S3 tests, on 127.0.0.1 only.

    python3 -m qvtest.proxy --upstream http://127.0.0.1:PORT [--port 0] [--control-port 0]
        [--rules rules.json] [--ready-file F] [--access-key AK --secret-key SK --region R]
        [--lifetime SECONDS] [--parent-pid PID]

Requests are forwarded unchanged (the Host header too, so SigV4 signatures stay valid) over
one upstream connection per client connection; bodies stream both ways (Content-Length,
chunked, or until close). Rules (see tests/support/README.md) pick requests and inject a fault.
The control API (JSON over HTTP on its own port): GET/POST/DELETE /rules, DELETE /rules/<id>,
GET/DELETE /log, GET /health, POST /shutdown.
"""

import argparse
import asyncio
import base64
import json
import os
import re
import sys
import time
import urllib.parse

if __package__ in (None, ""):
    sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    __package__ = "qvtest"

from qvtest import settings, sigv4  # noqa: E402

CHUNK = 64 * 1024
LOGGED_HEADERS = ("range", "if-range", "if-match", "if-none-match", "if-modified-since",
                  "if-unmodified-since", "content-length", "content-type", "content-md5",
                  "transfer-encoding", "expect", "host", "user-agent")


class ClientGone(Exception):
    pass


# ------------------------------------------------------------------ HTTP framing

class Head:
    def __init__(self, first: str, headers: list[tuple[str, str]]):
        self.first = first
        self.headers = headers

    def get(self, name: str, default: str | None = None) -> str | None:
        name = name.lower()
        for k, v in self.headers:
            if k.lower() == name:
                return v
        return default

    def remove(self, name: str) -> None:
        name = name.lower()
        self.headers = [(k, v) for k, v in self.headers if k.lower() != name]

    def set(self, name: str, value: str) -> None:
        self.remove(name)
        self.headers.append((name, value))

    def encode(self) -> bytes:
        lines = [self.first] + [f"{k}: {v}" for k, v in self.headers]
        return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")


async def read_head(reader: asyncio.StreamReader) -> Head | None:
    try:
        raw = await reader.readuntil(b"\r\n\r\n")
    except asyncio.IncompleteReadError as e:
        if e.partial.strip():
            raise ClientGone("connection closed inside a message head")
        return None
    except asyncio.LimitOverrunError:
        raise ClientGone("message head too large")
    lines = raw.decode("latin-1").split("\r\n")
    first = lines[0]
    headers = []
    for line in lines[1:]:
        if not line:
            continue
        k, _, v = line.partition(":")
        headers.append((k.strip(), v.strip()))
    return Head(first, headers)


async def body_pieces(reader: asyncio.StreamReader, head: Head, has_body: bool,
                      until_close_ok: bool):
    """Yields the raw bytes of a message body as framed on the wire."""
    if not has_body:
        return
    te = (head.get("transfer-encoding") or "").lower()
    if "chunked" in te:
        while True:
            line = await reader.readuntil(b"\r\n")
            yield line
            size = int(line.split(b";")[0].strip() or b"0", 16)
            if size == 0:
                while True:  # trailers up to the empty line
                    t = await reader.readuntil(b"\r\n")
                    yield t
                    if t == b"\r\n":
                        return
            left = size + 2
            while left:
                piece = await reader.read(min(left, CHUNK))
                if not piece:
                    raise asyncio.IncompleteReadError(b"", left)
                left -= len(piece)
                yield piece
    cl = head.get("content-length")
    if cl is not None:
        left = int(cl)
        while left:
            piece = await reader.read(min(left, CHUNK))
            if not piece:
                raise asyncio.IncompleteReadError(b"", left)
            left -= len(piece)
            yield piece
        return
    if until_close_ok:
        while True:
            piece = await reader.read(CHUNK)
            if not piece:
                return
            yield piece


def dechunk(raw: bytes) -> bytes:
    """The payload of a chunked body as framed on the wire."""
    out, at = bytearray(), 0
    while True:
        end = raw.index(b"\r\n", at)
        size = int(raw[at:end].split(b";")[0].strip() or b"0", 16)
        at = end + 2
        if size == 0:
            return bytes(out)
        out += raw[at:at + size]
        at += size + 2


def s3_error_body(code: str, message: str, resource: str) -> bytes:
    def esc(s):
        return s.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
    return (f'<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>{esc(code)}</Code>'
            f"<Message>{esc(message)}</Message><Resource>{esc(resource)}</Resource>"
            f"<RequestId>qvproxy{int(time.time() * 1000) % 10**9}</RequestId></Error>"
            ).encode()


REASONS = {200: "OK", 206: "Partial Content", 301: "Moved Permanently", 307: "Temporary Redirect",
           400: "Bad Request", 403: "Forbidden", 404: "Not Found", 409: "Conflict",
           412: "Precondition Failed", 416: "Range Not Satisfiable", 429: "Too Many Requests",
           500: "Internal Server Error", 501: "Not Implemented", 503: "Service Unavailable",
           504: "Gateway Timeout"}


# ------------------------------------------------------------------ rules

class Rule:
    FIELDS = {"id", "match", "nth", "skip", "times", "action"}

    def __init__(self, spec: dict, rid: int):
        unknown = set(spec) - self.FIELDS
        if unknown:
            raise ValueError(f"unknown rule fields: {sorted(unknown)}")
        self.id = rid
        self.spec = spec
        m = spec.get("match", {})
        self.method = m.get("method")
        self.path = re.compile(m["path"]) if "path" in m else None
        self.query = re.compile(m["query"]) if "query" in m else None
        self.headers = {k.lower(): re.compile(v) for k, v in m.get("headers", {}).items()}
        if "nth" in spec:
            self.skip, self.times = int(spec["nth"]) - 1, 1
        else:
            self.skip = int(spec.get("skip", 0))
            self.times = spec.get("times")
        self.action = spec.get("action", {})
        known = {"respond", "delay_request", "delay_headers", "delay_body", "close",
                 "cut_body_after", "ignore_range", "corrupt", "mutate", "response_headers",
                 "remove_request_headers", "throttle_request", "replace_etag"}
        bad = set(self.action) - known
        if bad:
            raise ValueError(f"unknown actions: {sorted(bad)}")
        if self.action.get("close") not in (None, "before", "after"):
            raise ValueError("close must be 'before' or 'after'")
        self.matched = 0
        self.fired = 0

    def matches(self, method: str, path: str, query: str, head: Head) -> bool:
        if self.method and self.method.upper() != method.upper():
            return False
        if self.path and not self.path.search(path):
            return False
        if self.query and not self.query.search(query):
            return False
        for k, rx in self.headers.items():
            v = head.get(k)
            if v is None or not rx.search(v):
                return False
        return True

    def take(self) -> bool:
        """Counts one matching request; True when the rule fires for it."""
        self.matched += 1
        if self.matched <= self.skip:
            return False
        if self.times is not None and self.fired >= int(self.times):
            return False
        self.fired += 1
        return True

    def describe(self) -> dict:
        return dict(self.spec, id=self.id, matched=self.matched, fired=self.fired)


# ------------------------------------------------------------------ proxy

class Proxy:
    def __init__(self, upstream: str, keys: tuple[str, str, str] | None):
        u = urllib.parse.urlsplit(upstream)
        if u.scheme != "http" or u.hostname not in ("127.0.0.1", "localhost", "::1"):
            raise ValueError("the upstream must be http:// on the loopback")
        self.upstream = upstream
        self.up_host, self.up_port = u.hostname, u.port or 80
        self.keys = keys
        self.rules: list[Rule] = []
        self.next_id = 1
        self.log: list[dict] = []
        self.seq = 0
        self.stop_event = asyncio.Event()

    # -------- control API
    async def control(self, reader, writer):
        try:
            while True:
                head = await read_head(reader)
                if head is None:
                    return
                method, target, _ = head.first.split(" ", 2)
                body = b"".join([p async for p in body_pieces(reader, head, True, False)])
                status, answer = self.control_answer(method, target, body)
                data = json.dumps(answer).encode()
                writer.write(f"HTTP/1.1 {status} {REASONS.get(status, 'X')}\r\n"
                             f"Content-Type: application/json\r\nContent-Length: {len(data)}"
                             "\r\n\r\n".encode() + data)
                await writer.drain()
        except (ConnectionError, ClientGone, asyncio.IncompleteReadError):
            pass
        finally:
            writer.close()

    def control_answer(self, method: str, target: str, body: bytes):
        path = urllib.parse.urlsplit(target).path.rstrip("/") or "/"
        try:
            if path == "/health":
                return 200, {"ok": True}
            if path == "/rules" and method == "GET":
                return 200, [r.describe() for r in self.rules]
            if path == "/rules" and method == "POST":
                spec = json.loads(body or b"{}")
                specs = spec if isinstance(spec, list) else [spec]
                ids = [self.add_rule(s) for s in specs]
                return 200, {"ids": ids} if isinstance(spec, list) else {"id": ids[0]}
            if path == "/rules" and method == "DELETE":
                self.rules.clear()
                return 200, {"ok": True}
            if path.startswith("/rules/") and method == "DELETE":
                rid = int(path.rsplit("/", 1)[1])
                self.rules = [r for r in self.rules if r.id != rid]
                return 200, {"ok": True}
            if path == "/log" and method == "GET":
                return 200, self.log
            if path == "/log" and method == "DELETE":
                self.log.clear()
                return 200, {"ok": True}
            if path == "/shutdown" and method == "POST":
                self.stop_event.set()
                return 200, {"ok": True}
        except (ValueError, re.error, KeyError, TypeError) as e:
            return 400, {"error": str(e)}
        return 404, {"error": f"no such control call: {method} {path}"}

    def add_rule(self, spec: dict) -> int:
        if not isinstance(spec, dict):
            raise ValueError("a rule is a JSON object")
        r = Rule(spec, self.next_id)
        self.next_id += 1
        self.rules.append(r)
        return r.id

    # -------- data path
    async def serve(self, creader, cwriter):
        up = None  # (reader, writer) of the upstream connection
        try:
            while True:
                head = await read_head(creader)
                if head is None:
                    return
                up, keep = await self.one_request(head, creader, cwriter, up)
                if not keep:
                    return
        except (ConnectionError, ClientGone, asyncio.IncompleteReadError,
                asyncio.LimitOverrunError, ValueError):
            pass
        finally:
            if up:
                up[1].close()
            cwriter.close()

    async def open_upstream(self):
        return await asyncio.open_connection(self.up_host, self.up_port, limit=1 << 20)

    async def one_request(self, head: Head, creader, cwriter, up):
        method, target, version = head.first.split(" ", 2)
        u = urllib.parse.urlsplit(target)
        path, query = u.path, u.query
        entry = {"seq": self.seq, "time": time.time(), "method": method, "path": path,
                 "query": query, "headers": self.logged_headers(head), "status": None,
                 "rule": None, "action": None}
        self.seq += 1
        self.log.append(entry)
        rule = None
        for r in self.rules:
            if r.matches(method, urllib.parse.unquote(path), query, head) and r.take():
                rule = r
                break
        act = rule.action if rule else {}
        if rule:
            entry["rule"] = rule.id
            entry["action"] = sorted(act)
        client_keepalive = (head.get("connection") or "").lower() != "close" and \
            version == "HTTP/1.1"
        req_has_body = head.get("content-length") not in (None, "0") or \
            "chunked" in (head.get("transfer-encoding") or "").lower()

        if "delay_request" in act:
            await asyncio.sleep(float(act["delay_request"]))
        if act.get("close") == "before":
            entry["status"] = "closed-before"
            return up, False
        if "respond" in act:
            return up, await self.answer_locally(act["respond"], head, path, creader, cwriter,
                                                 req_has_body, client_keepalive, entry,
                                                 method)
        if "mutate" in act:
            entry["mutate_status"] = await self.mutate(act["mutate"], path, query)
        removed = {n.lower() for n in act.get("remove_request_headers", [])}
        if act.get("ignore_range"):
            removed |= {"range", "if-range"}
        if removed:
            for name in removed:
                head.remove(name)
            self.resign(head, removed, method, u.path, query)

        reused = up is not None
        if up is None:
            up = await self.open_upstream()
        ureader, uwriter = up
        if reused and not req_has_body and ureader.at_eof():
            uwriter.close()
            up = await self.open_upstream()
            ureader, uwriter = up
            reused = False
        uwriter.write(head.encode())
        expect_continue = (head.get("expect") or "").lower() == "100-continue"

        rate = float(act.get("throttle_request", 0))

        async def send_body():
            # With throttle_request, the body goes on at that many bytes per second; the client
            # feels it as a slow road (its socket fills up and its sends wait).
            started, sent = time.monotonic(), 0
            async for piece in body_pieces(creader, head, req_has_body, False):
                uwriter.write(piece)
                await uwriter.drain()
                if rate > 0:
                    sent += len(piece)
                    ahead = sent / rate - (time.monotonic() - started)
                    if ahead > 0:
                        await asyncio.sleep(ahead)

        sender = None
        if req_has_body:
            if expect_continue:
                sender = asyncio.ensure_future(send_body())
            else:
                await send_body()
        await uwriter.drain()

        # Response(s): relay 1xx, then the final head.
        while True:
            try:
                rhead = await read_head(ureader)
            except (ConnectionError, ClientGone):
                rhead = None
            if rhead is None and reused and not req_has_body:
                # The kept-alive upstream connection was closed while idle: send again once.
                uwriter.close()
                up = await self.open_upstream()
                ureader, uwriter = up
                uwriter.write(head.encode())
                await uwriter.drain()
                reused = False
                continue
            if rhead is None:
                if sender:
                    sender.cancel()
                entry["status"] = "upstream-closed"
                return None, False
            status = int(rhead.first.split(" ", 2)[1])
            if 100 <= status < 200:
                cwriter.write(rhead.encode())
                await cwriter.drain()
                continue
            break
        body_unread = False
        if sender:
            # An early final answer (a refusal of an Expect: 100-continue upload) leaves the
            # body unsent: neither connection can carry another request then.
            done, _ = await asyncio.wait({sender}, timeout=2.0)
            if not done:
                sender.cancel()
                body_unread = True
            elif sender.exception() is not None:
                body_unread = True
        entry["status"] = status
        for k, v in act.get("response_headers", {}).items():
            rhead.set(k, str(v))
        up_keep = (rhead.get("connection") or "").lower() != "close" and not body_unread
        if body_unread:
            client_keepalive = False
        resp_has_body = method != "HEAD" and status not in (204, 304)
        until_close = resp_has_body and rhead.get("content-length") is None and \
            "chunked" not in (rhead.get("transfer-encoding") or "").lower()
        if act.get("close") == "after":
            # Drain the answer so the upstream finished the request, then drop the client.
            async for _ in body_pieces(ureader, rhead, resp_has_body, True):
                pass
            entry["status"] = f"closed-after-{status}"
            return (up if up_keep and not until_close else None), False

        rewrite = act.get("replace_etag") if 200 <= status < 300 else None
        if rewrite is not None:
            # A service that names its objects by other ETags: the answer's ETag header, and
            # with "body" every <ETag> of an XML answer, carry this one instead.
            quoted = '"' + str(rewrite["etag"]).strip('"') + '"'
            if rhead.get("etag") is not None:
                rhead.set("ETag", quoted)
            if rewrite.get("body") and resp_has_body:
                raw = bytearray()
                async for piece in body_pieces(ureader, rhead, resp_has_body, True):
                    raw += piece
                if "chunked" in (rhead.get("transfer-encoding") or "").lower():
                    raw = dechunk(bytes(raw))
                    rhead.remove("transfer-encoding")
                text = re.sub(rb"<ETag>[^<]*</ETag>",
                              b"<ETag>" + quoted.replace('"', "&quot;").encode() + b"</ETag>", bytes(raw))
                rhead.set("Content-Length", str(len(text)))
                if not client_keepalive:
                    rhead.set("Connection", "close")
                cwriter.write(rhead.encode() + text)
                await cwriter.drain()
                entry["body_bytes"] = len(text)
                if not up_keep or until_close:
                    uwriter.close()
                    up = None
                return up, client_keepalive

        if not client_keepalive and "connection" not in (k.lower() for k, _ in rhead.headers):
            rhead.set("Connection", "close")  # hop-by-hop: the client learns we will close
        if "delay_headers" in act:
            await asyncio.sleep(float(act["delay_headers"]))
        cwriter.write(rhead.encode())
        await cwriter.drain()
        if "delay_body" in act:
            await asyncio.sleep(float(act["delay_body"]))
        cut = act.get("cut_body_after")
        corrupt = act.get("corrupt")
        c_off = int(corrupt.get("offset", 0)) if corrupt else -1
        c_len = int(corrupt.get("length", 1)) if corrupt else 0
        sent = 0
        cut_done = False
        async for piece in body_pieces(ureader, rhead, resp_has_body, True):
            if corrupt and sent + len(piece) > c_off and sent < c_off + c_len:
                b = bytearray(piece)
                for i in range(max(c_off - sent, 0), min(c_off + c_len - sent, len(b))):
                    b[i] ^= 0xFF
                piece = bytes(b)
            if cut is not None and sent + len(piece) >= int(cut):
                piece = piece[:int(cut) - sent]
                cwriter.write(piece)
                sent += len(piece)
                cut_done = True
                break
            cwriter.write(piece)
            sent += len(piece)
            await cwriter.drain()
        entry["body_bytes"] = sent
        if cut is not None and (cut_done or sent >= int(cut)):
            await cwriter.drain()
            entry["status"] = f"{status}-cut-at-{sent}"
            return None, False  # the upstream answer was not read to its end
        await cwriter.drain()
        keep = client_keepalive and not until_close
        if not up_keep or until_close:
            uwriter.close()
            up = None
        return up, keep

    async def answer_locally(self, spec, head, path, creader, cwriter, req_has_body,
                             keepalive, entry, method):
        status = int(spec.get("status", 503))
        headers = [(str(k), str(v)) for k, v in spec.get("headers", {}).items()]
        if "body" in spec:
            body = spec["body"].encode()
        elif "body_base64" in spec:
            body = base64.b64decode(spec["body_base64"])
        elif "code" in spec:
            body = s3_error_body(spec["code"], spec.get("message", ""), path)
            headers.append(("Content-Type", "application/xml"))
        else:
            body = b""
        if req_has_body:
            if (head.get("expect") or "").lower() == "100-continue":
                keepalive = False  # the body was never invited; it must not be read as a request
            else:
                async for _ in body_pieces(creader, head, True, False):
                    pass
        if not any(k.lower() == "connection" for k, _ in headers) and not keepalive:
            headers.append(("Connection", "close"))
        if method == "HEAD":
            headers.append(("Content-Length", str(len(body))))
            body = b""
        else:
            headers.append(("Content-Length", str(len(body))))
        if "delay_headers" in spec:
            await asyncio.sleep(float(spec["delay_headers"]))
        h = Head(f"HTTP/1.1 {status} {REASONS.get(status, 'Status')}", headers)
        cwriter.write(h.encode() + body)
        await cwriter.drain()
        entry["status"] = status
        return keepalive

    def resign(self, head: Head, removed: set, method: str, path: str, query: str) -> None:
        """Signs the request again as the upstream's user when a removed header was signed
        (only for requests without a body: the client's payload hash is kept)."""
        auth = head.get("authorization") or ""
        m = re.search(r"Credential=[^/]+/\d{8}/([^/]+)/([^/]+)/aws4_request.*"
                      r"SignedHeaders=([^,\s]+)", auth)
        if not m or not self.keys or not removed & set(m.group(3).split(";")):
            return
        region, service, signed = m.group(1), m.group(2), m.group(3).split(";")
        skip = {"host", "x-amz-date", "x-amz-content-sha256", "x-amz-security-token",
                "authorization"}
        keep = {n: head.get(n) for n in signed if n not in skip and head.get(n) is not None}
        new = sigv4.sign(method, head.get("host") or "", path, query, keep, b"",
                         self.keys[0], self.keys[1], region, service,
                         payload_hash=head.get("x-amz-content-sha256"))
        head.remove("x-amz-security-token")
        for n in ("authorization", "x-amz-date", "x-amz-content-sha256"):
            head.set(n, new[n])

    async def mutate(self, spec: dict, path: str, query: str) -> int:
        """Changes the upstream (a PUT of other content by default) before forwarding."""
        method = spec.get("method", "PUT")
        mpath = spec.get("path", path)
        mquery = spec.get("query", "")
        if "body_base64" in spec:
            body = base64.b64decode(spec["body_base64"])
        else:
            body = spec.get("body", "changed by the fault proxy").encode()
        headers = dict(spec.get("headers", {}))
        ak, sk, region = self.keys or ("qvproxy", "qvproxy", settings.REGION)
        loop = asyncio.get_running_loop()
        status, _, _ = await loop.run_in_executor(None, lambda: sigv4.request(
            self.upstream, method, mpath, mquery, body, headers, ak, sk, region))
        return status

    @staticmethod
    def logged_headers(head: Head) -> dict:
        out = {}
        for k, v in head.headers:
            lk = k.lower()
            if lk == "authorization":
                out[lk] = re.sub(r"Signature=[0-9a-f]+", "Signature=<redacted>", v)
            elif lk == "x-amz-security-token":
                out[lk] = "<redacted>"
            elif lk in LOGGED_HEADERS or lk.startswith("x-amz-"):
                out[lk] = v
        return out


async def amain(a) -> None:
    keys = (a.access_key, a.secret_key, a.region) if a.access_key else None
    proxy = Proxy(a.upstream, keys)
    if a.rules:
        with open(a.rules) as f:
            spec = json.load(f)
        for s in spec if isinstance(spec, list) else [spec]:
            proxy.add_rule(s)
    data = await asyncio.start_server(proxy.serve, "127.0.0.1", a.port, limit=1 << 20)
    ctl = await asyncio.start_server(proxy.control, "127.0.0.1", a.control_port)
    port = data.sockets[0].getsockname()[1]
    cport = ctl.sockets[0].getsockname()[1]
    info = {"endpoint": f"http://127.0.0.1:{port}", "port": port,
            "control": f"http://127.0.0.1:{cport}", "control_port": cport,
            "upstream": a.upstream, "pid": os.getpid()}
    if a.ready_file:
        tmp = a.ready_file + ".tmp"
        with open(tmp, "w") as f:
            json.dump(info, f)
        os.replace(tmp, a.ready_file)
    print(json.dumps(info), flush=True)
    deadline = time.monotonic() + a.lifetime
    while not proxy.stop_event.is_set():
        if time.monotonic() > deadline:
            print(f"proxy: time bound of {a.lifetime} s reached, stopping", flush=True)
            break
        if a.parent_pid and not _alive(a.parent_pid):
            break
        try:
            await asyncio.wait_for(proxy.stop_event.wait(), 0.5)
        except asyncio.TimeoutError:
            pass
    data.close()
    ctl.close()


def _alive(pid: int) -> bool:
    try:
        os.kill(pid, 0)
        return True
    except ProcessLookupError:
        return False
    except PermissionError:
        return True


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(prog="qvtest.proxy")
    ap.add_argument("--upstream", required=True)
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--control-port", type=int, default=0)
    ap.add_argument("--rules")
    ap.add_argument("--ready-file")
    ap.add_argument("--access-key")
    ap.add_argument("--secret-key")
    ap.add_argument("--region", default=settings.REGION)
    ap.add_argument("--lifetime", type=int, default=settings.PROXY_LIFETIME_SECONDS)
    ap.add_argument("--parent-pid", type=int, default=0)
    a = ap.parse_args(argv)
    try:
        asyncio.run(amain(a))
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
