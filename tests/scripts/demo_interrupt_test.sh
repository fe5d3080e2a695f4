#!/usr/bin/env bash
# Ctrl-C in each step of scripts/demo and of scripts/demo-azure, which it runs last: the step
# stops, the test clouds are stopped by the demo (they do not take the Ctrl-C themselves), the
# script says "<name>: interrupted" (and nothing else of that step) and ends with 130, and no
# later step runs. The scripts run in a
# checkout of stand-ins: commands on PATH and in the build folder that record each start, send
# SIGINT to the demo's process group as a terminal's Ctrl-C does, and end as the real ones do.
. "$(dirname "$0")/harness.sh" demo-interrupt

checkout=$work/checkout build=$work/build bin=$work/bin
mkdir -p "$checkout/scripts" "$checkout/src/cmd" "$checkout/examples/demo/azure" "$build/tests/tools" "$bin"
cp "$repo/scripts/demo" "$repo/scripts/demo-azure" "$repo"/scripts/*.sh "$checkout/scripts/"
commands=(kelvo.discovery kelvo.switch_traffic kelvo.cleanup kelvo.tfhelper kelvo.arm.discovery kelvo.arm.switch_traffic)
for command in "${commands[@]}"; do touch "$checkout/src/cmd/$command.cpp"; done
touch "$checkout/examples/demo/world.yaml" "$checkout/examples/demo/kelvo.yaml" "$checkout/examples/demo/azure/world.yaml"
printf 'controller: "@controller@"\nout: "@out@"\ntenant: "@tenant@"\nclient: "@client@"\n' \
  >"$checkout/examples/demo/azure/kelvo-azure.yaml"

# Every command but the test cloud. STUB_STOP_AT names a start, <name>#<nth>; that one ends as
# STUB_STOP_END says: 130 (the kelvo commands note Ctrl-C and end so), signal (dies of it, as the
# test tools do), 1 (catches it and fails, as a build may) or alone (ends 130 with no Ctrl-C sent:
# the signal reached it alone).
cat >"$work/stub" <<'STUB'
#!/usr/bin/env bash
name=$(basename "$0")
if [ "$name" = cmake ]; then
  case $1 in --build) name=cmake-build ;; --install) name=cmake-install ;; *) name=cmake-configure ;; esac
fi
echo "$name" >>"$STUB_DIR/starts"
if [ "$name#$(grep -cxF "$name" "$STUB_DIR/starts")" = "${STUB_STOP_AT:-}" ]; then
  case $STUB_STOP_END in
    130) trap 'exit 130' INT ;;
    1) trap 'exit 1' INT ;;
    alone) exit 130 ;;
  esac
  kill -INT -- "-$STUB_PGID"
  exit 3  # not reached: the signal has ended it
fi
case $name in
  cmake-install)
    mkdir -p "$4/bin"
    for command in $STUB_COMMANDS; do ln -s "$STUB_SELF" "$4/bin/$command"; done ;;
  kelvo.discovery)
    mkdir -p "$(dirname "$1")/output/111122223333" ;;
  kelvo-world)
    printf '{"demo": {"account_id": "111122223333"}}\n' >"$3"
    touch "$6" ;;
  kelvo.tfhelper)
    case " $* " in *" --force "*) ;; *" --pre_destroy "*) exit 40 ;; esac ;;
esac
exit 0
STUB

# The test cloud: as the real one, it waits for SIGINT, SIGTERM or SIGHUP with them blocked (so
# it hears SIGINT even when started ignoring it), removes its environment file and records the
# signal that stopped it.
cat >"$work/cloud" <<'CLOUD'
#!/usr/bin/env python3
import os, signal, sys
stops = {signal.SIGINT, signal.SIGTERM, signal.SIGHUP}
signal.pthread_sigmask(signal.SIG_BLOCK, stops)
folder = os.environ["STUB_DIR"]
with open(os.path.join(folder, "starts"), "a") as starts:
    starts.write("kelvo-testcloud\n")
with open(os.path.join(folder, "starts")) as starts:
    nth = starts.read().split().count("kelvo-testcloud")
with open(os.path.join(folder, "cloud-pids"), "a") as pids:
    pids.write(f"{os.getpid()}\n")
if os.environ.get("STUB_CLOUD_FAILS"):
    sys.exit("kelvo-testcloud: cannot start")
if os.environ.get("STUB_STOP_AT") == f"kelvo-testcloud#{nth}":
    os.killpg(int(os.environ["STUB_PGID"]), signal.SIGINT)  # while it starts
with open(sys.argv[1], "w") as env:
    env.write("KELVO_CONTROLLER=127.0.0.1:9\nARM_TENANT_ID=t\nARM_CLIENT_ID=c\nARM_SUBSCRIPTION_ID=s\n")
received = signal.sigwait(stops)
os.remove(sys.argv[1])
with open(os.path.join(folder, "clouds"), "a") as clouds:
    clouds.write(f"stopped by {signal.Signals(received).name}\n")
CLOUD

chmod +x "$work/stub" "$work/cloud"
ln -s "$work/stub" "$bin/cmake"
ln -s "$work/stub" "$checkout/scripts/setup"
ln -s "$work/cloud" "$build/tests/tools/kelvo-testcloud"
ln -s "$work/stub" "$build/tests/tools/kelvo-world"
ln -s "$work/stub" "$build/tests/tools/kelvo-apply"

# Every process of a demo run (the demo in its process group, its steps, the clouds in their own
# sessions) carries that run's STUB_DIR in its environment: whatever of them still runs when the
# test ends, also when it is stopped half-way, is killed, so that no stand-in outlives the test.
test_cleanup() {
  local environ pid
  for environ in /proc/[0-9]*/environ; do
    grep -qzF "STUB_DIR=$work/run-" "$environ" 2>/dev/null || continue
    pid=${environ#/proc/}
    kill -KILL "${pid%/environ}" 2>/dev/null || true
  done
}

