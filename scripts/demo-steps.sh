# Sourced by scripts/demo and scripts/demo-azure, which set demo_name ("demo" or "demo-azure")
# and build first: the test cloud they start and stop, and Ctrl-C, which ends the demo with 130
# once the step in progress has stopped on it, from any step.

cloud_pid=
# Whether the test cloud is still a running job of this shell: once the shell has reaped it, its
# process id may belong to another process.
cloud_running() {
  [ -n "$cloud_pid" ] && [[ " $(jobs -rp | tr '\n' ' ') " == *" $cloud_pid "* ]]
}
stop_cloud() {
  if cloud_running; then
    kill -TERM "$cloud_pid" 2>/dev/null || true
    wait "$cloud_pid" 2>/dev/null || true
  fi
}

demo_interrupted() {
  echo "$demo_name: interrupted" >&2
  exit 130
}

# Ctrl-C reaches the step in progress, which stops on it (the kelvo commands end with 130, as
# they do on SIGTERM), and the shell runs this trap once the step has ended, whatever its status.
# Everything the demo started is stopped on the way out.
trap stop_cloud EXIT
trap demo_interrupted INT
trap 'exit 143' TERM

# A step that ended with 130 was stopped by Ctrl-C, also when the signal reached that step
# alone: the demo ends there.
end_if_interrupted() {
  (($1 != 130)) || demo_interrupted
}

# step <command> [<argument>...]: one step of the demo, its exit status as its own.
step() {
  local status=0
  "$@" || status=$?
  end_if_interrupted "$status"
  return "$status"
}

# logged_step <log> <command> [<argument>...]: a step whose console goes to <log>, its exit status
# in the caller's step_status. An interrupted one ends the demo before anything is said of it.
logged_step() {
  local log=$1
  shift
  step_status=0
  "$@" >"$log" 2>&1 || step_status=$?
  end_if_interrupted "$step_status"
}

# start_cloud <environment file> <log> [<world file>]: kelvo-testcloud in a session of its own,
# so that Ctrl-C does not stop it under the step in progress (the way out stops it); returns once
# it has written the environment file.
start_cloud() {
  local env_file=$1 log=$2
  shift 2
  setsid "$build/tests/tools/kelvo-testcloud" "$env_file" "$@" >"$log" 2>&1 &
  cloud_pid=$!
  for _ in $(seq 1200); do
    [ -f "$env_file" ] && return 0
    if ! cloud_running; then
      cat "$log" >&2
      echo "$demo_name: the test cloud did not start" >&2
      exit 1
    fi
    sleep 0.1
  done
  echo "$demo_name: the test cloud did not start in time" >&2
  exit 1
}
