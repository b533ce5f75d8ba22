"""Launchers of the local S3 servers (moto and Ceph RGW) on 127.0.0.1.

    python3 -m qvtest.servers start moto|rgw --dir DIR
    python3 -m qvtest.servers stop  moto|rgw --dir DIR

`start` writes DIR/<kind>.json (endpoint, region, keys, process ids) and DIR/<kind>.env
(AWS_* lines) once the server answers an authenticated request; `stop` ends the processes
recorded there by process id. A watchdog stops them anyway after settings.LIFETIME_SECONDS.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import time
import uuid

from qvtest import procs, settings, sigv4


class LaunchError(Exception):
    pass


def _write_description(dir_: str, kind: str, desc: dict) -> None:
    tmp = os.path.join(dir_, f".{kind}.json.tmp")
    with open(tmp, "w") as f:
        json.dump(desc, f, indent=2)
    os.replace(tmp, os.path.join(dir_, f"{kind}.json"))
    env = {
        "AWS_ENDPOINT_URL": desc["endpoint"],
        "AWS_ACCESS_KEY_ID": desc["access_key"],
        "AWS_SECRET_ACCESS_KEY": desc["secret_key"],
        "AWS_REGION": desc["region"],
        "AWS_DEFAULT_REGION": desc["region"],
    }
    with open(os.path.join(dir_, f"{kind}.env"), "w") as f:
        f.writelines(f"{k}={v}\n" for k, v in env.items())


def _wait_signed_ok(endpoint: str, ak: str, sk: str, region: str, deadline: float,
                    alive) -> None:
    last = None
    while time.monotonic() < deadline:
        if not alive():
            raise LaunchError(f"server exited while starting (last answer: {last})")
        try:
            status, _, body = sigv4.request(endpoint, "GET", "/", access_key=ak, secret_key=sk,
                                            region=region, timeout=2)
            if status == 200:
                return
            last = f"HTTP {status} {body[:200]!r}"
        except OSError as e:
            last = str(e)
        time.sleep(0.1)
    raise LaunchError(f"server did not answer an authenticated ListBuckets in time ({last})")


# ---------------------------------------------------------------- moto

def start_moto(dir_: str) -> dict:
    exe = shutil.which("moto_server")
    if not exe:
        raise LaunchError("moto_server is not on PATH: the tests need moto 5 (pip install "
                          "'moto[server]>=5,<6' into the machine's Python 3.11)")
    host = settings.HOST
    for attempt in range(3):
        port = procs.free_port(host)
        log = os.path.join(dir_, "moto.log")
        p = procs.spawn([exe, "-H", host, "-p", str(port)], log)
        endpoint = f"http://{host}:{port}"
        try:
            _wait_signed_ok(endpoint, settings.MOTO_ACCESS_KEY, settings.MOTO_SECRET_KEY,
                            settings.REGION, time.monotonic() + 90, lambda: p.poll() is None)
        except LaunchError as e:
            procs.stop([procs.identity(p.pid)])
            if attempt == 2:
                raise LaunchError(f"moto_server failed to start: {e}; see {log}")
            continue
        ident = procs.identity(p.pid)
        return {
            "kind": "moto", "endpoint": endpoint, "host": host, "port": port,
            "region": settings.REGION, "access_key": settings.MOTO_ACCESS_KEY,
            "secret_key": settings.MOTO_SECRET_KEY, "sts_endpoint": endpoint,
            "role_arn": "arn:aws:iam::123456789012:role/qv-test-role",
            "verifies_signatures": False, "processes": [ident], "log": log,
        }
    raise AssertionError("unreachable")


# ---------------------------------------------------------------- Ceph RGW

def _run(argv: list[str], cwd: str, input_: str | None = None, timeout: float = 120) -> str:
    r = subprocess.run(argv, cwd=cwd, input=input_, capture_output=True, text=True,
                       timeout=timeout)
    if r.returncode != 0:
        raise LaunchError(f"{' '.join(argv[:4])} ... failed ({r.returncode}): "
                          f"{(r.stderr or r.stdout).strip()[-800:]}")
    return r.stdout


# The monitor's free-space check is off (crit 0): the OSD keeps its data in memory and the
# monitor's own store is a few megabytes, so a nearly full shared disk must not stop the start.
def _ceph_conf(d: str, fsid: str, mon_port: int, rgw_port: int) -> str:
    return f"""[global]
