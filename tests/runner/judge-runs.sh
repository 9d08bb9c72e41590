#!/usr/bin/env bash
# Holds the test runner's rule on reruns (scripts/test, run_suites): a suite
# whose failure is a broken invariant fails the run although it passes when
# run again alone; only a failed check that is no invariant (a timing bound)
# is run again, and the log names it.
#
# Each case is a small ctest tree of stand-in suites that fail on their
# first run only, the way a loss shows under load and not alone; the runner
# judges the tree exactly as CI judges its own.
#
#   tests/runner/judge-runs.sh SOURCE_DIR
set -u
root=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# A stand-in suite: its first run prints what it is given and ends as told
# (exit 1, or a signal); every later run passes. Each run is counted.
plant() { # name, first run's line, first run's end ("exit" or a signal name)
  cat > "$work/$1.sh" <<SCRIPT
#!/usr/bin/env bash
runs=\$(( \$(cat "$work/$1.runs" 2>/dev/null || echo 0) + 1 ))
echo "\$runs" > "$work/$1.runs"
if [ "\$runs" = 1 ]; then
  echo '$2'
  if [ '$3' = exit ]; then exit 1; else kill -s '$3' \$\$; fi
fi
echo "passed"
SCRIPT
}

# Runs the runner over a tree of the named stand-ins; prints its output.
judge() { # case name, stand-in names...
  local name=$1 tree="$work/$1"
  shift
  mkdir -p "$tree"
  : > "$tree/CTestTestfile.cmake"
  for s in "$@"; do
    rm -f "$work/$s.runs"
    printf 'add_test([=[demo:%s]=] "/bin/bash" "%s/%s.sh")\nset_tests_properties([=[demo:%s]=] PROPERTIES TIMEOUT 60)\n' \
      "$s" "$work" "$s" "$s" >> "$tree/CTestTestfile.cmake"
  done
  (cd "$root" && bash scripts/test --suites "$tree" > "$work/$name.out" 2>&1)
  echo $? > "$work/$name.status"
}

expect() { # case name, what, a command that holds when the case is right
  local name=$1 what=$2
  shift 2
  if ! "$@"; then
    echo "FAILED: $name: $what"
    sed 's/^/    | /' "$work/$name.out"
    failures=$((failures + 1))
  fi
}
status() { cat "$work/$1.status"; }
named() { # case name, heading, suite: the suite is listed under the heading
  awk -v h="$2" -v s="$3" 'index($0, h) == 1 { under = 1; next } /^== / { under = 0 } under && (index($0, s " (") == 1 || $0 == s) { found = 1 } END { exit !found }' "$work/$1.out"
}
runs() { cat "$work/$1.runs" 2>/dev/null || echo 0; }

plant Lost 'INVARIANT BROKEN: 14 value(s) lost on SIGKILL' exit
plant Slow 'detection took 1900 ms, bound 1500 ms' exit
plant Crashed 'reading the journal' SEGV

# A loss beside a timing failure: the run fails on the loss, which is not
# run again; the timing failure alone is retried and named.
judge loss Lost Slow
expect loss "a planted loss that passes alone must fail the run" test "$(status loss)" != 0
expect loss "the loss is named under BROKEN INVARIANT" named loss "== BROKEN INVARIANT" demo:Lost
expect loss "a broken invariant is not run again (ran $(runs Lost) times)" test "$(runs Lost)" = 1
expect loss "the timing failure is retried and named" named loss "== RETRIED (timing)" demo:Slow

# A timing failure alone: retried, named, and the run passes.
judge timing Slow
expect timing "a timing failure that passes alone lets the run pass" test "$(status timing)" = 0
expect timing "the retried suite is named" named timing "== RETRIED (timing)" demo:Slow

# A crash is a broken invariant too, whatever its output says.
judge crash Crashed
expect crash "a suite ended by a signal fails the run" test "$(status crash)" != 0
expect crash "a crash is not run again (ran $(runs Crashed) times)" test "$(runs Crashed)" = 1

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "the runner fails a run on a planted loss and retries only a timing failure"
