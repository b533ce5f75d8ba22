#!/usr/bin/env python3
"""A small HTTPS server for the updater's tests.

    update_server.py --cert CERT --key KEY --routes ROUTES.json --log LOG.jsonl

Prints "PORT <n>" on standard output once it listens on 127.0.0.1, and stops when its
standard input reaches end of file. The routes file is read again for every request, so a
test changes the answers by rewriting it. Each route, keyed by the request path (query
included when the key has one):

    {"status": 200, "body_file": "/path" | "body": "text",
     "length": "declared" (default) | "none" | <number declared instead>,
     "send": <bytes actually sent; default all>, "location": "<Location header>"}

Every request is appended to the log as one JSON line: path, method and headers.
"""
import argparse
import json
import ssl
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--routes", required=True)
    ap.add_argument("--log", required=True)
    args = ap.parse_args()
    log_lock = threading.Lock()

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def do_GET(self):
            with log_lock, open(args.log, "a") as log:
                log.write(json.dumps({"path": self.path, "method": "GET",
                                      "headers": {k: v for k, v in self.headers.items()}}) + "\n")
            with open(args.routes) as f:
                routes = json.load(f)
            route = routes.get(self.path) or routes.get(self.path.split("?")[0])
            if route is None:
                route = {"status": 404, "body": "not found"}
            if "body_file" in route:
                with open(route["body_file"], "rb") as f:
                    body = f.read()
            else:
                body = route.get("body", "").encode()
            self.send_response(route.get("status", 200))
            length = route.get("length", "declared")
            if length == "declared":
                self.send_header("Content-Length", str(len(body)))
            elif isinstance(length, int):
                self.send_header("Content-Length", str(length))
            if "location" in route:
                self.send_header("Location", route["location"])
            self.send_header("Connection", "close")
            self.end_headers()
            send = route.get("send", len(body))
            try:
                self.wfile.write(body[:send] if send <= len(body) else body + b"x" * (send - len(body)))
                self.wfile.flush()
            except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
                pass
            self.close_connection = True

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(f"PORT {server.server_address[1]}", flush=True)
    sys.stdin.read()
    server.shutdown()


if __name__ == "__main__":
    main()
