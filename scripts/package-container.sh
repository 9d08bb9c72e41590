# The package in a booted systemd: sourced by scripts/package-check, which
# runs container_check in a private mount namespace (unshare --mount) as
# root.
#
# The container: systemd-nspawn --boot --private-network on an overlay of
# this machine's root whose upper layer is a memory file system mounted in
# this namespace, so every write of the container (the package, its state,
# the journal) goes there and vanishes with the namespace. nspawn's own
# bookkeeping under /run/systemd/nspawn is a memory file system of this
# namespace too. The container is not registered with a machine manager
# and stays in this script's control group (--register=no --keep-unit):
# this machine may run no systemd at all. The services and timers the host enables
# are masked in the container, so it boots in seconds and nothing but the
# gateway listens. The container is powered off and, failing that, killed
# on every way out (trap), and nspawn runs under a timeout besides.
#
# What is checked, in order (one boot):
#   the package installs with dpkg; the unit is active with its status,
#   only the capabilities its plant grants (/proc/PID/status);
#   nothing listens beyond loopback;
#   a local user with no privilege sends reset qualifiers 100 and 102 and a
#   clock synchronisation to 127.0.0.1:2404: the resets are refused and
#   nothing is done (no restart, no reboot, no address, the clock as it
#   was);
#   the event journal's events survive a SIGKILL (systemd restarts the
#   gateway) and a reinstall of the package: each start reads them all back;
#   a 104 centre's events it had not confirmed survive an orderly stop and
#   a power cut of the whole container (its init killed, then booted
#   again): after each, the centre gets every one of them once, none it
#   had confirmed, and none is missing (see centre_across);
#   a plant that grants "network" sets the address and default route of
#   eth0, an interface made in the container's own network;
#   with "network" granted and a web server on port 8443 (Debian's iptables
#   installed in the container, an ACCEPT for the port in its INPUT chain),
#   a kept address's failed logins block nothing, an attacker's from a
#   veth address in a network namespace of its own are dropped by the
#   chain's first rule (its next login unanswered), the kept address is
#   still served (see web_blocks);
#   resets the plant does not grant (100 and 1, five within seconds) are
#   refused with one warning; with "reboot" granted, reset 100 reboots the
#   container through systemd, which stops its units in order, as that
#   boot's journal shows (see granted_reboot);
#   a plant that does not build keeps the last good setup running and
#   `journalctl -u kavex-gw -p warning` shows its fault (file, line and
#   column);
#   with a short watchdog (a drop-in), SIGSTOP of the main process and a
#   socket manager held by the gateway's test seam each end in a watchdog
#   restart;
#   six operator restarts in a row all start it; a crash loop ends in
#   failed, and an operator's start after it starts it;
#   systemd-analyze security rates the unit at 2.5 or better;
#   apt-get purge leaves none of its files or folders and keeps (and
#   names) a file of the operator's own in /etc/kavex-gw.

CHECK_EXPOSURE_MAX=2.5

say() { printf '%s\n' "$*"; }
# A check that failed: said at once, counted, and the checks after it that
# do not depend on it still run. die: one the rest cannot go on without.
FAILED=()
fail() {
  say "FAILED: $*"
  FAILED+=("$*")
  return 0
}
die() {
  say "package-check: container: $*" >&2
  exit 1
}

# A command inside the container, with a clean environment.
c() {
  nsenter -t "$LEADER" -a -- env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    LANG=C.UTF-8 SYSTEMD_PAGER= SYSTEMD_COLORS=0 "$@"
}
# The same, shown in the transcript with its output.
run() {
  say "# $*"
  c "$@"
}

# Polls a command inside the container until it succeeds; false after the
# given seconds. What is awaited is systemd's own state (a restart, a
# failure), which has no event this script could wait on.
await() {
  local seconds=$1
  shift
  local deadline=$((SECONDS + seconds))
  until c "$@" >/dev/null 2>&1; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.2
  done
}

prop() { c systemctl show -P "$1" kavex-gw.service; }

# The journal's position now, to read what comes after it.
cursor() { c journalctl --show-cursor -n 0 -q | sed -n 's/^-- cursor: //p'; }

# The unit's journal lines since the cursor $1 at priority $2 or above that
# match the pattern $3, once they are there: journald reads the service's
# output stream on its own time, after systemctl may have returned.
# (journalctl's own -u and -p filters are not used with --after-cursor: in
# systemd 252 they drop the first matching line when the cursor's own line
# does not match.)
unit_journal() { # cursor (or "boot": since this boot), highest priority number
  local since=(--after-cursor "$1")
  [ "$1" != boot ] || since=(-b)
  c journalctl -q -o json "${since[@]}" | python3 -c '
import json, sys
highest = int(sys.argv[1])
for line in sys.stdin:
    entry = json.loads(line)
    if "kavex-gw.service" not in (entry.get("_SYSTEMD_UNIT"), entry.get("UNIT")):
        continue
    if int(entry.get("PRIORITY", 6)) > highest:
        continue
    message = entry.get("MESSAGE", "")
    if isinstance(message, list):
        message = bytes(message).decode("utf-8", "replace")
    print(message)' "$2"
}
journal_lines() {
  # Up to 60 s: beside a run's fuzz targets at a load of 30 the container's
  # journal can take its time to show what systemd logged. Prints the lines
  # that match; where none came, the last lines that did, to show why.
  # Callers use its status as it is: piping it into a reader that stops
  # early (grep -m1, head) would kill the printf with SIGPIPE once the lines
  # exceed a pipe's buffer, and fail the check under pipefail although the
  # line was there.
  local since=$1 priority=$2 pattern=$3 lines="" deadline=$((SECONDS + 60))
  case "$priority" in err) priority=3 ;; warning) priority=4 ;; info) priority=6 ;; esac
  while :; do
    lines=$(unit_journal "$since" "$priority")
    if grep -Eq -- "$pattern" <<<"$lines" || [ "$SECONDS" -ge "$deadline" ]; then break; fi
    sleep 0.2
  done
  if grep -E -- "$pattern" <<<"$lines"; then return 0; fi
  say "(no line matching '$pattern' at priority $priority or above; the last lines:)"
  tail -n 30 <<<"$lines"
  return 1
}

# Waits until the unit has been restarted by systemd since NRestarts was
# $1, and is active again.
await_restart() {
  local before=$1 seconds=$2
  local deadline=$((SECONDS + seconds))
  while :; do
    if [ "$(prop NRestarts)" -gt "$before" ] && [ "$(c systemctl is-active kavex-gw.service)" = active ]; then
      return 0
    fi
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.2
  done
}

write_file() { # path-in-container, content on stdin
  mkdir -p "$ROOT$(dirname "$1")"
  cat > "$ROOT$1"
}