fsid = {fsid}
mon_host = v1:127.0.0.1:{mon_port}
mon_initial_members = a
public_addr = 127.0.0.1
cluster_addr = 127.0.0.1
ms_bind_msgr2 = false
ms_bind_ipv6 = false
auth_cluster_required = cephx
auth_service_required = cephx
auth_client_required = cephx
keyring = {d}/keyring
run_dir = {d}/run
admin_socket = {d}/run/$name.asok
pid_file = {d}/run/$name.pid
log_file = {d}/log/$name.log
crash_dir = {d}/crash
log_to_stderr = false
err_to_stderr = true
osd_pool_default_size = 1
osd_pool_default_min_size = 1
osd_pool_default_pg_num = 8
osd_pool_default_pgp_num = 8
osd_pool_default_pg_autoscale_mode = off
mon_allow_pool_size_one = true
mon_warn_on_pool_no_redundancy = false
osd_crush_chooseleaf_type = 0
mon_max_pg_per_osd = 1000
mon_data_avail_warn = 2
mon_data_avail_crit = 0
paxos_propose_interval = 0.05
debug_ms = 0
[mon]
mon_data = {d}/mon
mon_allow_pool_delete = true
[osd]
osd_data = {d}/osd
osd_objectstore = memstore
memstore_device_bytes = {settings.RGW_MEMSTORE_BYTES}
osd_crush_update_on_start = true
[client.rgw.a]
rgw_frontends = beast endpoint=127.0.0.1:{rgw_port} tcp_nodelay=1
rgw_data = {d}/rgw
rgw_dns_name = {settings.RGW_DNS_NAME}
rgw_s3_auth_use_sts = true
# local first: with the STS engine first every refusal reads AccessDenied, hiding
# SignatureDoesNotMatch and InvalidAccessKeyId
rgw_s3_auth_order = local, sts
rgw_sts_key = {settings.RGW_STS_KEY}
rgw_gc_obj_min_wait = 10
rgw_gc_processor_period = 10
rgw_thread_pool_size = 128
"""


def _put_limited_user_policy(endpoint: str) -> None:
    """The second user's inline policy (IAM PutUserPolicy, which radosgw-admin 16 lacks): every
    S3 action but s3:DeleteObjectVersion."""
    import urllib.parse
    policy = {"Version": "2012-10-17", "Statement": [
        {"Effect": "Allow", "Action": ["s3:*"], "Resource": ["arn:aws:s3:::*"]},
        {"Effect": "Deny", "Action": ["s3:DeleteObjectVersion"], "Resource": ["arn:aws:s3:::*"]}]}
    body = urllib.parse.urlencode({
        "Action": "PutUserPolicy", "Version": "2010-05-08",
        "UserName": settings.RGW_LIMITED_USER, "PolicyName": "no-version-deletes",
        "PolicyDocument": json.dumps(policy)}).encode()
    status, _, answer = sigv4.request(
        endpoint, "POST", "/", body=body,
        headers={"content-type": "application/x-www-form-urlencoded"},
        access_key=settings.RGW_ACCESS_KEY, secret_key=settings.RGW_SECRET_KEY,
        region=settings.REGION, service="iam", timeout=20)
    if status != 200:
        raise LaunchError(f"PutUserPolicy for {settings.RGW_LIMITED_USER} answered {status}: "
                          f"{answer[:300]!r}")


def start_rgw(dir_: str) -> dict:
    # A port picked free can be taken by a neighbour before the daemon binds it: try again.
    try:
        return _start_rgw_once(dir_)
    except LaunchError as e:
        print(f"rgw: first start failed, trying again: {e}", file=sys.stderr)
        return _start_rgw_once(dir_)


def _start_rgw_once(dir_: str) -> dict:
    for exe in ("ceph-mon", "ceph-osd", "radosgw", "radosgw-admin", "ceph", "ceph-authtool",
                "monmaptool"):
        if not shutil.which(exe):
            raise LaunchError(f"{exe} is missing: install the Debian packages ceph-mon ceph-osd "
                              "radosgw ceph-common (tools/setup does)")
    d = os.path.join(dir_, "rgw")
    shutil.rmtree(d, ignore_errors=True)
    for sub in ("run", "log", "crash", "mon", "osd", "rgw"):
        os.makedirs(os.path.join(d, sub))
    fsid = str(uuid.uuid4())
    mon_port = procs.free_port()
    rgw_port = procs.free_port()
    conf = os.path.join(d, "ceph.conf")
    with open(conf, "w") as f:
        f.write(_ceph_conf(d, fsid, mon_port, rgw_port))
    c = ["-c", conf]
    started: list[dict] = []
    env = dict(os.environ)
    env.update(CEPH_CONF=conf, MALLOC_MMAP_THRESHOLD_="33554432",
               MALLOC_TRIM_THRESHOLD_="68719476736")

    def run(argv, **kw):
        return _run(argv, d, **kw)

    try:
        # One keyring holds every entity: loaded into the monitor's auth database at mkfs,
        # so no `ceph auth` round-trips are needed later.
        kr = os.path.join(d, "keyring")
        run(["ceph-authtool", "--create-keyring", kr, "--gen-key", "-n", "mon.",
             "--cap", "mon", "allow *"])
        for name, caps in (
                ("client.admin", ["mon", "allow *", "osd", "allow *", "mgr", "allow *"]),
                ("osd.0", ["mon", "allow profile osd", "mgr", "allow profile osd",
                           "osd", "allow *"]),
                ("client.rgw.a", ["mon", "allow rw", "osd", "allow rwx"])):
            capargs = [a for i in range(0, len(caps), 2) for a in ("--cap", caps[i], caps[i + 1])]
            run(["ceph-authtool", kr, "--gen-key", "-n", name, *capargs])
        monmap = os.path.join(d, "monmap")
        run(["monmaptool", "--create", "--addv", "a", f"[v1:127.0.0.1:{mon_port}]",
             "--fsid", fsid, monmap])
        run(["ceph-mon", *c, "--mkfs", "-i", "a", "--monmap", monmap, "--keyring", kr])
        mon = procs.spawn(["ceph-mon", *c, "-f", "-i", "a"], os.path.join(d, "log", "mon.out"),
                          env)
        started.append(procs.identity(mon.pid))
        osd_uuid = str(uuid.uuid4())
        run(["ceph", *c, "--connect-timeout", "20", "osd", "new", osd_uuid, "0"])
        run(["ceph-osd", *c, "-i", "0", "--mkfs", "--osd-uuid", osd_uuid])
        osd = procs.spawn(["ceph-osd", *c, "-f", "-i", "0"], os.path.join(d, "log", "osd.out"),
                          env)
        started.append(procs.identity(osd.pid))
        adm = ["radosgw-admin", *c, "-n", "client.admin"]
        run([*adm, "user", "list"])  # creates the default zone and zonegroup
        # Setting the API name before the gateway first loads the zonegroup spares a restart.
        run([*adm, "zonegroup", "modify", "--rgw-zonegroup=default",
             f"--api-name={settings.REGION}"])
        rgw = procs.spawn(["radosgw", *c, "-f", "-n", "client.rgw.a"],
                          os.path.join(d, "log", "rgw.out"), env)
        started.append(procs.identity(rgw.pid))
        run([*adm, "user", "create", f"--uid={settings.RGW_USER}",
             f"--display-name={settings.RGW_USER}", f"--access-key={settings.RGW_ACCESS_KEY}",
             f"--secret-key={settings.RGW_SECRET_KEY}"])
        run([*adm, "caps", "add", f"--uid={settings.RGW_USER}", "--caps=user-policy=*;roles=*"])
        trust = {"Version": "2012-10-17", "Statement": [{
            "Effect": "Allow", "Principal": {"AWS": [f"arn:aws:iam:::user/{settings.RGW_USER}"]},
            "Action": ["sts:AssumeRole"]}]}
        run([*adm, "role", "create", f"--role-name={settings.RGW_ROLE_NAME}", "--path=/",
             f"--assume-role-policy-doc={json.dumps(trust)}"])
        allow = {"Version": "2012-10-17", "Statement": [{
            "Effect": "Allow", "Action": ["s3:*"], "Resource": ["arn:aws:s3:::*"]}]}
        run([*adm, "role-policy", "put", f"--role-name={settings.RGW_ROLE_NAME}",
             "--policy-name=allow-s3", f"--policy-doc={json.dumps(allow)}"])
        run([*adm, "user", "create", f"--uid={settings.RGW_LIMITED_USER}",
             f"--display-name={settings.RGW_LIMITED_USER}",
             f"--access-key={settings.RGW_LIMITED_ACCESS_KEY}",
             f"--secret-key={settings.RGW_LIMITED_SECRET_KEY}"])
        endpoint = f"http://127.0.0.1:{rgw_port}"
        _wait_signed_ok(endpoint, settings.RGW_ACCESS_KEY, settings.RGW_SECRET_KEY,
                        settings.REGION, time.monotonic() + 120,
                        lambda: all(p.poll() is None for p in (mon, osd, rgw)))
        _put_limited_user_policy(endpoint)
    except (LaunchError, subprocess.TimeoutExpired) as e:
        procs.stop(started)
        raise LaunchError(f"Ceph RGW failed to start: {e}; logs in {d}/log")
    return {
        "kind": "rgw", "endpoint": endpoint, "host": "127.0.0.1", "port": rgw_port,
        "region": settings.REGION, "access_key": settings.RGW_ACCESS_KEY,
        "secret_key": settings.RGW_SECRET_KEY, "sts_endpoint": endpoint,
        "role_arn": f"arn:aws:iam:::role/{settings.RGW_ROLE_NAME}",
        "user": settings.RGW_USER, "dns_name": settings.RGW_DNS_NAME,
        "limited_user": {"user": settings.RGW_LIMITED_USER,
                         "access_key": settings.RGW_LIMITED_ACCESS_KEY,
                         "secret_key": settings.RGW_LIMITED_SECRET_KEY},
        "verifies_signatures": True, "processes": started, "ceph_conf": conf,
        "log": os.path.join(d, "log"),
    }


LAUNCHERS = {"moto": start_moto, "rgw": start_rgw}


def _recorded(dir_: str, kind: str) -> dict | None:
    try:
        with open(os.path.join(dir_, f"{kind}.json")) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


class _Lock:
    """flock on <dir>/<kind>.lock: one start or stop of a kind at a time per folder."""

    def __init__(self, dir_: str, kind: str):
        import fcntl
        os.makedirs(dir_, exist_ok=True)
        self.f = open(os.path.join(dir_, f"{kind}.lock"), "w")
        fcntl.flock(self.f, fcntl.LOCK_EX)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.f.close()


def _remove_description(dir_: str, kind: str) -> None:
    for name in (f"{kind}.json", f"{kind}.env"):
        try:
            os.remove(os.path.join(dir_, name))
        except FileNotFoundError:
            pass


def _stop_recorded(dir_: str, kind: str, desc: dict | None) -> None:
    _remove_description(dir_, kind)
    if desc:
        procs.stop(desc.get("processes", []) +
                   ([desc["watchdog"]] if "watchdog" in desc else []))


def _healthy(desc: dict) -> bool:
    if not desc.get("processes") or not all(procs.same_process(i) for i in desc["processes"]):
        return False
    try:
        status, _, _ = sigv4.request(desc["endpoint"], "GET", "/", access_key=desc["access_key"],
                                     secret_key=desc["secret_key"], region=desc["region"],
                                     timeout=3)
        return status == 200
    except OSError:
        return False


def stop_kind(dir_: str, kind: str, user: dict | None = None) -> bool:
    """Drops `user` (None: every user) from the server's users; stops it when none is left
    alive. Returns True when the server was stopped."""
    with _Lock(dir_, kind):
        desc = _recorded(dir_, kind)
        if desc and user is not None:
            users = [u for u in desc.get("users", [])
                     if procs.same_process(u) and u != user]
            if users:
                desc["users"] = users
                _write_description(dir_, kind, desc)
                return False
        _stop_recorded(dir_, kind, desc)
        return True


def start_kind(dir_: str, kind: str, user: dict | None = None) -> dict:
    """Starts the server, or joins the one already running in `dir_` for a concurrent ctest
    run of the same build tree (`user` is that run's ctest process)."""
    with _Lock(dir_, kind):
        desc = _recorded(dir_, kind)
        live_users = [u for u in (desc or {}).get("users", []) if procs.same_process(u)]
        if desc and live_users and _healthy(desc):
            desc["users"] = live_users + ([user] if user else [])
            # A fresh time bound for the newcomer.
            procs.stop([desc["watchdog"]])
            desc["watchdog"] = procs.start_watchdog(
                desc["processes"], settings.LIFETIME_SECONDS,
                os.path.join(dir_, f"{kind}.watchdog.log"))
            desc["started_in_seconds"] = 0
            _write_description(dir_, kind, desc)
            return desc
        _stop_recorded(dir_, kind, desc)  # leftovers of an interrupted run
        t0 = time.monotonic()
        desc = LAUNCHERS[kind](dir_)
        desc["watchdog"] = procs.start_watchdog(desc["processes"], settings.LIFETIME_SECONDS,
                                                os.path.join(dir_, f"{kind}.watchdog.log"))
        desc["users"] = [user] if user else []
        desc["started_in_seconds"] = round(time.monotonic() - t0, 2)
        _write_description(dir_, kind, desc)
        return desc


def main(argv: list[str] | None = None) -> int:
    ap = argparse.ArgumentParser(prog="qvtest.servers")
    ap.add_argument("action", choices=["start", "stop"])
    ap.add_argument("kind", choices=sorted(LAUNCHERS))
    ap.add_argument("--dir", default=os.environ.get(settings.SERVERS_DIR_ENV))
    ap.add_argument("--all", action="store_true",
                    help="stop even if other runs still use the server")
    a = ap.parse_args(argv)
    if not a.dir:
        ap.error(f"--dir or {settings.SERVERS_DIR_ENV} is required")
    # The user of a server is the process that runs this launcher (ctest for the fixtures).
    user = procs.identity(os.getppid())
    if a.action == "stop":
        if stop_kind(a.dir, a.kind, None if a.all else user):
            print(f"{a.kind}: stopped")
        else:
            print(f"{a.kind}: left running for another run that still uses it")
        return 0
    try:
        desc = start_kind(a.dir, a.kind, user)
    except LaunchError as e:
        print(f"{a.kind}: {e}", file=sys.stderr)
        return 1
    print(f"{a.kind}: ready at {desc['endpoint']} in {desc['started_in_seconds']} s "
          f"(description in {os.path.join(a.dir, a.kind + '.json')})")
    return 0


if __name__ == "__main__":
    sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    sys.exit(main())
