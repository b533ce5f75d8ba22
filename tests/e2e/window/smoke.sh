#!/usr/bin/env bash
# The real program in a real window: starts it under Xvfb with a private session bus and an
# empty home, checks its start-up log, takes screenshots, starts a second instance that must be
# refused, and quits both by SIGTERM.
#
#   smoke.sh <quorvane binary> <output folder for screenshots and logs>
#
# Run under xvfb-run and dbus-run-session by the caller (see CMakeLists.txt); needs `import`
# from ImageMagick.
set -uo pipefail
bin="$1"
out="$2"
mkdir -p "$out"
home="$(mktemp -d)"
trap 'kill -KILL ${first:-} ${second:-} 2>/dev/null; rm -rf "$home"' EXIT

export HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config"
export XDG_CACHE_HOME="$home/cache" GSETTINGS_BACKEND=memory NO_AT_BRIDGE=1
export QV_LOG="${QV_LOG:-debug}" NO_COLOR=1
# GTK and WebKit keep caches alive until exit; leak reports of the sanitizer build say nothing
# about this program.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0}"
data_dir="$XDG_DATA_HOME/com.quorvane.objectbrowse"

fail() { echo "smoke: FAIL: $*" >&2; for f in "$out"/*.log; do echo "--- $f"; cat "$f"; done >&2; exit 1; }

# Waits up to $3 seconds for the text $2 in the log $1.
wait_for() {
  local log="$1" text="$2" limit="$3" i
  for ((i = 0; i < limit * 10; i++)); do
    grep -qF -- "$text" "$log" && return 0
    sleep 0.1
  done
  return 1
}

"$bin" >"$out/first.log" 2>&1 &
first=$!
wait_for "$out/first.log" "claimed the data directory" 20 || fail "the first instance did not claim $data_dir"
[ -f "$data_dir/instance.lock" ] || fail "no instance.lock in $data_dir"
# The page needs a moment to load and ask the backend for its first answer.
sleep 4
kill -0 "$first" 2>/dev/null || fail "the first instance ended early"
import -window root "$out/main-window.png" || fail "could not take a screenshot"

"$bin" >"$out/second.log" 2>&1 &
second=$!
wait_for "$out/second.log" "Quorvane is already running. Open it from the system tray / menu bar." 20 ||
  fail "the second instance was not refused"
attempts=$(grep -cF "another instance already holds the data directory" "$out/second.log")
[ "$attempts" -ge 5 ] || fail "expected about six claim attempts, saw $attempts"
sleep 2
import -window root "$out/second-instance.png" || fail "could not take a screenshot"
kill -0 "$second" 2>/dev/null || fail "the refused instance did not wait for its message to close"
kill -TERM "$second"
wait "$second"
code=$?
second=
[ "$code" -eq 0 ] || fail "the refused instance ended with $code, not 0"

kill -0 "$first" 2>/dev/null || fail "the first instance did not survive the second start"
kill -TERM "$first"
wait "$first"
code=$?
first=
[ "$code" -eq 0 ] || fail "the first instance ended with $code after SIGTERM, not 0"
[ ! -s "$data_dir/instance.lock" ] || fail "instance.lock is not empty"
grep -q "Failed to setup app" "$out/first.log" && fail "set-up failed"
echo "smoke: ok (screenshots in $out)"
