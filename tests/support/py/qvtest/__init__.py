"""Test support of Quorvane for Python-driven tests (tests/support/README.md).

    import qvtest
    moto = qvtest.server("moto")          # endpoint, region, keys of this run's moto
    s3 = moto.client("s3")                # a boto3 client for it (boto3 comes with moto)
    bucket = qvtest.unique_name("smoke")  # servers are shared by every test of a run
    with qvtest.FaultProxy(moto) as proxy:
        proxy.add_rule({"match": {"method": "GET"}, "nth": 1,
                        "action": {"respond": {"status": 503, "code": "SlowDown"}}})
        ... proxy.endpoint ... proxy.log() ...
"""

import dataclasses
import json
import os
import secrets
import subprocess
import sys
import tempfile
import time
import urllib.request

from qvtest import settings

_counter = 0


@dataclasses.dataclass
class ServerInfo:
    kind: str
    endpoint: str
    region: str
    access_key: str
    secret_key: str
    sts_endpoint: str = ""
    role_arn: str = ""
    verifies_signatures: bool = False
    raw: dict = dataclasses.field(default_factory=dict)

    def env(self) -> dict:
        """AWS_* variables that point a child process (or boto3) at this server."""
        return {"AWS_ENDPOINT_URL": self.endpoint, "AWS_ACCESS_KEY_ID": self.access_key,
                "AWS_SECRET_ACCESS_KEY": self.secret_key, "AWS_REGION": self.region,
                "AWS_DEFAULT_REGION": self.region}

    def export_env(self) -> None:
        os.environ.update(self.env())

    def client(self, service: str = "s3", secret_key: str | None = None, **kw):
        """A boto3 client: path style, no retries, no automatic checksums (tests see every
        answer as sent)."""
        import boto3
        import botocore.config
        cfg = kw.pop("config", None) or botocore.config.Config(
            retries={"total_max_attempts": 1, "mode": "standard"}, s3={"addressing_style": "path"},
            request_checksum_calculation="when_required",
            response_checksum_validation="when_required")
        return boto3.client(service, endpoint_url=kw.pop("endpoint_url", self.endpoint),
                            region_name=self.region, aws_access_key_id=self.access_key,
                            aws_secret_access_key=secret_key or self.secret_key,
                            config=cfg, **kw)


def servers_dir() -> str:
    d = os.environ.get(settings.SERVERS_DIR_ENV)
    if not d:
        raise RuntimeError(f"{settings.SERVERS_DIR_ENV} is not set: register the test with "
                           "SERVERS in CMake (qv_test / qv_script_test)")
    return d


def server(kind: str) -> ServerInfo:
    """The description of this run's `kind` server ("moto" or "rgw")."""
    path = os.path.join(servers_dir(), f"{kind}.json")
    try:
        with open(path) as f:
            d = json.load(f)
    except OSError:
        raise RuntimeError(f"{path} is missing: the {kind} fixture did not start "
                           f"(add SERVERS {kind} to the test)")
    return ServerInfo(kind=kind, endpoint=d["endpoint"], region=d["region"],
                      access_key=d["access_key"], secret_key=d["secret_key"],
                      sts_endpoint=d.get("sts_endpoint", d["endpoint"]),
                      role_arn=d.get("role_arn", ""),
                      verifies_signatures=d.get("verifies_signatures", False), raw=d)


def unique_name(prefix: str = "t") -> str:
    """A bucket-safe name (lowercase, digits, '-', at most 63 chars) unique across the run."""
    global _counter
    _counter += 1
    prefix = "".join(c if c.isalnum() else "-" for c in prefix.lower()).strip("-")[:30] or "t"
    return f"{prefix}-{os.getpid()}-{_counter}-{secrets.token_hex(3)}"


class FaultProxy:
    """The fault proxy in front of `upstream` (a ServerInfo or an http:// endpoint).

    Spawned on a free port of 127.0.0.1; stopped on close() / leaving the `with` block, and by
    itself if this process ends or its time bound passes.
    """

    def __init__(self, upstream, rules: list | None = None, lifetime: int | None = None):
        self.upstream = upstream
        endpoint = upstream.endpoint if isinstance(upstream, ServerInfo) else str(upstream)
        self._tmp = tempfile.TemporaryDirectory(prefix="qvproxy-")
        ready = os.path.join(self._tmp.name, "ready.json")
        argv = [sys.executable, "-m", "qvtest.proxy", "--upstream", endpoint,
                "--ready-file", ready, "--parent-pid", str(os.getpid()),
                "--lifetime", str(lifetime or settings.PROXY_LIFETIME_SECONDS)]
        if isinstance(upstream, ServerInfo):
            argv += ["--access-key", upstream.access_key, "--secret-key", upstream.secret_key,
                     "--region", upstream.region]
        if rules:
            rf = os.path.join(self._tmp.name, "rules.json")
            with open(rf, "w") as f:
                json.dump(rules, f)
            argv += ["--rules", rf]
        env = dict(os.environ)
        env["PYTHONPATH"] = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
        self._log_file = open(os.path.join(self._tmp.name, "proxy.log"), "wb")
        self._proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL,
                                      stdout=self._log_file, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 60  # generous: a loaded machine starts Python slowly
        while not os.path.exists(ready):
            if self._proc.poll() is not None or time.monotonic() > deadline:
                self.close()
                raise RuntimeError("the fault proxy did not start")
            time.sleep(0.02)
        with open(ready) as f:
            info = json.load(f)
        self.endpoint = info["endpoint"]
        self.control = info["control"]

    def server(self) -> ServerInfo:
        """The upstream's description with the proxy's endpoint (keys unchanged)."""
        if not isinstance(self.upstream, ServerInfo):
            raise TypeError("the proxy was given a bare endpoint")
        return dataclasses.replace(self.upstream, endpoint=self.endpoint,
                                   sts_endpoint=self.endpoint)

    def _call(self, method: str, path: str, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.control + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=10) as r:
            return json.loads(r.read())

    def add_rule(self, rule: dict) -> int:
        return self._call("POST", "/rules", rule)["id"]

    def remove_rule(self, rule_id: int) -> None:
        self._call("DELETE", f"/rules/{rule_id}")

    def clear_rules(self) -> None:
        self._call("DELETE", "/rules")

    def rules(self) -> list:
        return self._call("GET", "/rules")

    def log(self) -> list:
        return self._call("GET", "/log")

    def clear_log(self) -> None:
        self._call("DELETE", "/log")

    def close(self) -> None:
        if self._proc.poll() is None:
            self._proc.terminate()
            try:
                self._proc.wait(5)
            except subprocess.TimeoutExpired:
                self._proc.kill()
                self._proc.wait()
        self._log_file.close()
        self._tmp.cleanup()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
