"""The fault proxy's HTTP framing and rule counting, against a small local upstream whose
answers are fixed (chunked, until-close, HEAD, 204, ranges, echoed uploads)."""

import hashlib
import http.client
import http.server
import socket
import threading
import time
import unittest

import qvtest

BODY = bytes(range(256)) * 40  # 10240 bytes


class Upstream(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    connections = set()

    def log_message(self, *a):
        pass

    def setup(self):
        super().setup()
        Upstream.connections.add(self.client_address)

    def do_HEAD(self):
        self.send_response(200)
        self.send_header("Content-Length", str(len(BODY)))
        self.end_headers()

    def do_GET(self):
        if self.path == "/chunked":
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for part in (BODY[:100], BODY[100:5000], BODY[5000:]):
                self.wfile.write(b"%x\r\n%s\r\n" % (len(part), part))
            self.wfile.write(b"0\r\nx-trailer: 1\r\n\r\n")
        elif self.path == "/until-close":
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(BODY)
            self.close_connection = True
        elif self.path == "/empty":
            self.send_response(204)
            self.end_headers()
        else:
            rng = self.headers.get("Range")
            if rng:
                a, b = (int(x) for x in rng.split("=")[1].split("-"))
                part = BODY[a:b + 1]
                self.send_response(206)
                self.send_header("Content-Range", f"bytes {a}-{b}/{len(BODY)}")
            else:
                part = BODY
                self.send_response(200)
            self.send_header("Content-Length", str(len(part)))
            self.end_headers()
            self.wfile.write(part)

    def do_PUT(self):
        if "chunked" in (self.headers.get("Transfer-Encoding") or ""):
            data = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0], 16)
                if size == 0:
                    self.rfile.readline()
                    break
                data += self.rfile.read(size)
                self.rfile.readline()
        else:
            data = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        answer = hashlib.sha256(data).hexdigest().encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(answer)))
        self.end_headers()
        self.wfile.write(answer)