# Judges what a centre got across a stop: the hold centre's lines (before),
# the collecting centre's lines (after), the time the gateway started and
# the time of the stop, in ms since 1970, and the stop's name. Every event
# the centre had not confirmed comes again, once; none it had confirmed
# comes again; no event comes twice; each object's events come in the order
# of their time tags; and none is missing: between the gateway's start and
# the stop, each object's events (confirmed before, or delivered after)
# follow each other at the generator's pace, with no gap of a missing
# change.
judge_centre() {
  python3 - "$@" <<'PYTHON'
import statistics, sys
before_path, after_path, since, cut, what = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
def events(path, states):
    out = []
    for text in open(path):
        f = text.split()
        if len(f) == 5 and f[0] in states:
            out.append((f[0], (int(f[1]), int(f[2]), f[3]), None if f[4] == "-" else int(f[4])))
    return out
before = events(before_path, ("confirmed", "unconfirmed"))
after = events(after_path, ("event",))
confirmed = {k for s, k, _ in before if s == "confirmed"}
unconfirmed = [k for s, k, _ in before if s == "unconfirmed"]
got = [k for _, k, _ in after]
faults = []
again = [k for k in got if k in confirmed]
if again:
    faults.append("%d confirmed event(s) came again, e.g. %s" % (len(again), again[0]))
for k in unconfirmed:
    if got.count(k) != 1:
        faults.append("an unconfirmed event came %d times: %s" % (got.count(k), k))
twice = sorted({k for k in got if got.count(k) > 1})
if twice:
    faults.append("%d event(s) came twice, e.g. %s" % (len(twice), twice[0]))
if "CAUGHT-UP" not in open(after_path).read().split():
    faults.append("the centre did not catch up with the live values after the restart")
times = {}
for _, k, t in after:
    if t is None:
        continue
    if times.get(k[1], t) > t:
        faults.append("object %d: an event of %d ms came after one of %d ms" % (k[1], t, times[k[1]]))
    times[k[1]] = t
stamped = {}
for _, k, t in before + after:
    if t is not None and since <= t < cut:
        stamped.setdefault(k[1], set()).add(t)
for address, ts in sorted(stamped.items()):
    ts = sorted(ts)
    gaps = [b - a for a, b in zip(ts, ts[1:])]
    if len(gaps) < 2:
        continue
    pace = statistics.median(gaps)
    if max(gaps) > max(1.5 * pace, pace + 1000):
        faults.append("object %d: %d ms without an event (its pace %d ms): events missing" % (address, max(gaps), pace))
print("the centre before the %s: %d event(s) confirmed, %d unconfirmed; after it: %d event(s), %d of them unconfirmed before;"
      " %d object(s) checked for a missing change between the gateway's start and the %s"
      % (what, len(confirmed), len(unconfirmed), len(got), sum(1 for k in got if k in set(unconfirmed)),
         sum(1 for ts in stamped.values() if len(ts) >= 3), what))
for f in faults:
    print("FAULT " + f)
sys.exit(1 if faults else 0)
PYTHON
}

# What a 104 centre's unconfirmed events cost across a stop of the kind $1:
#   stop   systemctl stop, then start: the orderly stop;
#   power  the container's power cut (container_cut) and a boot.
# A centre in the container connects, takes the backlog and a few live
# events, acknowledging each, then acknowledges nothing more: the station
# holds the frames it sent since then, unconfirmed. The stop comes while it
# holds them. After the start a second centre takes every event until each
# object has sent one stamped after the stop (judge_centre says what must
# hold).
# What the power cut proves: with every process of the container ended at
# once, with no stop, no last write of marks and no sync, what the gateway
# had written is complete and consistent for its next start, and the marks
# it wrote are the centre's confirmations. What it cannot prove: the
# container's death leaves this machine's page cache as it was, so nothing
# written and not yet synced is lost here as it would be by a real power
# loss; the journal's own tests of torn and cut-off tails cover that (and
# that a loss costs at most what its sync policy allows).
centre_across() {
  local how=$1 before="$WORK/centre-$1-before.log" after="$WORK/centre-$1-after.log"
  local centre since cut cur deadline what
  what=$how
  [ "$how" != power ] || what="power cut"
  # The gateway's start: its events since then are one unbroken run.
  since=$(date -d "$(prop ExecMainStartTimestamp)" +%s%3N)
  say "# python3 iec104-events-centre.py hold 127.0.0.1 2404 3 3 (in the background)"
  c python3 /mnt/kavex-check/iec104-events-centre.py hold 127.0.0.1 2404 3 3 > "$before" 2>&1 &
  centre=$!
  deadline=$((SECONDS + 120))
  until grep -qx HOLDING "$before"; do
    if ! kill -0 "$centre" 2>/dev/null || [ "$SECONDS" -ge "$deadline" ]; then
      tail -n 20 "$before"
      fail "$how: the centre holds no unconfirmed events"
      kill "$centre" 2>/dev/null || true
      wait "$centre" 2>/dev/null || true
      return 0
    fi
    sleep 0.1
  done
  cur=boot
  case "$how" in
    stop)
      cur=$(cursor)
      run systemctl stop kavex-gw.service || fail "stop: systemctl stop failed"
      cut=$(date +%s%3N)
      wait "$centre" 2>/dev/null || true
      run systemctl start kavex-gw.service || fail "stop: no start after the stop"
      ;;
    power)
      say "# kill -KILL <the container's init>: the power cut"
      container_cut
      cut=$(date +%s%3N)
      wait "$centre" 2>/dev/null || true
      say "container $NAME is gone; booting it again"
      container_start
      await 90 systemctl is-active kavex-gw.service || fail "power: the gateway did not start with the boot"
      ;;
  esac
  say "# (before the $what) the centre confirmed $(grep -c '^confirmed ' "$before" || true) event(s) and held $(grep -c '^unconfirmed ' "$before" || true); $(grep -m1 '^END ' "$before" || echo "it was cut off with its container")"
  # Until each object the centre had events of sends one made after the
  # start: each kind's backlog comes before its live events.
  local objects
  objects=$(awk '$1 == "confirmed" || $1 == "unconfirmed" { print $3 }' "$before" | sort -u | tr '\n' ' ')
  say "# python3 iec104-events-centre.py collect 127.0.0.1 2404 <the time of the $what> 120 $objects"
  # shellcheck disable=SC2086
  c python3 /mnt/kavex-check/iec104-events-centre.py collect 127.0.0.1 2404 "$cut" 120 $objects > "$after" 2>&1 ||
    { tail -n 20 "$after"; fail "$how: the centre did not catch up after the start"; }
  local verdict
  if verdict=$(judge_centre "$before" "$after" "$since" "$cut" "$what"); then
    say "$verdict"
  else
    say "$verdict"
    fail "$how: the centre did not get its unconfirmed events once each"
  fi
  local jline
  jline=$(journal_lines "$cur" info 'Event journal: [0-9]+ event\(s\) read back, sequences 1 to ') ||
    fail "$how: the gateway did not read the events back from the first"
  say "$jline"
  grep -q 'damaged' <<<"$(unit_journal "$cur" 3)" && fail "$how: the journal was damaged"
  return 0
}

