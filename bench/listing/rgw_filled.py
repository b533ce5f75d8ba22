"""Ceph RGW holding the listing benchmark's keys, filled once and kept between runs.

    python3 rgw_filled.py start --dir DIR    starts RGW on DIR's kept cluster (or a new one),
                                             fills what is missing, writes DIR/rgw.json and
                                             DIR/filled.json, and returns
    python3 rgw_filled.py stop --dir DIR     stops it, letting the OSD save its memory store

The bucket "qv-bench-listing" holds
    keys/...             FLAT_KEYS keys, nested so that each listed set is a folder (which
                         rclone can list as such): "keys/s100k/s10k/" holds keys 0 .. 9,999,
                         "keys/s100k/" those and keys up to 99,999, "keys/" all 300,000
    dirs/d-NNNNN/x       one key in each of PREFIXES folders: 10,000 common prefixes under
                         "dirs/" with delimiter "/"
The memory-backed OSD writes its store to DIR/rgw/osd when it stops and reads it back when it
starts, so only the first run pays for the 310,000 PUTs (about 590 a second).
"""

import argparse
import http.client
import json
import os
import re
import sys
import threading
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "support", "py"))

from qvtest import procs, servers, settings, sigv4  # noqa: E402

BUCKET = "qv-bench-listing"
FLAT_KEYS = int(os.environ.get("QV_BENCH_FLAT_KEYS", "300000"))
PREFIXES = int(os.environ.get("QV_BENCH_PREFIXES", "10000"))
# About 16 KiB of the memory store per object: 310,000 objects need about 5 GiB.
MEMSTORE_BYTES = 7 << 30
FILL_CLIENTS = 32


def flat_key(i: int) -> str:
    folder = "keys/s100k/s10k/" if i < 10_000 else "keys/s100k/" if i < 100_000 else "keys/"
    return f"{folder}key-{i:07}"


def dir_key(i: int) -> str:
    return f"dirs/d-{i:05}/x"


class Connection:
    def __init__(self, desc: dict):
        self.desc = desc
        u = urllib.parse.urlsplit(desc["endpoint"])
        self.netloc = u.netloc
        self.conn = http.client.HTTPConnection(u.hostname, u.port, timeout=60)

    def call(self, method: str, path: str, query: str = "", body: bytes = b"") -> tuple[int, bytes]:
        h = sigv4.sign(method, self.netloc, path, query, {}, body, self.desc["access_key"],
                       self.desc["secret_key"], self.desc["region"])
        h.pop("host")
        for attempt in range(5):
            try:
                self.conn.request(method, path + ("?" + query if query else ""), body=body, headers=h)
                r = self.conn.getresponse()
                return r.status, r.read()
            except (OSError, http.client.HTTPException):
                self.conn.close()
                if attempt == 4:
                    raise
                time.sleep(0.5)
        raise AssertionError("unreachable")


def count_under(conn: Connection, prefix: str) -> int:
    """Keys under `prefix` (a flat listing, 1000 a page)."""
    n, token = 0, None
    while True:
        q = {"list-type": "2", "prefix": prefix, "max-keys": "1000"}
        if token:
            q["continuation-token"] = token
        status, body = conn.call("GET", f"/{BUCKET}", urllib.parse.urlencode(q))
        if status == 404:
            return 0
        if status != 200:
            raise RuntimeError(f"listing {prefix} answered {status}: {body[:200]!r}")
        text = body.decode()
        n += text.count("<Key>")
        start = text.find("<NextContinuationToken>")
        if start < 0:
            return n
        token = text[start + 23:text.index("</NextContinuationToken>")]


