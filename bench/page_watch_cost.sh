#!/usr/bin/env bash
# What an open page costs the demo gateway, measured from outside on one
# core: the demo's plant (its Modbus device polled, the formulas, the event
# generator) written by kavex-setup into a temporary folder, the gateway and
# the Modbus device run in a network namespace of their own (so the demo's
# fixed ports clash with nothing) and pinned to one core, then
#   1. unwatched for S seconds (after the first 40 s, past the start-up),
#   2. watched for S seconds: a client that polls what the page's plant view
#      asks for once a second (/plant.json and /qv7event.xml?qh=N) on one
#      kept-alive connection with the session cookie, as a browser does.
# Printed per phase: the gateway's processor time (the time on a processor
# of all its threads, /proc/PID/task/*/schedstat) and wake-ups (voluntary
# and involuntary context switches of all its threads,
# /proc/PID/task/*/status) per second, and each thread that woke, by its
# place among the gateway's threads, so the web server's polling thread
# (the documents) and the main tick stand apart.
#
# usage: bench/page_watch_cost.sh BUILD_DIR [SECONDS] [CORE]
#   BUILD_DIR holds src/kavex-gw, src/kavex-setup, demo/tools/modbus_demo_device;
#   KAVEX_GW names another gateway program to measure.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "$1" && pwd -P)
seconds=${2:-60}
core=${3:-0}
work=$(mktemp -d /tmp/kavex-page-watch-XXXXXX)
trap 'rm -rf "$work"' EXIT
run=$work/run
"$build"/src/kavex-setup build demo/plant.toml --run-dir "$run" --listen 127.0.0.1 --log-only >/dev/null
cp demo/www/* "$run"/www/
cp src/web/www/* "$run"/www/

cat > "$work"/inside.sh <<'EOF'
set -euo pipefail
build=$1 run=$2 seconds=$3 core=$4 work=$5 program=$6
ip link set lo up
taskset -c "$core" "$build"/demo/tools/modbus_demo_device 1502 1 > "$work"/device.log 2>&1 &
device=$!
taskset -c "$core" "$program" -c "$run"/kavex-gw.conf > "$work"/gw.out 2>&1 &
gw=$!
stop() { kill "$gw" "$device" 2>/dev/null || true; wait "$gw" "$device" 2>/dev/null || true; }
trap stop EXIT
sleep 40
snapshot() {  # per thread: tid, context switches, nanoseconds on a processor
  for t in /proc/"$gw"/task/*; do
    tid=${t##*/}
    sw=$(awk '/ctxt_switches/ {s += $2} END {print s}' "$t"/status 2>/dev/null || echo 0)
    ns=$(cut -d' ' -f1 "$t"/schedstat 2>/dev/null || echo 0)
    # what it waits in and its nice value: the deferred-log writer runs at
    # 19, the web server's polling thread at 10 in epoll_wait (syscall 232)
    what=$(echo "$(cut -d' ' -f1 "$t"/syscall 2>/dev/null)/$(awk '{print $19}' "$t"/stat 2>/dev/null)")
    echo "$tid $sw $ns $what"
  done
}
phase() {  # name
  local before after
  before=$(snapshot)
  local load0; load0=$(cut -d' ' -f1 /proc/loadavg)
  sleep "$seconds"
  after=$(snapshot)
  python3 - "$1" "$seconds" "$load0" "$(cut -d' ' -f1 /proc/loadavg)" <<PY
import sys
name, secs, l0, l1 = sys.argv[1], float(sys.argv[2]), sys.argv[3], sys.argv[4]
b = """$before""".split("\n"); a = """$after""".split("\n")
tb = {l.split()[0]: l.split()[1:] for l in b if l.strip()}
ta = {l.split()[0]: l.split()[1:] for l in a if l.strip()}
rows = []
for tid, (sw, ns, what) in ta.items():
    sw0, ns0, _ = tb.get(tid, ("0", "0", ""))
    rows.append((tid, (int(sw) - int(sw0)) / secs, (int(ns) - int(ns0)) / 1e9 / secs, what))
wake = sum(r[1] for r in rows)
cpu = sum(r[2] for r in rows)
print(f"{name}: {cpu * 1000:.2f} ms of processor a second ({cpu * 100:.2f} % of a core), "
      f"{wake:.1f} wake-ups a second, load {l0}-{l1}")
# Every thread that woke, in the order the gateway made them, with the
# system call it waits in and its nice value (the web server's polling
# thread: 232/10, the deferred-log writer: 202/19).
for tid, w, c, what in sorted(rows, key=lambda r: int(r[0])):
    if w >= 0.05 or c >= 0.00005:
        print(f"    thread +{int(tid) - int(min(ta, key=int))} (syscall/nice {what}): {w:.1f} wake-ups/s, "
              f"{c * 1000:.2f} ms/s")
PY
}
phase unwatched
python3 - "$seconds" > "$work"/client.log 2>&1 <<'PY' &
import http.client, sys, time, re
end = time.time() + float(sys.argv[1]) + 5
conn = http.client.HTTPConnection("127.0.0.1", 8080, timeout=10)
cookie, last = None, 0
while time.time() < end:
    for path in ("/plant.json", "/qv7event.xml?qh=%d" % last):
        headers = {"Cookie": cookie} if cookie else {}
        conn.request("GET", path, headers=headers)
        r = conn.getresponse()
        body = r.read()
        c = r.getheader("Set-Cookie")
        if c:
            cookie = c.split(";")[0]
        if path.startswith("/qv7event"):
            handle = re.search(rb'<queryHandle>(\d+)</queryHandle>', body)
            if handle:
                last = int(handle.group(1))
        print(r.status, path, len(body), flush=True)
    time.sleep(1)
PY
client=$!
sleep 2
phase watched
wait "$client" || true
echo "client: $(grep -c '^200' "$work"/client.log) answers 200, $(grep -vc '^200' "$work"/client.log) others"
EOF
unshare -n bash "$work"/inside.sh "$build" "$run" "$seconds" "$core" "$work" "${KAVEX_GW:-$build/src/kavex-gw}"
