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
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:suppressions=$(dirname "$0")/ubsan.supp}"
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

# Each log is emptied here before its instance starts: the redirection of a background start
# happens in the forked child, so without this the first wait could read the previous run's log.
: >"$out/first.log"
"$bin" >"$out/first.log" 2>&1 &
first=$!
wait_for "$out/first.log" "claimed the data directory" 20 || fail "the first instance did not claim $data_dir"
[ -f "$data_dir/instance.lock" ] || fail "no instance.lock in $data_dir"
wait_for "$out/first.log" "the sync scheduler started" 20 || fail "the start-up did not reach the sync scheduler"
# The page reports its first frame once React has drawn; then a moment for its first answers.
wait_for "$out/first.log" "the page drew its first frame" 60 || fail "the page did not draw its first frame"
sleep 1
kill -0 "$first" 2>/dev/null || fail "the first instance ended early"
import -window root "$out/main-window.png" || fail "could not take a screenshot"

: >"$out/second.log"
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
[ "$(grep -cF "stopping sync why=a quit was requested" "$out/first.log")" -eq 1 ] ||
  fail "SIGTERM did not stop sync exactly once"
[ ! -s "$data_dir/instance.lock" ] || fail "instance.lock is not empty"
grep -q "Failed to setup app" "$out/first.log" && fail "set-up failed"
# With keepRunningInTray on but no StatusNotifier watcher on this private bus there is no tray:
# the start says so, and the window's close button then quits, stopping sync once.
printf '{\n  "keepRunningInTray": true,\n  "splitView": {\n    "on": false,\n    "ratio": 0.5\n  },\n  "updateCheckEnabled": true\n}\n' \
  >"$data_dir/settings.json"
: >"$out/no-tray.log"
"$bin" >"$out/no-tray.log" 2>&1 &
first=$!
wait_for "$out/no-tray.log" "the tray icon could not be created err=no StatusNotifier watcher on the session bus" 20 ||
  fail "a missing tray host was not detected"
wait_for "$out/no-tray.log" "the sync scheduler started" 20 || fail "the start without a tray did not finish"
kill -TERM "$first"
wait "$first"
code=$?
first=
[ "$code" -eq 0 ] || fail "the start without a tray ended with $code after SIGTERM, not 0"
[ "$(grep -cF "stopping sync why=a quit was requested" "$out/no-tray.log")" -eq 1 ] ||
  fail "SIGTERM without a tray did not stop sync exactly once"
rm -f "$data_dir/settings.json"
# A damaged account list: the start is abandoned with a message, the file is left alone, and
# the process ends with 101.
printf '{"version": 1, "accounts": [' >"$data_dir/accounts.json"
before=$(sha256sum "$data_dir/accounts.json")
: >"$out/damaged.log"
"$bin" >"$out/damaged.log" 2>&1 &
first=$!
wait_for "$out/damaged.log" "Failed to setup app: " 20 || fail "a damaged accounts.json did not stop the start"
sleep 2
import -window root "$out/startup-failure.png" || fail "could not take a screenshot"
kill -0 "$first" 2>/dev/null || fail "the failed start did not wait for its message"
kill -TERM "$first"
wait "$first"
code=$?
first=
[ "$code" -eq 101 ] || fail "the failed start ended with $code, not 101"
[ "$before" = "$(sha256sum "$data_dir/accounts.json")" ] || fail "accounts.json was changed"

echo "smoke: ok (screenshots in $out)"
