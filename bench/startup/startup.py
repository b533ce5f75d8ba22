"""Start-up of the program against a bare WebKitGTK window, in one X server and session bus.

    startup.py PROGRAM BARE [RUNS] [LABEL=PROGRAM ...]

Each tool is started RUNS times, all interleaved, each with an empty home of its own kept
across its runs (a second start finds its data folder). A start counts from just before exec to
the tool's first-frame line on standard error; the tool is then ended by SIGTERM and waited for.
The row "bare view + storage" is the bare view with its web data kept on disk, as the
program keeps the page's local storage: what that costs of the program's lead over the bare view.
Further LABEL=PROGRAM arguments add other builds of the program (an earlier commit, say) as
rows of their own, started in the same rounds. For the program the times of its start-up log lines are kept too, so the median row shows where
the time goes. One more start of each stays idle for 5 s and reports its resident memory, of the
process alone and with the WebKit processes it started.
"""
import os
import selectors
import signal
import statistics
import subprocess
import sys
import tempfile
import time

PROGRAM_FRAME = "the page drew its first frame"
BARE_FRAME = "first frame"
# Start-up lines of the program whose times the report shows, in the order they come.
MILESTONES = [
    ("claim", "claimed the data directory"),
    ("core loaded", "the sync scheduler started"),
    ("first frame", PROGRAM_FRAME),
]
TIMEOUT = 30.0


def environment(home):
    env = dict(os.environ)
    env.update(HOME=home, XDG_DATA_HOME=f"{home}/data", XDG_CONFIG_HOME=f"{home}/config",
               XDG_CACHE_HOME=f"{home}/cache", GSETTINGS_BACKEND="memory", NO_AT_BRIDGE="1",
               QV_LOG="debug", NO_COLOR="1")
    return env


def descendants(pid):
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        children.setdefault(ppid, []).append(int(entry))
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        for c in children.get(p, []):
            out.append(c)
            todo.append(c)
    return out


def rss_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def start_once(argv, env, frame_text, idle=0.0):
    """Returns (seconds to first frame or None, {milestone: seconds}, (own RSS, total RSS) KiB)."""
    seen = {}
    t0 = time.monotonic()
    proc = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                            start_new_session=True)
    sel = selectors.DefaultSelector()
    sel.register(proc.stderr, selectors.EVENT_READ)
    buffer = b""
    frame = None
    try:
        while frame is None and time.monotonic() - t0 < TIMEOUT:
            if not sel.select(timeout=0.5):
                if proc.poll() is not None:
                    break
                continue
            chunk = os.read(proc.stderr.fileno(), 65536)
            if not chunk:
                break
            now = time.monotonic() - t0
            buffer += chunk
            *lines, buffer = buffer.split(b"\n")
            for raw in lines:
                line = raw.decode("utf-8", "replace")
                if "first log line" not in seen:
                    seen["first log line"] = now
                for name, text in MILESTONES:
                    if name not in seen and text in line:
                        seen[name] = now
                if frame_text in line:
                    frame = now
        memory = (0, 0)
        if frame is not None and idle:
            # Keep reading standard error so the tool never blocks on a full pipe.
            end = time.monotonic() + idle
            while time.monotonic() < end:
                if sel.select(timeout=0.2):
                    if not os.read(proc.stderr.fileno(), 65536):
                        break
            own = rss_kib(proc.pid)
            memory = (own, own + sum(rss_kib(p) for p in descendants(proc.pid)))
    finally:
        try:
            os.killpg(proc.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
        proc.stderr.close()
        # The WebKit helpers leave with their parent; wait so the next start finds none.
        time.sleep(0.3)
    return frame, seen, memory


def main():
    program, bare = sys.argv[1], sys.argv[2]
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 10
    tools = [("quorvane", [program], PROGRAM_FRAME), ("bare WebKitGTK view", [bare], BARE_FRAME),
             ("bare view + storage", [bare, "--storage"], BARE_FRAME)]
    for extra in sys.argv[4:]:
        label, _, path = extra.partition("=")
        tools.append((label, [path], PROGRAM_FRAME))
    homes = {name: tempfile.mkdtemp(prefix="qv-startup-") for name, _, _ in tools}
    times = {name: [] for name, _, _ in tools}
    marks = {}
    for name, argv, frame_text in tools:  # one unmeasured start each: caches, first data folder
        start_once(argv, environment(homes[name]), frame_text)
    for _ in range(runs):
        for name, argv, frame_text in tools:
            frame, seen, _ = start_once(argv, environment(homes[name]), frame_text)
            if frame is None:
                print(f"{name}: no first frame within {TIMEOUT:.0f} s", file=sys.stderr)
                continue
            times[name].append(frame)
            if name == tools[0][0]:
                for k, v in seen.items():
                    marks.setdefault(k, []).append(v)
    memory = {name: start_once(argv, environment(homes[name]), frame_text, idle=5.0)[2]
              for name, argv, frame_text in tools}

    ref = statistics.median(times[tools[1][0]]) if times[tools[1][0]] else None
    print(f"exec to first frame, median of {runs} starts (min-max); resident memory after 5 s idle")
    print("%-22s%10s%18s%10s%14s%16s" % ("tool", "ms", "range", "ratio", "own RSS MiB", "with WebKit MiB"))
    for name, _, _ in tools:
        t = times[name]
        if not t:
            print("%-22s%10s" % (name, "failed"))
            continue
        med = statistics.median(t)
        ratio = "%9.2fx" % (med / ref) if ref else ""
        own, total = memory[name]
        print("%-22s%10.0f%18s%10s%14.1f%16.1f" % (name, 1000 * med, "%.0f-%.0f" % (1000 * min(t), 1000 * max(t)),
                                                  ratio, own / 1024, total / 1024))
    order = ["first log line"] + [name for name, _ in MILESTONES]
    print("quorvane, median ms after exec: " +
          ", ".join("%s %.0f" % (k, 1000 * statistics.median(marks[k])) for k in order if k in marks))


if __name__ == "__main__":
    main()