# demo_run <stop at> <how it ends> [fails]: scripts/demo in a process group of its own with SIGINT
# as a terminal leaves it (not ignored), with a test cloud that fails at its start when asked; its
# status in status, its records in $run.
demo_run() {
  run=$work/run-$((++runs))
  mkdir "$run"
  rm -rf "$build/demo" "$build/demo-azure"
  (
    export PATH="$bin:$PATH" KELVO_BUILD_DIR=$build KELVO_JOBS=1 STUB_DIR=$run STUB_SELF=$work/stub \
      STUB_COMMANDS="${commands[*]}" STUB_STOP_AT=$1 STUB_STOP_END=$2 STUB_CLOUD_FAILS=${3:-}
    mkdir "$run/tmp"
    export TMPDIR=$run/tmp
    touch "$run/starts" "$run/clouds" "$run/cloud-pids"
    python3 -c 'import os, signal, sys
signal.signal(signal.SIGINT, signal.SIG_DFL)
os.setpgid(0, 0)
os.environ["STUB_PGID"] = str(os.getpid())
os.execv("/bin/bash", ["bash", sys.argv[1]])' "$checkout/scripts/demo" >"$run/out" 2>"$run/err"
  )
  status=$?
}

# What a run must leave: every cloud it started stopped by the demo's SIGTERM, none running, and
# nothing in the temporary folder.
check_leftovers() {
  local what=$1 started stopped
  [ -z "$(ls -A "$run/tmp")" ] || fail "$what: left in the temporary folder: $(ls -A "$run/tmp")"
  started=$(grep -cx kelvo-testcloud "$run/starts")
  stopped=$(grep -cx "stopped by SIGTERM" "$run/clouds")
  ((started == stopped)) && ! grep -qv "stopped by SIGTERM" "$run/clouds" ||
    fail "$what: $started clouds started, stopped: $(paste -sd ' ' "$run/clouds")"
  while read -r pid; do
    ! kill -0 "$pid" 2>/dev/null || fail "$what: cloud $pid still runs"
  done <"$run/cloud-pids"
}

runs=0
demo_run "" ""
[ "$status" -eq 0 ] || fail "a whole run: status $status: $(cat "$run/err")"
[ "$(tail -n 1 "$run/out")" = "demo-azure: done" ] || fail "a whole run: $(tail -n 3 "$run/out")"
[ "$(grep -cx kelvo-testcloud "$run/starts")" -eq 2 ] || fail "a whole run: $(paste -sd ' ' "$run/starts")"
check_leftovers "a whole run"
whole=$(cat "$run/starts")

# The Azure part begins with its own setup, the second.
azure_from=$(awk '$0 == "setup" && ++n == 2 { print NR; exit }' <<<"$whole")

# A cloud that ends before it has written its environment file is told apart from one that starts.
demo_run "" "" fails
[ "$status" -eq 1 ] && grep -qx "demo: the test cloud did not start" "$run/err" ||
  fail "a cloud that does not start: status $status: $(tail -n 2 "$run/err")"

# Ctrl-C in every start of the whole run, ending as that command ends on it; then a few steps
# that end with 130 by themselves.
rows=()
declare -A nth=()
while read -r name; do
  nth[$name]=$((${nth[$name]:-0} + 1))
  case $name in
    kelvo.*) end=130 ;;
    cmake-build) end=1 ;;
    *) end=signal ;;
  esac
  rows+=("$name#${nth[$name]} $end")
done <<<"$whole"
rows+=("kelvo-world#1 alone" "kelvo.discovery#1 alone" "kelvo.switch_traffic#2 alone" "kelvo.arm.switch_traffic#3 alone")

for row in "${rows[@]}"; do
  at=${row% *} end=${row#* }
  demo_run "$at" "$end"
  what="Ctrl-C at $at ($end)"
  [ "$status" -eq 130 ] || fail "$what: status $status: $(tail -n 3 "$run/err")"
  position=$(awk -v at="$at" '{ n[$0]++; if ($0 "#" n[$0] == at) { print NR; exit } }' <<<"$whole")
  # In the Azure part, its own line first, then the demo's.
  expected="demo: interrupted"
  ((position < azure_from)) || expected=$'demo-azure: interrupted\ndemo: interrupted'
  [ "$(grep 'interrupted' "$run/err")" = "$expected" ] || fail "$what: said $(tail -n 3 "$run/err")"
  # The interrupted step gets no summary of its own, which would tell its 130 as a failure.
  ! grep -q -- '-> exit status 130' "$run/out" || fail "$what: summed up: $(grep -- '-> exit status 130' "$run/out")"
  [ "$(cat "$run/starts")" = "$(head -n "$position" <<<"$whole")" ] ||
    fail "$what: started after it: $(tail -n +"$position" "$run/starts" | tail -n +2 | paste -sd ' ')"
  check_leftovers "$what"
done

finish "${#rows[@]} stops"
