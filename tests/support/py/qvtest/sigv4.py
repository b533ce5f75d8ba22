"""Minimal AWS Signature Version 4 signing (header form), standard library only."""

import datetime
import hashlib
import hmac
import urllib.parse


def _hmac(key: bytes, msg: str) -> bytes:
    return hmac.new(key, msg.encode(), hashlib.sha256).digest()


def _quote(s: str) -> str:
    return urllib.parse.quote(s, safe="-_.~")


def canonical_query(query: str) -> str:
    pairs = urllib.parse.parse_qsl(query, keep_blank_values=True)
    return "&".join(f"{_quote(k)}={_quote(v)}" for k, v in sorted(pairs))


def sign(method: str, host: str, path: str, query: str, headers: dict, body: bytes,
         access_key: str, secret_key: str, region: str, service: str = "s3",
         now: datetime.datetime | None = None, payload_hash: str | None = None) -> dict:
    """Returns headers (a new dict) including Authorization, x-amz-date, x-amz-content-sha256.

    `path` must already be URI-encoded as sent on the wire. `payload_hash` (for instance
    "UNSIGNED-PAYLOAD") replaces the hash of `body`.
    """
    now = now or datetime.datetime.now(datetime.timezone.utc)
    amz_date = now.strftime("%Y%m%dT%H%M%SZ")
    day = amz_date[:8]
    payload_hash = payload_hash or hashlib.sha256(body).hexdigest()
    out = {k.lower(): str(v) for k, v in headers.items()}
    out["host"] = host
    out["x-amz-date"] = amz_date
    out["x-amz-content-sha256"] = payload_hash
    names = sorted(out)
    canonical_headers = "".join(f"{n}:{' '.join(out[n].split())}\n" for n in names)
    signed = ";".join(names)
    creq = "\n".join([method, path or "/", canonical_query(query), canonical_headers, signed,
                      payload_hash])
    scope = f"{day}/{region}/{service}/aws4_request"
    sts = "\n".join(["AWS4-HMAC-SHA256", amz_date, scope,
                     hashlib.sha256(creq.encode()).hexdigest()])
    key = _hmac(_hmac(_hmac(_hmac(("AWS4" + secret_key).encode(), day), region), service),
                "aws4_request")
    signature = hmac.new(key, sts.encode(), hashlib.sha256).hexdigest()
    out["authorization"] = (f"AWS4-HMAC-SHA256 Credential={access_key}/{scope}, "
                            f"SignedHeaders={signed}, Signature={signature}")
    return out


def request(endpoint: str, method: str, path: str, query: str = "", body: bytes = b"",
            headers: dict | None = None, access_key: str = "", secret_key: str = "",
            region: str = "us-east-1", service: str = "s3", timeout: float = 10.0):
    """Sends one signed request; returns (status, headers dict, body bytes)."""
    import http.client
    u = urllib.parse.urlsplit(endpoint)
    conn = http.client.HTTPConnection(u.hostname, u.port, timeout=timeout)
    try:
        h = sign(method, u.netloc, path, query, headers or {}, body, access_key, secret_key,
                 region, service)
        h.pop("host")
        target = path + ("?" + query if query else "")
        conn.request(method, target, body=body, headers=h)
        r = conn.getresponse()
        data = r.read()
        return r.status, {k.lower(): v for k, v in r.getheaders()}, data
    finally:
        conn.close()
