"""A moto S3 server on 127.0.0.1 whose bucket already holds N keys, put straight into moto's
in-memory backend (a PUT through HTTP costs moto about 7 ms; this takes seconds).

    python3 moto_filled.py --dir DIR --keys N --bucket B --prefix P

Writes DIR/moto.json (endpoint, region, access_key, secret_key, bucket, pid) in the form of the
test launcher's descriptions, then serves until SIGTERM, until its parent ends, or for at most
--lifetime seconds.
"""
import argparse
import json
import os
import signal
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "support", "py"))
from qvtest import settings  # noqa: E402

from moto.server import ThreadedMotoServer  # noqa: E402
from moto.s3.models import s3_backends  # noqa: E402

ACCOUNT = "123456789012"  # moto's account for any access key


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", required=True)
    ap.add_argument("--keys", type=int, required=True)
    ap.add_argument("--bucket", required=True)
    ap.add_argument("--prefix", required=True)
    ap.add_argument("--lifetime", type=float, default=1200)
    a = ap.parse_args()
    parent = os.getppid()

    t0 = time.monotonic()
    backend = s3_backends[ACCOUNT]["aws"]
    backend.create_bucket(a.bucket, settings.REGION)
    for i in range(a.keys):
        backend.put_object(a.bucket, f"{a.prefix}key-{i:07}", b"x")
    filled_in = time.monotonic() - t0

    server = ThreadedMotoServer(ip_address=settings.HOST, port=0, verbose=False)
    server.start()
    host, port = server.get_host_and_port()
    desc = {
        "kind": "moto", "endpoint": f"http://{host}:{port}", "host": host, "port": port,
        "region": settings.REGION, "access_key": settings.MOTO_ACCESS_KEY,
        "secret_key": settings.MOTO_SECRET_KEY, "bucket": a.bucket, "keys": a.keys,
        "filled_in_seconds": round(filled_in, 2), "pid": os.getpid(),
    }
    tmp = os.path.join(a.dir, "moto.json.new")
    with open(tmp, "w") as f:
        json.dump(desc, f)
    os.replace(tmp, os.path.join(a.dir, "moto.json"))

    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    deadline = time.monotonic() + a.lifetime
    while not stop and time.monotonic() < deadline and os.getppid() == parent:
        time.sleep(0.2)
    server.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