container_teardown() {
  set +e
  if [ -n "${NSPAWN:-}" ] && kill -0 "$NSPAWN" 2>/dev/null; then
    # SIGTERM: nspawn asks the container's systemd to power off.
    kill -TERM "$NSPAWN"
    for _ in $(seq 1 150); do kill -0 "$NSPAWN" 2>/dev/null || break; sleep 0.2; done
    kill -KILL "$NSPAWN" 2>/dev/null
  fi
  [ -n "${TIMEOUT_PID:-}" ] && wait "$TIMEOUT_PID" 2>/dev/null
  if [ -n "${WORK:-}" ]; then
    umount -l "$WORK/root" 2>/dev/null
    umount -l "$WORK" 2>/dev/null
    rmdir "$WORK" 2>/dev/null
  fi
}

# Debian's iptables and the packages it needs that this machine lacks,
# fetched (never installed here) into the folder $1, kept there for the next
# check: the container installs them, and the web server's address blocks
# are tried on its own packet filter.
fetch_container_debs() {
  local dir=$1 pkg missing=()
  mkdir -p "$dir"
  for pkg in iptables $(apt-cache depends --no-recommends --no-suggests --no-conflicts --no-breaks \
    --no-replaces --no-enhances iptables 2>/dev/null | sed -n 's/^ *Depends: \([a-z0-9][a-z0-9.+-]*\)$/\1/p'); do
    [ "$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null)" != "install ok installed" ] || continue
    ls "$dir/${pkg}_"*.deb >/dev/null 2>&1 || missing+=("$pkg")
  done
  [ "${#missing[@]}" -gt 0 ] || return 0
  (cd "$dir" && apt-get download -q "${missing[@]}" >/dev/null 2>&1) ||
    { apt-get update -qq >/dev/null 2>&1 && (cd "$dir" && apt-get download -q "${missing[@]}" >/dev/null 2>&1); }
}