def fill(desc: dict, names: list[str]) -> None:
    it = iter(names)
    lock = threading.Lock()
    errors: list[str] = []
    done = [0]

    def worker():
        conn = Connection(desc)
        while True:
            with lock:
                name = next(it, None)
                if name is None or errors:
                    return
            status, body = conn.call("PUT", f"/{BUCKET}/{urllib.parse.quote(name)}", body=b"x")
            if status != 200:
                with lock:
                    errors.append(f"PUT {name}: {status} {body[:200]!r}")
                return
            with lock:
                done[0] += 1
                if done[0] % 20000 == 0:
                    print(f"rgw_filled: {done[0]} of {len(names)} keys written", file=sys.stderr, flush=True)

    threads = [threading.Thread(target=worker) for _ in range(FILL_CLIENTS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise RuntimeError(errors[0])


def running(dir_: str) -> dict | None:
    """The RGW an earlier start left running in DIR, if it still answers."""
    try:
        with open(os.path.join(dir_, "rgw.json")) as f:
            desc = json.load(f)
    except (OSError, ValueError):
        return None
    return desc if servers._healthy(desc) else None


def restart_kept(dir_: str) -> dict | None:
    """Starts the daemons of the cluster kept in DIR/rgw; None when there is none or it does
    not come up (the caller starts a new one)."""
    d = os.path.join(dir_, "rgw")
    conf = os.path.join(d, "ceph.conf")
    kept = os.path.join(dir_, "cluster.json")
    if not (os.path.exists(conf) and os.path.exists(kept)):
        return None
    with open(kept) as f:
        cluster = json.load(f)
    if procs.port_open("127.0.0.1", cluster["mon_port"]):
        return None  # the monitor's port is taken: its address is in the monitor map
    rgw_port = procs.free_port()
    with open(conf) as f:
        text = f.read()
    text = re.sub(r"rgw_frontends = beast endpoint=127\.0\.0\.1:\d+",
                  f"rgw_frontends = beast endpoint=127.0.0.1:{rgw_port}", text)
    if "log_to_file = false" not in text:
        text = text.replace("[osd]\n", "[osd]\nlog_to_file = false\n")
    with open(conf, "w") as f:
        f.write(text)
    env = dict(os.environ, CEPH_CONF=conf, MALLOC_MMAP_THRESHOLD_="33554432",
               MALLOC_TRIM_THRESHOLD_="68719476736")
    c = ["-c", conf]
    started = []
    try:
        for argv, log in ((["ceph-mon", *c, "-f", "-i", "a"], "mon.out"),
                          (["ceph-osd", *c, "-f", "-i", "0"], "osd.out"),
                          (["radosgw", *c, "-f", "-n", "client.rgw.a"], "rgw.out")):
            p = procs.spawn(argv, os.path.join(d, "log", log), env)
            started.append(procs.identity(p.pid))
        endpoint = f"http://127.0.0.1:{rgw_port}"
        servers._wait_signed_ok(endpoint, settings.RGW_ACCESS_KEY, settings.RGW_SECRET_KEY,
                                settings.REGION, time.monotonic() + 90,
                                lambda: all(procs.same_process(i) for i in started))
    except servers.LaunchError as e:
        print(f"rgw_filled: the kept cluster did not start ({e}); starting a new one", file=sys.stderr)
        procs.stop(started, grace=5)
        return None
    return {"kind": "rgw", "endpoint": endpoint, "host": "127.0.0.1", "port": rgw_port,
            "region": settings.REGION, "access_key": settings.RGW_ACCESS_KEY,
            "secret_key": settings.RGW_SECRET_KEY, "processes": started, "ceph_conf": conf}


def start(dir_: str) -> int:
    dir_ = os.path.abspath(dir_)
    os.makedirs(dir_, exist_ok=True)
    t0 = time.monotonic()
    desc = running(dir_)
    if desc is None:
        desc = restart_kept(dir_)
    if desc is None:
        settings.RGW_MEMSTORE_BYTES = MEMSTORE_BYTES
        desc = servers.start_rgw(dir_)
        conf = os.path.join(dir_, "rgw", "ceph.conf")
        with open(conf) as f:
            text = f.read()
        mon_port = int(text.split("mon_host = v1:127.0.0.1:")[1].split()[0])
        # Without a clean shutdown the OSD does not write its memory store to disk; writing and
        # reading it back dumps every object into the OSD's log (gigabytes): no log file.
        with open(conf, "w") as f:
            f.write(text.replace("[osd]\n", "[osd]\nosd_fast_shutdown = false\nlog_to_file = false\n"))
        servers._run(["ceph", "-c", conf, "tell", "osd.0", "config", "set", "osd_fast_shutdown", "false"],
                     os.path.join(dir_, "rgw"))
        with open(os.path.join(dir_, "cluster.json"), "w") as f:
            json.dump({"mon_port": mon_port}, f)
        try:
            os.remove(os.path.join(dir_, "filled.json"))
        except FileNotFoundError:
            pass
    # Stopped anyway after two hours if nobody stops it (without the OSD's save).
    desc["bucket"] = BUCKET
    if "watchdog" not in desc:
        desc["watchdog"] = procs.start_watchdog(desc["processes"], 7200, os.path.join(dir_, "watchdog.log"))
    with open(os.path.join(dir_, "rgw.json"), "w") as f:
        json.dump(desc, f, indent=2)
    print(f"rgw_filled: RGW at {desc['endpoint']} in {time.monotonic() - t0:.1f} s", file=sys.stderr, flush=True)

    filled_path = os.path.join(dir_, "filled.json")
    if os.path.exists(filled_path):
        return 0
    conn = Connection(desc)
    status, body = conn.call("PUT", f"/{BUCKET}")
    if status not in (200, 409):
        raise RuntimeError(f"creating the bucket answered {status}: {body[:200]!r}")
    t1 = time.monotonic()
    have_flat = count_under(conn, "keys/")
    have_dirs = count_under(conn, "dirs/")
    names = [flat_key(i) for i in range(FLAT_KEYS)] if have_flat != FLAT_KEYS else []
    names += [dir_key(i) for i in range(PREFIXES)] if have_dirs != PREFIXES else []
    print(f"rgw_filled: writing {len(names)} keys", file=sys.stderr, flush=True)
    fill(desc, names)
    seconds = time.monotonic() - t1
    with open(filled_path, "w") as f:
        json.dump({"bucket": BUCKET, "flat_keys": FLAT_KEYS, "prefixes": PREFIXES,
                   "written": len(names), "seconds": round(seconds, 1)}, f)
    print(f"rgw_filled: {len(names)} keys written in {seconds:.0f} s", file=sys.stderr, flush=True)
    return 0


def stop(dir_: str) -> int:
    dir_ = os.path.abspath(dir_)
    try:
        with open(os.path.join(dir_, "rgw.json")) as f:
            desc = json.load(f)
    except (OSError, ValueError):
        return 0
    # The gateway first, then the OSD with time to write its store, then the monitor.
    for ident, grace in zip(desc["processes"][::-1], (10, 600, 20)):
        procs.stop([ident], grace=grace)
    if "watchdog" in desc:
        procs.stop([desc["watchdog"]])
    os.remove(os.path.join(dir_, "rgw.json"))
    return 0


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("action", choices=["start", "stop"])
    ap.add_argument("--dir", required=True)
    a = ap.parse_args()
    return start(a.dir) if a.action == "start" else stop(a.dir)


if __name__ == "__main__":
    sys.exit(main())
