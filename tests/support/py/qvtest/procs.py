"""Process helpers shared by the launchers and the proxy: free ports, detached children,
identity-checked stops and the watchdog that ends servers nobody stopped."""

import os
import signal
import socket
import subprocess
import sys
import time


def free_port(host: str = "127.0.0.1") -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def port_open(host: str, port: int, timeout: float = 0.2) -> bool:
    try:
        with socket.create_connection((host, port), timeout=timeout):
            return True
    except OSError:
        return False


def start_time(pid: int) -> str | None:
    """The kernel's start time of `pid` (field 22 of /proc/pid/stat), or None if it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            stat = f.read()
    except OSError:
        return None
    return stat[stat.rfind(")") + 2:].split()[19]


def identity(pid: int) -> dict:
    return {"pid": pid, "start": start_time(pid)}


def same_process(ident: dict) -> bool:
    st = start_time(ident["pid"])
    return st is not None and st == ident.get("start")


def spawn(argv: list[str], log_path: str, env: dict | None = None) -> subprocess.Popen:
    """Starts argv in its own session, output to log_path, stdin closed."""
    log = open(log_path, "ab")
    try:
        return subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                start_new_session=True, env=env, close_fds=True)
    finally:
        log.close()


def stop(idents: list[dict], grace: float = 2.0) -> None:
    """Sends SIGTERM to each process still the one recorded, then SIGKILL after `grace`."""
    alive = [i for i in idents if same_process(i)]
    for i in alive:
        try:
            os.kill(i["pid"], signal.SIGTERM)
        except ProcessLookupError:
            pass
    deadline = time.monotonic() + grace
    while alive and time.monotonic() < deadline:
        _reap(alive)
        alive = [i for i in alive if same_process(i) and not _zombie(i["pid"])]
        if alive:
            time.sleep(0.05)
    for i in alive:
        try:
            os.kill(i["pid"], signal.SIGKILL)
        except ProcessLookupError:
            pass
    _reap(idents)


def _zombie(pid: int) -> bool:
    try:
        with open(f"/proc/{pid}/stat") as f:
            stat = f.read()
        return stat[stat.rfind(")") + 2] == "Z"
    except OSError:
        return False


def _reap(idents: list[dict]) -> None:
    for i in idents:
        try:
            os.waitpid(i["pid"], os.WNOHANG)
        except ChildProcessError:
            pass


def start_watchdog(idents: list[dict], seconds: int, log_path: str) -> dict:
    """A detached process that stops `idents` after `seconds` unless they all ended before."""
    import json
    code = ("import sys,json,time;sys.path.insert(0,%r);from qvtest import procs;"
            "procs._watch(json.loads(sys.argv[1]), int(sys.argv[2]))"
            % os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    p = spawn([sys.executable, "-c", code, json.dumps(idents), str(seconds)], log_path)
    return identity(p.pid)


def _watch(idents: list[dict], seconds: int) -> None:
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if not any(same_process(i) for i in idents):
            return
        time.sleep(1.0)
    print(f"watchdog: time bound of {seconds} s reached, stopping {idents}", flush=True)
    stop(idents)