# Boots the container (LEADER: its PID 1; ROOT: its root seen from here)
# and leaves the package in its /mnt/kavex-check.
container_boot() {
  local deb=$1
  set -euo pipefail
  NAME="kavex-check-$$"
  WORK=$(mktemp -d /tmp/kavex-container.XXXXXX)
  trap container_teardown EXIT
  trap 'exit 1' INT TERM
  mount -t tmpfs -o mode=0700,size=4g kavex-container "$WORK"
  mkdir "$WORK/upper" "$WORK/work" "$WORK/root" "$WORK/share"
  mount -t overlay overlay -o "lowerdir=/,upperdir=$WORK/upper,workdir=$WORK/work" "$WORK/root"
  ROOT=$WORK/root
  # nspawn keeps its locks and mount propagation folders under
  # /run/systemd/nspawn: in this namespace, a folder of the memory file
  # system.
  mkdir -p "$WORK/nspawn-run"
  if [ -d /run/systemd ]; then
    mount --bind "$WORK/nspawn-run" /run/systemd
  else
    mount -t tmpfs -o mode=0755 kavex-container-run /run
  fi

  # The container's own identity, and none of the host's services or timers
  # (a timer the host enables, such as apt's daily run, would otherwise fire
  # in the container when it falls due and hold dpkg's lock while the check
  # installs or purges the package).
  systemd-id128 new > "$ROOT/etc/machine-id"
  local unit
  for unit in "$ROOT"/etc/systemd/system/*.target.wants/*.service "$ROOT"/etc/systemd/system/*.target.wants/*.socket \
              "$ROOT"/etc/systemd/system/*.target.wants/*.timer; do
    [ -e "$unit" ] || [ -L "$unit" ] || continue
    case "$(basename "$unit")" in
      systemd-* | dbus.*) continue ;;
    esac
    ln -sfn /dev/null "$ROOT/etc/systemd/system/$(basename "$unit")"
  done
  # A build machine's policy-rc.d (it forbids starting services) is not a
  # booted system's: the package starts its service as on a real machine.
  rm -f "$ROOT/usr/sbin/policy-rc.d"
  cp "$deb" "$WORK/share/"
  cp "$SCRIPTS/iec104-local-client.py" "$SCRIPTS/iec104-events-centre.py" "$SCRIPTS/iec104_apdu.py" \
    "$SCRIPTS/web-login-client.py" "$WORK/share/"
  mkdir "$WORK/share/debs"
  fetch_container_debs "$SCRIPTS/../build/container-debs" || say "(Debian's iptables could not be fetched)"
  cp "$SCRIPTS/../build/container-debs/"*.deb "$WORK/share/debs/" 2>/dev/null || true
  chmod 755 "$WORK/share" "$WORK/share/debs"
  find "$WORK/share" -type f -exec chmod 644 {} +

  say "== boot: systemd-nspawn --boot --private-network (overlay of /, writes in memory)"
  container_start
}

# Starts systemd-nspawn on ROOT (NSPAWN, under TIMEOUT_PID) and waits
# until the container (LEADER: its PID 1) has booted. Again after a power
# cut: the same root, as a machine's disk after its power came back.
container_start() {
  timeout 1200 systemd-nspawn -q -D "$ROOT" --boot --private-network --register=no --keep-unit -M "$NAME" \
    --console=passive --bind-ro="$WORK/share:/mnt/kavex-check" >> "$WORK/console.log" 2>&1 &
  TIMEOUT_PID=$!
  local deadline=$((SECONDS + 60))
  NSPAWN="" LEADER=""
  while [ -z "$LEADER" ]; do
    [ -n "$NSPAWN" ] || NSPAWN=$(pgrep -P "$TIMEOUT_PID" -x systemd-nspawn || true)
    [ -z "$NSPAWN" ] || LEADER=$(pgrep -P "$NSPAWN" -x systemd || true)
    if ! kill -0 "$TIMEOUT_PID" 2>/dev/null; then
      cat "$WORK/console.log" >&2
      die "systemd-nspawn ended before the container booted"
    fi
    [ "$SECONDS" -lt "$deadline" ] || die "no container within 60 s"
    sleep 0.1
  done
  # Until its manager answers (its socket comes early in the boot), then
  # until the boot has ended.
  local state=""
  deadline=$((SECONDS + 120))
  while [ -z "$state" ] && [ "$SECONDS" -lt "$deadline" ]; do
    state=$(timeout 120 nsenter -t "$LEADER" -a -- systemctl is-system-running --wait 2>/dev/null || true)
    [ -n "$state" ] || sleep 0.2
  done
  say "container $NAME booted: $state ($(c systemctl --version | sed -n 1p))"
  [ "$state" = running ] || [ "$state" = degraded ] || die "the container did not boot: $state"
}

# A power cut: the container's init killed with SIGKILL, so the kernel
# ends every process of the container at once; nothing is stopped, synced
# or unmounted. nspawn ends with its init.
container_cut() {
  kill -KILL "$LEADER"
  local deadline=$((SECONDS + 60))
  while kill -0 "$NSPAWN" 2>/dev/null; do
    [ "$SECONDS" -lt "$deadline" ] || die "systemd-nspawn did not end within 60 s of its init's SIGKILL"
    sleep 0.1
  done
  wait "$TIMEOUT_PID" 2>/dev/null || true
  NSPAWN="" LEADER=""
}

# A full disk under the state folder (a small memory file system mounted
# there, filled to the last block): the gateway starts on it and keeps
# serving while its journal cannot write, says so once, starts again while
# the disk is still full, writes what it held in memory once there is room,
# and reads it all back at the next start, with no damage and no empty
# segment file left behind. The state folder is put back as it was after.
full_disk() {
  local jdir=$1
  local state save uid gid kb restarts pid cur lines jline empty
  state=$(dirname "$jdir")
  save=/run/kavex-check-state
  say "== a full disk: the state folder on a file system with no room left"
  run systemctl stop kavex-gw.service
  uid=$(c id -u kavex-gw)
  gid=$(c id -g kavex-gw)
  c rm -rf "$save"
  c mkdir -p "$save"
  c cp -a "$state/." "$save/"
  kb=$(c du -sk "$state" | awk '{print $1}')
  run mount -t tmpfs -o "size=$((kb + 2048))k,mode=0750,uid=$uid,gid=$gid" kavex-full "$state" ||
    { fail "no memory file system for the full disk"; return 0; }
  c cp -a "$save/." "$state/"
  c dd if=/dev/zero of="$state/filler" bs=4k >/dev/null 2>&1 || true
  run df -k "$state"
  restarts=$(prop NRestarts)
  cur=$(cursor)
  run systemctl start kavex-gw.service || fail "no start on a full disk"
  pid=$(prop MainPID)
  # The packaged plant's generator stores a change every 2 s: the journal
  # has events to write, and cannot.
  journal_lines "$cur" warning 'Event journal cannot ' || fail "no warning that the journal cannot write"
  sleep 8
  [ "$(c systemctl is-active kavex-gw.service)" = active ] || fail "not active on a full disk"
  [ "$(prop MainPID)" = "$pid" ] && [ "$(prop NRestarts)" = "$restarts" ] || fail "restarted on a full disk"
  lines=$(unit_journal "$cur" 4)
  [ "$(grep -c 'Event journal cannot ' <<<"$lines")" = 1 ] ||
    fail "the journal's refused writes were not said once: $(grep -c 'Event journal cannot ' <<<"$lines") lines"
  say "# systemctl restart kavex-gw (the disk still full)"
  cur=$(cursor)
  c systemctl restart kavex-gw.service || fail "no restart on a full disk"
  pid=$(prop MainPID)
  sleep 6
  [ "$(c systemctl is-active kavex-gw.service)" = active ] || fail "not active after a restart on a full disk"
  [ "$(prop MainPID)" = "$pid" ] && [ "$(prop NRestarts)" = "$restarts" ] || fail "restarted after a restart on a full disk"
  grep -q 'damaged' <<<"$(unit_journal "$cur" 3)" && fail "a restart on a full disk found a damaged journal"
  say "# rm filler (room again)"
  cur=$(cursor)
  c rm -f "$state/filler"
  journal_lines "$cur" warning 'Event journal writes again after ' || fail "the journal did not write again once there was room"
  # The events held in memory go to a new segment through the journal's
  # ring of appends, and reach the segment's file at the next sync (half a
  # second later): until then the new file may still be empty. What counts
  # is a file left empty once the journal has synced.
  local tries=0
  empty=$(c find "$jdir" -name 'seg-*' -size 0)
  while [ -n "$empty" ] && [ $tries -lt 50 ]; do
    sleep 0.1
    tries=$((tries + 1))
    empty=$(c find "$jdir" -name 'seg-*' -size 0)
  done
  [ -z "$empty" ] || fail "empty segment file(s) left by the full disk: $empty"
  cur=$(cursor)
  run systemctl restart kavex-gw.service || fail "no restart after the full disk"
  jline=$(journal_lines "$cur" info 'Event journal: [0-9]+ event\(s\) read back') ||
    fail "the gateway did not read the journal back after the full disk"
  say "$jline"
  grep -q 'damaged' <<<"$(unit_journal "$cur" 3)" && fail "the full disk left a damaged journal"
  [ "$(prop NRestarts)" = "$restarts" ] || fail "the gateway crashed after the full disk"
  run systemctl stop kavex-gw.service
  c umount "$state" || fail "the full disk's file system could not be unmounted"
  c rm -rf "$save"
  run systemctl start kavex-gw.service || fail "no start on the state folder as it was"
  say "started on a full disk and again while it was full; wrote again when there was room; read back whole"
}

# The web server's address blocks on the container's own packet filter
# (Debian's iptables, installed in the container only). The plant grants
# "network" and adds a web server with a login on port 8443; the INPUT
# chain holds an ACCEPT for that port already. A kept address (loopback)
# fails its logins first, two rounds of four on one session each: no rule,
# one WARN. Then an attacker, on the far end of a veth pair in a network
# namespace of its own (10.77.0.2), fails four times: its DROP must come
# first in the chain, so its next login gets no answer at all, while the
# kept address still logs in.
web_blocks() {
  local plant_good=$1 cur out debs ha1 rules failed=${#FAILED[@]}
  say "== the web server's address blocks: network granted, iptables in the container"
  debs=$(cd "$WORK/share/debs" && ls -- *.deb 2>/dev/null | sed 's|^|/mnt/kavex-check/debs/|' || true)
  if [ -n "$debs" ]; then
    say "# dpkg -i $(tr '\n' ' ' <<<"$debs" | sed 's|/mnt/kavex-check/debs/||g')"
    # shellcheck disable=SC2086
    c dpkg -i $debs >/dev/null || { fail "blocks: iptables did not install in the container"; return 0; }
  fi
  # The kernel's nf_tables where it has it, else its older tables.
  if ! c iptables -S INPUT >/dev/null 2>&1; then
    c update-alternatives --set iptables /usr/sbin/iptables-legacy >/dev/null 2>&1 || true
  fi
  c iptables -S INPUT >/dev/null 2>&1 || { fail "blocks: no working iptables in the container"; return 0; }
  run iptables -V
  run ip link add web0 type veth peer name web1 || { fail "blocks: no veth pair"; return 0; }
  c ip netns add attacker
  c ip link set web1 netns attacker
  c ip addr add 10.77.0.1/24 dev web0
  c ip link set web0 up
  c ip netns exec attacker ip addr add 10.77.0.2/24 dev web1
  c ip netns exec attacker ip link set web1 up
  c ip netns exec attacker ip link set lo up
  run iptables -A INPUT -p tcp --dport 8443 -j ACCEPT
  ha1=$(printf '%s' "operator:KAVEX-X(QV7, QVM, MDX-A, MDX-XA):s3cret" | md5sum | cut -d' ' -f1)
  { sed 's/^machine-actions = \[\]$/machine-actions = ["network"]/' <<<"$plant_good"
    printf '\n[[port]]\nname = "web"\ntype = "tcp-server"\ntcp-port = 8443\ninterface = "lo"\n'
    printf 'listen-address = "0.0.0.0"\nprotocol = "web-server"\nrole = "slave"\nweb-user = "operator"\n'
    printf 'web-password-ha1 = "%s"\n' "$ha1"; } | write_file /etc/kavex-gw/plant.toml
  run systemctl restart kavex-gw.service || fail "blocks: the restart with the web server failed"
  await 60 sh -c 'ss -ltnH | grep -q ":8443 "' || { fail "blocks: the web server does not listen"; return 0; }
  cur=$(cursor)
  local round
  for round in 1 2; do
    say "# python3 web-login-client.py 127.0.0.1 8443 operator <wrong> 4 (round $round, as nobody)"
    c setpriv --reuid=nobody --regid=nogroup --clear-groups -- \
      python3 /mnt/kavex-check/web-login-client.py 127.0.0.1 8443 operator wrong 4 || fail "blocks: the kept address got no challenge"
  done
  rules=$(c iptables -S INPUT)
  say "$rules"
  [ "$(grep -c -- '-j DROP' <<<"$rules")" = 0 ] || fail "blocks: a kept address was blocked"
  journal_lines "$cur" warning 'from 127\.0\.0\.1, not blocked: a loopback address' ||
    fail "blocks: no warning that the loopback address is kept"
  [ "$(unit_journal "$cur" 4 | grep -c 'not blocked: a loopback address')" = 1 ] ||
    fail "blocks: the kept address was warned of more than once"
  say "# ip netns exec attacker python3 web-login-client.py 10.77.0.1 8443 operator <wrong> 4"
  c ip netns exec attacker python3 /mnt/kavex-check/web-login-client.py 10.77.0.1 8443 operator wrong 4 ||
    fail "blocks: the attacker got no challenge"
  journal_lines "$cur" info 'Authentication failed more that 3 times, block 10\.77\.0\.2' ||
    fail "blocks: the attacker's block is not in the journal"
  rules=$(c iptables -S INPUT)
  say "$rules"
  [ "$(grep -- '^-A INPUT' <<<"$rules" | sed -n 1p)" = "-A INPUT -s 10.77.0.2/32 -j DROP" ] ||
    fail "blocks: the attacker's DROP is not the chain's first rule"
  say "# ip netns exec attacker python3 web-login-client.py 10.77.0.1 8443 operator <the password> 1"
  out=$(c ip netns exec attacker python3 /mnt/kavex-check/web-login-client.py 10.77.0.1 8443 operator s3cret 1 2>&1 || true)
  say "$out"
  [ "$out" = "challenge: timeout" ] || fail "blocks: the blocked attacker was answered"
  say "# python3 web-login-client.py 127.0.0.1 8443 operator <the password> 1 (as nobody)"
  out=$(c setpriv --reuid=nobody --regid=nogroup --clear-groups -- \
    python3 /mnt/kavex-check/web-login-client.py 127.0.0.1 8443 operator s3cret 1 2>&1 || true)
  say "$out"
  grep -qx 'try 1: 200' <<<"$out" || fail "blocks: the kept address is no longer served"
  grep -q 'Failed to block' <<<"$(unit_journal "$cur" 3)" && fail "blocks: iptables refused a block"
  [ "${#FAILED[@]}" != "$failed" ] || say "the attacker dropped by the chain's first rule; the kept address served"
  c iptables -F INPUT
  c ip netns del attacker
  c ip link del web0 2>/dev/null || true
  printf '%s\n' "$plant_good" | write_file /etc/kavex-gw/plant.toml
  run systemctl restart kavex-gw.service
}

# A reboot asked for by a local client (reset qualifier 100). Not granted:
# five resets the plant does not grant (100 and 1) within seconds each get
# a negative confirmation, the journal one warning, and nothing else
# happens. Granted ("reboot"): the positive confirmation, then the gateway
# stops in order and asks systemd (systemctl reboot, which logind allows
# its user through the package's polkit rule): the container's systemd
# stops its other units and reboots (nspawn ends with 133); the journal of
# that boot (made persistent first) shows the shutdown.
granted_reboot() {
  local plant_good=$1 cur answers restarts pid status previous failed=${#FAILED[@]}
  say "== reboot: five resets not granted, then one granted"
  restarts=$(prop NRestarts)
  pid=$(prop MainPID)
  cur=$(cursor)
  say "# setpriv --reuid=nobody ... python3 iec104-local-client.py 127.0.0.1 2404 1 --resets 100,100,1,100,1"
  answers=$(c setpriv --reuid=nobody --regid=nogroup --clear-groups -- \
    python3 /mnt/kavex-check/iec104-local-client.py 127.0.0.1 2404 1 --resets 100,100,1,100,1 2>&1 || true)
  say "$answers"
  [ "$(grep -c '^C_RP_NA_1 .*: negative confirmation' <<<"$answers")" = 5 ] ||
    fail "reboot: the resets not granted were not all confirmed negatively"
  journal_lines "$cur" warning 'Remote maintenance refused from .*machine-actions' >/dev/null ||
    fail "reboot: no warning of the refused resets"
  [ "$(unit_journal "$cur" 4 | grep -c 'Remote maintenance refused')" = 1 ] ||
    fail "reboot: $(unit_journal "$cur" 4 | grep -c 'Remote maintenance refused') warnings for five refused resets, not one"
  [ "$(prop MainPID)" = "$pid" ] && [ "$(prop NRestarts)" = "$restarts" ] || fail "reboot: a refused reset restarted the gateway"
  [ "$(c systemctl is-system-running)" != stopping ] || fail "reboot: a refused reset shuts the container down"
  [ "${#FAILED[@]}" != "$failed" ] || say "refused: five negative confirmations, one warning, nothing done"
  failed=${#FAILED[@]}

  # The journal kept on disk, so the next boot still holds this one's.
  c mkdir -p /var/log/journal
  c systemd-tmpfiles --create --prefix /var/log/journal >/dev/null 2>&1 || true
  c journalctl --flush
  sed 's/^machine-actions = \[\]$/machine-actions = ["reboot"]/' <<<"$plant_good" | write_file /etc/kavex-gw/plant.toml
  run systemctl restart kavex-gw.service || fail "reboot: the restart with the reboot grant failed"
  previous=$(c cat /proc/sys/kernel/random/boot_id | tr -d -)
  say "# setpriv --reuid=nobody ... python3 iec104-local-client.py 127.0.0.1 2404 1 --resets 100"
  answers=$(c setpriv --reuid=nobody --regid=nogroup --clear-groups -- \
    python3 /mnt/kavex-check/iec104-local-client.py 127.0.0.1 2404 1 --resets 100 2>&1 || true)
  say "$answers"
  grep -q '^C_RP_NA_1 .*: positive confirmation' <<<"$answers" || fail "reboot: the granted reset was not confirmed"
  local deadline=$((SECONDS + 90))
  while kill -0 "$NSPAWN" 2>/dev/null && [ "$SECONDS" -lt "$deadline" ]; do sleep 0.2; done
  if kill -0 "$NSPAWN" 2>/dev/null; then
    fail "reboot: the container did not reboot"
    c journalctl -b -q -o cat -n 30 --no-pager || true
    container_cut
  else
    status=0
    wait "$TIMEOUT_PID" 2>/dev/null || status=$?
    NSPAWN="" LEADER=""
    say "container $NAME ended with $status (133: reboot); booting it again"
    [ "$status" = 133 ] || fail "reboot: the container ended with $status, not with a reboot"
  fi
  container_start
  await 90 systemctl is-active kavex-gw.service || fail "reboot: the gateway did not start with the boot"
  local before
  before=$(c journalctl -q -o short-monotonic -b "$previous" --no-pager 2>/dev/null | tail -n 400 || true)
  [ -n "$before" ] || fail "reboot: no journal of the boot before"
  say "# journalctl -b <the boot before> (its end: the gateway's and systemd's lines)"
  grep -E 'MachineActions|notification' <<<"$before" || true
  { grep -E 'Stopped kavex-gw|Stopped systemd-logind|Unmounted|Reached target' <<<"$before" || true; } | tail -n 12
  grep -q 'Machine reboot through the service manager: systemctl reboot' <<<"$before" ||
    fail "reboot: the gateway did not ask the service manager"
  grep -q 'the kernel is asked directly' <<<"$before" && fail "reboot: the service manager refused; the kernel was asked"
  grep -q 'reception only permitted for main PID' <<<"$before" && fail "reboot: a child of the gateway spoke on its notification socket"
  grep -qE 'Reached target .*(reboot\.target|System Reboot)' <<<"$before" || fail "reboot: the boot's journal shows no shutdown"
  grep -qE 'Stopped (kavex-gw|kavex-gw telecontrol gateway)' <<<"$before" ||
    grep -q 'kavex-gw.service: Deactivated successfully' <<<"$before" || fail "reboot: the gateway's unit was not stopped"
  [ "$(grep -cE 'Stopped |Deactivated successfully' <<<"$before")" -ge 3 ] || fail "reboot: no other unit was stopped"
  # In order: the gateway's unit stops before the file systems go.
  local stopped unmounted
  stopped=$(grep -n 'Stopped kavex-gw.service' <<<"$before" | sed -n '1s/:.*//p' || true)
  unmounted=$(grep -n 'Reached target umount.target' <<<"$before" | sed -n '1s/:.*//p' || true)
  [ -n "$stopped" ] && [ -n "$unmounted" ] && [ "$stopped" -lt "$unmounted" ] ||
    fail "reboot: the gateway's stop and the unmounting are not there in order"
  [ "${#FAILED[@]}" != "$failed" ] || say "rebooted through systemd: its units stopped in order, the file systems unmounted"
  printf '%s\n' "$plant_good" | write_file /etc/kavex-gw/plant.toml
  run systemctl restart kavex-gw.service
}

