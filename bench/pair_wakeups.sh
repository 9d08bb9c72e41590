#!/usr/bin/env bash
# What a pair costs in wake-ups on a quiet plant, measured from outside: the
# same plant (a 104 centre port on the station address, nothing connected)
# run
#   single   by one gateway, without the pair's section,
#   pair     by two gateways of one pair, side a preferred (active), side b
#            standby,
# each gateway in a network namespace of its own (a process "unshare --net
# sleep infinity" holds it), the two joined by a veth pair for the pair link
# (192.168.77.1/.2) and one for the station path (10.77.0.11/.12), all of it
# inside a namespace this script makes for itself: the machine's own network
# is never touched. After a warm-up, per window: every thread's voluntary and
# involuntary context switches (/proc/PID/task/*/status) over the window,
# per second, for the gateway as a whole and per thread (by name), and the
# load average.
#
# usage: bench/pair_wakeups.sh BUILD_DIR [WINDOW_S] [WINDOWS] [CORES] [WARMUP_S]
#   BUILD_DIR holds src/kavex-gw and src/kavex-setup (defaults: 10 s windows,
#   3 of each, cores 6-7, 20 s warm-up).
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "$1" && pwd -P)
window=${2:-10}
windows=${3:-3}
cores=${4:-6-7}
warmup=${5:-20}
work=$(mktemp -d /tmp/kavex-pair-wakeups-XXXXXX)
trap '[ -n "${KAVEX_KEEP:-}" ] || rm -rf "$work"' EXIT

printf 'test-pair-key-0123456789abcdef0123456789abcdef\n' > "$work"/pair.key
chmod 600 "$work"/pair.key
plant() {  # with_pair
    cat <<EOF
[xml]
timezone = "UTC0"

[[xml.interface]]
name = "eth0"
address = "0.0.0.0"
netmask = "255.255.255.0"

[[port]]
name = "scada"
type = "tcp-server"
tcp-port = 2404
protocol = "iec104"
role = "slave"
link-address = 1
asdu-address = 1
asdu-address-length = 2
object-address-length = 3

EOF
    if [ "$1" = yes ]; then
        cat <<EOF

[pair]
link-a = "192.168.77.1"
link-b = "192.168.77.2"
station-a = "10.77.0.11"
station-b = "10.77.0.12"
preferred = "a"
key-file = "$work/pair.key"
EOF
    fi
}
plant yes > "$work"/pair.toml
plant no > "$work"/single.toml
"$build"/src/kavex-setup build "$work"/pair.toml --run-dir "$work"/a --listen 10.77.0.11 --log-only --pair-side a >/dev/null
"$build"/src/kavex-setup build "$work"/pair.toml --run-dir "$work"/b --listen 10.77.0.12 --log-only --pair-side b >/dev/null
"$build"/src/kavex-setup build "$work"/single.toml --run-dir "$work"/s --listen 10.77.0.11 --log-only >/dev/null

cat > "$work"/inside.sh <<'EOF'
set -euo pipefail
build=$1 work=$2 window=$3 windows=$4 cores=$5 warmup=$6
ip link set lo up
holders=()
hold() { unshare --net sleep infinity & holders+=($!); }
in_box() { local pid=$1; shift; nsenter --net=/proc/"$pid"/ns/net "$@"; }
gateways=()
cleanup() {
    for p in "${gateways[@]}" "${holders[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
}
trap cleanup EXIT
hold; hold
a=${holders[0]} b=${holders[1]}
sleep 0.5
ip link add pl-a type veth peer name pl-b
ip link add st-a type veth peer name st-b
ip link set pl-a netns "$a"; ip link set st-a netns "$a"
ip link set pl-b netns "$b"; ip link set st-b netns "$b"
in_box "$a" ip addr add 192.168.77.1/24 dev pl-a
in_box "$b" ip addr add 192.168.77.2/24 dev pl-b
in_box "$a" ip addr add 10.77.0.11/24 dev st-a
in_box "$b" ip addr add 10.77.0.12/24 dev st-b
for dev in lo pl-a st-a; do in_box "$a" ip link set "$dev" up; done
for dev in lo pl-b st-b; do in_box "$b" ip link set "$dev" up; done

