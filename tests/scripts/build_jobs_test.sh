#!/usr/bin/env bash
# The build helper of scripts/test and the demos: the job count it chooses, what it says when a
# compiler was killed, and the number of test processes scripts/test runs at once. Stand-ins for
# cmake and ctest on PATH record their arguments.
. "$(dirname "$0")/harness.sh" build-jobs

mkdir "$work/bin"
cat >"$work/bin/cmake" <<'FAKE'
#!/usr/bin/env bash
echo "$*" >"$FAKE_CMAKE_ARGS"
if [ -n "${FAKE_CMAKE_KILLED:-}" ]; then
  echo "c++: fatal error: Killed signal terminated program cc1plus" >&2
  exit 1
fi
FAKE
chmod +x "$work/bin/cmake"
export PATH="$work/bin:$PATH" FAKE_CMAKE_ARGS="$work/args"
. "$repo/scripts/build-jobs.sh"

jobs=$(unset KELVO_JOBS; kelvo_jobs)
{ [[ $jobs =~ ^[0-9]+$ ]] && ((jobs >= 1 && jobs <= $(nproc))); } || fail "chosen job count '$jobs'"

KELVO_JOBS=3 kelvo_build "$work/b" --target x >/dev/null 2>&1 || fail "a build that succeeds"
[ "$(cat "$work/args")" = "--build $work/b -j 3 --target x" ] || fail "KELVO_JOBS not passed: $(cat "$work/args")"

for bad in 0 -2 0x10 abc; do
  KELVO_JOBS=$bad kelvo_build "$work/b" 2>"$work/err" && fail "KELVO_JOBS=$bad accepted"
  grep -q "KELVO_JOBS must be a positive whole number" "$work/err" || fail "KELVO_JOBS=$bad: $(cat "$work/err")"
done

# A failed build, in a shell with or without pipefail and under set -e as scripts/test runs it:
# the build's own status and the memory hint, never tee's 0. Under set -e the shell ends there.
for case in "+o pipefail|went on: 1" "-o pipefail|went on: 1" "-euo pipefail|"; do
  shell_options=${case%|*} after=${case#*|}
  FAKE_CMAKE_KILLED=1 KELVO_JOBS=8 bash -c 'set '"$shell_options"'; . "$1"; kelvo_build "$2"; echo "went on: $?" >&2' \
    _ "$repo/scripts/build-jobs.sh" "$work/b" >/dev/null 2>"$work/err"
  status=$?
  if [ -n "$after" ]; then
    grep -q "$after" "$work/err" || fail "set $shell_options: $(cat "$work/err")"
  else
    ((status == 1)) && ! grep -q "went on" "$work/err" || fail "set $shell_options: status $status, $(cat "$work/err")"
  fi
  grep -q "memory ran out with 8 jobs" "$work/err" || fail "set $shell_options: no memory hint: $(cat "$work/err")"
  grep -q "KELVO_JOBS=4" "$work/err" || fail "set $shell_options: no smaller job count: $(cat "$work/err")"
done

# scripts/test in a checkout of its own with a stand-in setup: ctest runs as many test
# processes at once as KELVO_JOBS says, else one per core.
checkout=$work/checkout
mkdir -p "$checkout/scripts"
cp "$repo/scripts/test" "$repo/scripts/build-jobs.sh" "$checkout/scripts/"
printf '#!/bin/sh\n' >"$checkout/scripts/setup"
printf '#!/bin/sh\necho "$*" >"$FAKE_CTEST_ARGS"\n' >"$work/bin/ctest"
chmod +x "$checkout/scripts/setup" "$work/bin/ctest"
for case in "3|3" "|$(nproc)"; do
  given=${case%|*} expected=${case#*|}
  rm -f "$work/ctest-args"
  (
    if [ -n "$given" ]; then export KELVO_JOBS=$given; else unset KELVO_JOBS; fi
    FAKE_CTEST_ARGS="$work/ctest-args" "$checkout/scripts/test"
  ) >"$work/out" 2>&1 || fail "scripts/test with KELVO_JOBS='$given': $(cat "$work/out")"
  [[ " $(cat "$work/ctest-args" 2>/dev/null) " == *" -j $expected "* ]] ||
    fail "scripts/test with KELVO_JOBS='$given': ctest $(cat "$work/ctest-args" 2>/dev/null)"
done

finish