container_check() {
  local deb=$1
  container_boot "$deb"

  # No timer of the host's runs in the container: its jobs (apt's daily
  # run among them) would take dpkg's lock from the checks below.
  local timers
  timers=$(c systemctl list-timers --no-legend --plain 2>/dev/null | grep -Ev 'systemd-' | grep -E '\.timer' || true)
  [ -z "$timers" ] || fail "timers of the host's are active in the container: $timers"

  say "== install"
  run dpkg -i "/mnt/kavex-check/$(basename "$deb")" || die "dpkg -i failed"
  await 90 systemctl is-active kavex-gw.service || { c systemctl status kavex-gw.service --no-pager || true; die "the unit is not active after the installation"; }
  run systemctl is-active kavex-gw.service
  say "status: $(prop StatusText)"
  [ -n "$(prop StatusText)" ] || fail "no STATUS= from the gateway"
  local pid
  pid=$(prop MainPID)
  run grep -E '^(Uid|Cap(Inh|Prm|Eff|Bnd|Amb)):' "/proc/$pid/status"

  say "== listening sockets"
  run ss -ltnpH
  local exposed
  exposed=$(c ss -ltnH | awk '{print $4}' | grep -Ev '^(127\.[0-9.]+|\[::1\]|\[::ffff:127\.[0-9.]+\]):[0-9]+$' || true)
  [ -z "$exposed" ] || fail "listening beyond loopback: $exposed"
  say "loopback only"

  say "== a local user without privilege: reset 100 and 102, clock synchronisation"
  local restarts addresses clock_before cur
  restarts=$(prop NRestarts)
  addresses=$(c ip -o addr show)
  clock_before=$(c date +%s)
  cur=$(cursor)
  local answers
  say "# setpriv --reuid=nobody --regid=nogroup --clear-groups -- python3 iec104-local-client.py 127.0.0.1 2404"
  answers=$(c setpriv --reuid=nobody --regid=nogroup --clear-groups -- \
    python3 /mnt/kavex-check/iec104-local-client.py 127.0.0.1 2404 2>&1 || true)
  say "$answers"
  [ "$(grep -c '^C_RP_NA_1 .*: negative confirmation' <<<"$answers")" = 2 ] || fail "a reset was not confirmed negatively"
  # The packaged plant's station is no time source: it may confirm a clock
  # synchronisation and leave the clock alone, or refuse it.
  grep -q '^C_CS_NA_1 .*: \(negative\|positive\) confirmation' <<<"$answers" || fail "the clock synchronisation was not confirmed"
  local clock_after
  clock_after=$(c date +%s)
  [ $((clock_after - clock_before)) -ge 0 ] && [ $((clock_after - clock_before)) -lt 600 ] ||
    fail "the clock moved by $((clock_after - clock_before)) s"
  # What a granted reset or address change would have done by now has had
  # the client's waits for its confirmations to happen.
  [ "$(c systemctl is-active kavex-gw.service)" = active ] || fail "the gateway is not active after the commands"
  [ "$(prop MainPID)" = "$pid" ] || fail "the gateway was restarted by the commands"
  [ "$(prop NRestarts)" = "$restarts" ] || fail "the gateway was restarted by the commands"
  [ "$(c ip -o addr show)" = "$addresses" ] || fail "the container's addresses changed: $(c ip -o addr show)"
  [ "$(c systemctl is-system-running)" != stopping ] || fail "the container is shutting down"
  say "# journalctl -u kavex-gw -p warning (since the commands)"
  journal_lines "$cur" warning 'machine-actions' || fail "no warning names the grant the commands lacked"
  say "nothing done: same process, same addresses, the clock as it was, no reboot"

  say "== the event journal: kill -9 and a reinstall keep the events"
  # The packaged plant's generator stores a change every 2 s, each appended
  # to the journal in the state directory before any centre could get it.
  # systemd restarts the gateway killed with SIGKILL, and the package's
  # reinstall restarts it too; each start reads every event back, from the
  # first, with nothing damaged (a kill tears no record).
  # The journal is in the state folder the option file names (var.kavex.path).
  local jdir jbefore jafter jline
  jdir="$(c sed -n 's/^var\.kavex\.path *= *//p' /etc/kavex-gw/kavex-gw.conf)/journal"
  [ "$jdir" != /journal ] || fail "the option file names no state folder (var.kavex.path)"
  journal_bytes() { c sh -c "cat $jdir/seg-*.kvj 2>/dev/null | wc -c"; }
  await 90 sh -c "[ \$(cat $jdir/seg-*.kvj 2>/dev/null | wc -c) -gt 1000 ]" || fail "no events in the journal"
  run ls -l "$jdir"
  jbefore=$(journal_bytes)
  restarts=$(prop NRestarts)
  cur=$(cursor)
  # The gateway's own process, as kill -9 of it: a container's systemd once
  # refused the signal to the unit's whole group with EIO.
  run systemctl kill --kill-who=main -s KILL kavex-gw.service
  await_restart "$restarts" 90 || fail "not restarted (READY) after SIGKILL"
  say "# journalctl -u kavex-gw (since the kill)"
  jline=$(journal_lines "$cur" info 'Event journal: [0-9]+ event\(s\) read back, sequences 1 to ') ||
    fail "the restarted gateway did not read the events back from the first"
  say "$jline"
  jafter=$(journal_bytes)
  [ "$jafter" -ge "$jbefore" ] || fail "the journal lost bytes across the kill: $jbefore, then $jafter"
  grep -q 'damaged' <<<"$(unit_journal "$cur" 3)" && fail "the kill left a damaged journal"
  pid=$(prop MainPID)
  jbefore=$(journal_bytes)
  cur=$(cursor)
  run dpkg -i "/mnt/kavex-check/$(basename "$deb")" || fail "the reinstall failed"
  await 90 sh -c "[ \"\$(systemctl show -P MainPID kavex-gw.service)\" != $pid ] && systemctl is-active -q kavex-gw.service" ||
    fail "not started again (READY) after the reinstall"
  jline=$(journal_lines "$cur" info 'Event journal: [0-9]+ event\(s\) read back, sequences 1 to ') ||
    fail "the reinstalled gateway did not read the events back from the first"
  say "$jline"
  jafter=$(journal_bytes)
  [ "$jafter" -ge "$jbefore" ] || fail "the journal lost bytes across the reinstall: $jbefore, then $jafter"
  say "the journal's events kept across the kill and the reinstall"

  say "== a centre's unconfirmed events: an orderly stop, then a power cut"
  centre_across stop
  centre_across power

  full_disk "$jdir"

  say "== a plant that grants network: its settings change the container's network"
  local plant_good
  plant_good=$(cat "$ROOT/etc/kavex-gw/plant.toml")
  # The interface the plant's [general] settings address, eth0, made in
  # the container's private network: a dummy one, or a pair of virtual
  # Ethernet ends where the kernel has no dummy device.
  if c ip link add eth0 type dummy 2>/dev/null; then
    say "# ip link add eth0 type dummy"
  else
    run ip link add eth0 type veth peer name eth0-peer || fail "no eth0 of its own in the container"
  fi
  run ip -br addr show dev eth0
  sed -e '/^configuration-version = /d' -e '/^machine-actions = /d' \
    -e '/^\[general\]$/a machine-actions = ["network"]\nip-address = "10.99.0.2/24"\ndefault-gateway = "10.99.0.1"' \
    <<<"$plant_good" | write_file /etc/kavex-gw/plant.toml
  say "# /etc/kavex-gw/plant.toml, [general]:"
  sed -n '/^\[general\]$/,/^$/p' "$ROOT/etc/kavex-gw/plant.toml"
  say "# kavex-setup check /etc/kavex-gw/plant.toml (its machine actions)"
  { c kavex-setup check /etc/kavex-gw/plant.toml 2>&1 || true; } | sed -n '/[Mm]achine/,/^$/p'
  run systemctl restart kavex-gw.service || fail "the restart with the network plant failed"
  await 90 sh -c 'case "$(ip -4 -o addr show dev eth0)" in *"inet 10.99.0.2/24"*) ;; *) exit 1 ;; esac' || {
    c journalctl -u kavex-gw.service -q -o cat -n 12 >&2 || true
    fail "the granted address was not set on eth0"
  }
  run ip -4 -br addr show dev eth0
  run ip route show default
  printf '%s\n' "$plant_good" | write_file /etc/kavex-gw/plant.toml
  run systemctl restart kavex-gw.service

  web_blocks "$plant_good"
  granted_reboot "$plant_good"

  say "== a plant that does not build"
  cur=$(cursor)
  pid=$(prop MainPID)
  sed 's/^tcp-port = 2404$/tcp-port = "two"/' <<<"$plant_good" | write_file /etc/kavex-gw/plant.toml
  run systemctl restart kavex-gw.service || fail "a bad plant stopped the start"
  [ "$(c systemctl is-active kavex-gw.service)" = active ] || fail "not active with the last good setup"
  say "# journalctl -u kavex-gw -p warning (since the restart)"
  journal_lines "$cur" warning 'plant\.toml:[0-9]+:[0-9]+: ' ||
    fail "the fault with its file, line and column is not at warning or above"
  run journalctl -u kavex-gw.service -p warning -n 2 --no-pager
  printf '%s\n' "$plant_good" | write_file /etc/kavex-gw/plant.toml
  run systemctl restart kavex-gw.service

  say "== an option the gateway cannot use: exit 78, not restarted, the reason as an error"
  cur=$(cursor)
  local user_conf
  user_conf=$(cat "$ROOT/etc/kavex-gw/kavex-gw.user.conf")
  printf '%s\nthread.count = 0\n' "$user_conf" | write_file /etc/kavex-gw/kavex-gw.user.conf
  run systemctl restart kavex-gw.service && fail "a start with an unusable option succeeded"
  await 90 systemctl is-failed -q kavex-gw.service || fail "not failed after exit 78"
  say "$(c systemctl is-failed kavex-gw.service): $(prop Result), exit status $(prop ExecMainStatus)"
  [ "$(prop ExecMainStatus)" = 78 ] || fail "exit status $(prop ExecMainStatus), not 78"
  say "# journalctl -u kavex-gw -p err (since the restart)"
  journal_lines "$cur" err "option 'thread.count' is invalid" || fail "the reason for exit 78 is not at error priority"
  printf '%s\n' "$user_conf" | write_file /etc/kavex-gw/kavex-gw.user.conf
  run systemctl restart kavex-gw.service || fail "no start with the option file mended"

  say "== watchdog (a drop-in: WatchdogSec=4s, and no core files)"
  write_file /etc/systemd/system/kavex-gw.service.d/check-watchdog.conf <<'EOF'
[Service]
WatchdogSec=4s
LimitCORE=0
EOF
  c systemctl daemon-reload
  run systemctl restart kavex-gw.service
  restarts=$(prop NRestarts)
  pid=$(prop MainPID)
  cur=$(cursor)
  run kill -STOP "$pid"
  await_restart "$restarts" 90 || { fail "no watchdog restart after SIGSTOP"; c kill -CONT "$pid" || true; }
  say "restarted: NRestarts $restarts -> $(prop NRestarts), main process $pid -> $(prop MainPID)"
  journal_lines "$cur" info 'Watchdog timeout' || fail "the journal shows no watchdog timeout"

  write_file /etc/systemd/system/kavex-gw.service.d/check-hold.conf <<'EOF'
[Service]
Environment=KAVEX_TEST_HOLD_LOOP=socket-manager:3000
EOF
  c systemctl daemon-reload
  run systemctl restart kavex-gw.service
  restarts=$(prop NRestarts)
  cur=$(cursor)
  say "(the socket manager is held 3 s after the start)"
  await_restart "$restarts" 90 || fail "no watchdog restart with the socket manager held"
  say "restarted: NRestarts $restarts -> $(prop NRestarts)"
  journal_lines "$cur" err 'loop socket-manager has not turned' ||
    fail "the journal does not name the held loop at error priority"
  rm -f "$ROOT/etc/systemd/system/kavex-gw.service.d/check-hold.conf"
  c systemctl daemon-reload

  say "== six operator restarts in a row"
  local i
  for i in 1 2 3 4 5 6; do
    c systemctl restart kavex-gw.service || fail "restart $i was refused"
    [ "$(c systemctl is-active kavex-gw.service)" = active ] || fail "not active after restart $i"
    say "restart $i: active, main process $(prop MainPID)"
  done

  say "== a crash loop (a drop-in: RestartSec=500ms; SIGSEGV at each start)"
  write_file /etc/systemd/system/kavex-gw.service.d/check-crash.conf <<'EOF'
[Service]
RestartSec=500ms
EOF
  c systemctl daemon-reload
  run systemctl restart kavex-gw.service
  cur=$(cursor)
  local crashes=0
  while [ "$(c systemctl is-failed kavex-gw.service)" != failed ]; do
    await 90 sh -c 'systemctl is-active -q kavex-gw.service || systemctl is-failed -q kavex-gw.service' ||
      { fail "neither restarted nor failed"; break; }
    [ "$(c systemctl is-active kavex-gw.service)" = active ] || continue
    crashes=$((crashes + 1))
    # crash-limit gives up at the fifth failure: a sixth start is a fault.
    [ "$crashes" -le 5 ] || { fail "the crash loop was not given up at the fifth crash"; break; }
    c kill -SEGV "$(prop MainPID)"
    await 90 sh -c '! systemctl is-active -q kavex-gw.service' || true
  done
  # Given up means no further restart: three of the drop-in's restart
  # delays later it is still failed.
  sleep 1.5
  say "given up after $crashes crashes: $(c systemctl is-failed kavex-gw.service) ($(prop Result))"
  [ "$crashes" -eq 5 ] || fail "the crash loop was given up after $crashes crashes, not at the fifth"
  [ "$(c systemctl is-failed kavex-gw.service)" = failed ] || fail "restarted after the crash loop was given up"
  journal_lines "$cur" err 'not restarted until' ||
    fail "the journal does not say the crash loop was given up"
  rm -f "$ROOT/etc/systemd/system/kavex-gw.service.d/check-crash.conf"
  c systemctl daemon-reload
  run systemctl restart kavex-gw.service || fail "the operator's start after the crash loop was refused"
  run systemctl is-active kavex-gw.service
  rm -f "$ROOT/etc/systemd/system/kavex-gw.service.d/check-watchdog.conf"
  c systemctl daemon-reload

  say "== systemd-analyze security kavex-gw"
  local security exposure
  security=$(c systemd-analyze security kavex-gw.service --no-pager 2>&1)
  say "$security"
  exposure=$(sed -n 's/.*Overall exposure level for kavex-gw.service: \([0-9.]*\).*/\1/p' <<<"$security")
  [ -n "$exposure" ] || fail "no exposure level"
  awk -v e="$exposure" -v m="$CHECK_EXPOSURE_MAX" 'BEGIN { exit !(e <= m) }' ||
    fail "exposure $exposure is above $CHECK_EXPOSURE_MAX"

  say "== purge"
  # A file of the operator's own: the purge keeps it and names it, and
  # removes everything of the package's around it.
  printf 'secret\n' | write_file /etc/kavex-gw/web-password
  run apt-get -y -q purge kavex-gw 2>&1 | grep -Ev '^(Reading|Building|\(Reading)' || true
  [ "$(ls -A "$ROOT/etc/kavex-gw" 2>/dev/null)" = web-password ] ||
    fail "purge did not keep the operator's web password file alone: $(ls -A "$ROOT/etc/kavex-gw" 2>&1 | tr '\n' ' ')"
  rm -rf "$ROOT/etc/kavex-gw"
  local left=""
  local path
  for path in /var/lib/kavex-gw /var/log/kavex-gw /etc/kavex-gw /usr/bin/kavex-gw /usr/bin/kavex-setup \
    /lib/systemd/system/kavex-gw.service /usr/lib/systemd/system/kavex-gw.service /usr/libexec/kavex-gw \
    /usr/share/kavex-gw /run/kavex-gw.failures /etc/systemd/system/kavex-gw.service.d \
    /usr/share/polkit-1/rules.d/60-kavex-gw.rules; do
    [ ! -e "$ROOT$path" ] || left="$left $path"
  done
  [ -z "$left" ] || fail "purge left:$left"
  [ "$(c systemctl show -P LoadState kavex-gw.service)" = not-found ] || fail "the unit is still known after the purge"
  say "nothing left"

  say "== power-off"
  c systemctl poweroff --no-block >/dev/null 2>&1 || true
  local deadline2=$((SECONDS + 60))
  while kill -0 "$NSPAWN" 2>/dev/null && [ "$SECONDS" -lt "$deadline2" ]; do sleep 0.2; done
  kill -0 "$NSPAWN" 2>/dev/null && fail "the container did not power off"
  say "container $NAME powered off"
  if [ "${#FAILED[@]}" -gt 0 ]; then
    say "package-check: container: ${#FAILED[@]} checks failed:" >&2
    printf '  %s\n' "${FAILED[@]}" >&2
    exit 1
  fi
  say "every container check passed"
}