class ProxyFraming(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Upstream)
        cls.thread = threading.Thread(target=cls.httpd.serve_forever, daemon=True)
        cls.thread.start()
        cls.proxy = qvtest.FaultProxy(f"http://127.0.0.1:{cls.httpd.server_address[1]}")
        cls.port = int(cls.proxy.endpoint.rsplit(":", 1)[1])

    @classmethod
    def tearDownClass(cls):
        cls.proxy.close()
        cls.httpd.shutdown()

    def setUp(self):
        self.proxy.clear_rules()
        self.proxy.clear_log()
        Upstream.connections.clear()

    def conn(self):
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)

    def get(self, c, path, headers=None, method="GET"):
        c.request(method, path, headers=headers or {})
        r = c.getresponse()
        return r.status, dict(r.getheaders()), r.read()

    def test_one_keepalive_connection_carries_every_framing(self):
        c = self.conn()
        self.assertEqual(self.get(c, "/chunked")[2], BODY)
        status, headers, body = self.get(c, "/plain", {"Range": "bytes=10-19"})
        self.assertEqual((status, body), (206, BODY[10:20]))
        self.assertEqual(self.get(c, "/head", method="HEAD")[1]["Content-Length"], "10240")
        self.assertEqual(self.get(c, "/empty")[0], 204)
        c.request("PUT", "/up", body=BODY)
        self.assertEqual(c.getresponse().read(), hashlib.sha256(BODY).hexdigest().encode())
        c.request("PUT", "/up", body=iter([BODY[:3000], BODY[3000:]]),
                  headers={"Transfer-Encoding": "chunked"}, encode_chunked=True)
        self.assertEqual(c.getresponse().read(), hashlib.sha256(BODY).hexdigest().encode())
        self.assertEqual(self.get(c, "/until-close")[2], BODY)
        c.close()
        self.assertEqual(len(self.proxy.log()), 7)
        # Six requests shared one upstream connection; the until-close one may need a second.
        self.assertLessEqual(len(Upstream.connections), 2)

    def test_counting_skip_times_nth_and_header_match(self):
        self.proxy.add_rule({"match": {"path": "^/a$"}, "skip": 1, "times": 2,
                             "action": {"respond": {"status": 500, "code": "InternalError"}}})
        self.proxy.add_rule({"match": {"path": "^/b$", "headers": {"x-test": "^yes$"}},
                             "nth": 2, "action": {"respond": {"status": 429}}})
        c = self.conn()
        self.assertEqual([self.get(c, "/a")[0] for _ in range(5)], [200, 500, 500, 200, 200])
        statuses = [self.get(c, "/b", {"x-test": v})[0] for v in ("yes", "no", "yes", "yes")]
        self.assertEqual(statuses, [200, 200, 429, 200])
        body = [e for e in self.proxy.log() if e["status"] == 500]
        self.assertEqual(len(body), 2)

    def test_error_body_and_headers(self):
        self.proxy.add_rule({"action": {"respond": {
            "status": 503, "code": "SlowDown", "message": "a <b> & c",
            "headers": {"Retry-After": "7", "x-amz-bucket-region": "eu-central-1"}}}})
        status, headers, body = self.get(self.conn(), "/bucket/key")
        self.assertEqual(status, 503)
        self.assertEqual(headers["Retry-After"], "7")
        self.assertEqual(headers["x-amz-bucket-region"], "eu-central-1")
        self.assertIn(b"<Code>SlowDown</Code><Message>a &lt;b&gt; &amp; c</Message>"
                      b"<Resource>/bucket/key</Resource>", body)

    def test_body_actions(self):
        rules = [
            ("/cut", {"cut_body_after": 5000}),
            ("/corrupt", {"corrupt": {"offset": 300, "length": 3}}),
            ("/norange", {"ignore_range": True}),
            ("/hdr", {"response_headers": {"x-amz-bucket-region": "us-west-2"}}),
        ]
        for path, act in rules:
            self.proxy.add_rule({"match": {"path": f"^{path}$"}, "action": act})
        c = self.conn()
        c.request("GET", "/cut")
        r = c.getresponse()
        with self.assertRaises(http.client.IncompleteRead) as cm:
            r.read()
        self.assertEqual(len(cm.exception.partial), 5000)
        c = self.conn()
        body = self.get(c, "/corrupt")[2]
        expected = bytearray(BODY)
        for i in range(300, 303):
            expected[i] ^= 0xFF
        self.assertEqual(body, bytes(expected))
        status, _, body = self.get(c, "/norange", {"Range": "bytes=0-9"})
        self.assertEqual((status, body), (200, BODY))
        self.assertEqual(self.get(c, "/hdr")[1]["x-amz-bucket-region"], "us-west-2")
        self.assertEqual([e["status"] for e in self.proxy.log()],
                         ["200-cut-at-5000", 200, 200, 200])

    def test_delays_and_closes(self):
        self.proxy.add_rule({"match": {"path": "^/slow$"},
                             "action": {"delay_headers": 0.3, "delay_body": 0.3}})
        self.proxy.add_rule({"match": {"path": "^/drop$"}, "action": {"close": "before"}})
        self.proxy.add_rule({"match": {"method": "PUT", "path": "^/drop-after$"},
                             "action": {"close": "after"}})
        c = self.conn()
        t = time.monotonic()
        c.request("GET", "/slow")
        r = c.getresponse()
        head_at = time.monotonic() - t
        r.read()
        total = time.monotonic() - t
        self.assertGreaterEqual(head_at, 0.3)
        self.assertGreaterEqual(total, 0.6)
        for method, path in (("GET", "/drop"), ("PUT", "/drop-after")):
            c = self.conn()
            c.request(method, path, body=b"x" if method == "PUT" else None)
            with self.assertRaises((http.client.RemoteDisconnected, ConnectionError)):
                c.getresponse()
        self.assertEqual([e["status"] for e in self.proxy.log()][1:],
                         ["closed-before", "closed-after-200"])

    def test_listens_on_loopback_only(self):
        with socket.socket() as s:
            s.settimeout(1)
            addrs = {a[4][0] for a in socket.getaddrinfo(socket.gethostname(), None,
                                                         socket.AF_INET)} - {"127.0.0.1"}
            for a in addrs:
                self.assertNotEqual(s.connect_ex((a, self.port)), 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