snapshot() {  # pid: per thread "tid what voluntary involuntary", what: its name and the system call it waits in
    for t in /proc/"$1"/task/*; do
        name=$(tr ' ' '_' < "$t"/comm 2>/dev/null || echo gone)
        call=$(cut -d' ' -f1 "$t"/syscall 2>/dev/null || echo -)
        sw=$(awk '/^voluntary_ctxt_switches/ {v = $2} /^nonvoluntary_ctxt_switches/ {n = $2} END {print v + 0, n + 0}' "$t"/status 2>/dev/null || echo 0 0)
        echo "${t##*/} $name/${call} $sw"
    done
}
measure() {  # label pid
    local before after
    if ! kill -0 "$2" 2>/dev/null; then echo "$1: the gateway is gone" >&2; exit 1; fi
    before=$(snapshot "$2")
    sleep "$window"
    after=$(snapshot "$2")
    join <(echo "$before" | sort) <(echo "$after" | sort) |
        awk -v w="$window" -v label="$1" -v load="$(cut -d' ' -f1-3 /proc/loadavg)" '
            { v = $6 - $3; n = $7 - $4; total += v + n; if (v + n > 0) threads = threads sprintf(" %s:%s=%.1f+%.1f", $1, $5, v / w, n / w) }
            END { printf "%-8s %6.1f /s   load %s   threads (tid:name/syscall=voluntary+involuntary /s):%s\n", label, total / w, load, threads }'
}
start() {  # box run-dir
    # nsenter and taskset each become the next program: $! is the gateway
    nsenter --net=/proc/"$1"/ns/net taskset -c "$cores" "$build"/src/kavex-gw -c "$2"/kavex-gw.conf > "$2"/gw.out 2>&1 &
    gateways+=($!)
}

# The same plant without a pair, side a's box alone.
start "$a" "$work"/s
single=${gateways[-1]}
sleep "$warmup"
for i in $(seq "$windows"); do measure single "$single"; done
kill "$single"; wait "$single" 2>/dev/null || true
gateways=()

start "$a" "$work"/a
sleep 2
start "$b" "$work"/b
ga=${gateways[0]} gb=${gateways[1]}
sleep "$warmup"
grep -h "Pair: .*active\|Pair: .*standby" "$work"/a/log/*.log "$work"/b/log/*.log 2>/dev/null | tail -n 4 || true
for i in $(seq "$windows"); do
    measure active "$ga" &
    measure standby "$gb"; echo "pids: active $ga standby $gb"
    wait $!
done
# KAVEX_STRACE=TID: that thread's system calls for 2 s
if [ -n "${KAVEX_STRACE:-}" ]; then
    for g in "$ga" "$gb"; do
        tid=$(gdb -p "$g" -batch -ex "thread apply all bt 4" 2>/dev/null | awk -v f="$KAVEX_STRACE" '/^Thread/ {match($0, /LWP [0-9]+/); lwp=substr($0, RSTART+4, RLENGTH-4)} $0 ~ f {print lwp; exit}')
        echo "== $g thread $tid ($KAVEX_STRACE)"
        timeout 2 strace -tt -p "$tid" 2>&1 | head -80 || true
    done
fi
# KAVEX_STACKS=1: each side's threads by their stacks, to name them
if [ -n "${KAVEX_STACKS:-}" ]; then
    for g in "$ga" "$gb"; do gdb -p "$g" -batch -ex "thread apply all bt 12" 2>/dev/null | grep -E "^Thread|^#" || true; done
fi
EOF
KAVEX_STACKS=${KAVEX_STACKS:-} KAVEX_STRACE=${KAVEX_STRACE:-} unshare --net bash ${KAVEX_TRACE:+-x} "$work"/inside.sh "$build" "$work" "$window" "$windows" "$cores" "$warmup"
