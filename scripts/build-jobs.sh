# Sourced by scripts/test and the demos: how many compilers (and, in scripts/test, test processes)
# to run at once, and a build that says so when a compiler was killed for want of memory.

# The heaviest test file takes about 1 GiB to compile; keep a little over that free per job.
kelvo_job_mib=1100

# KELVO_JOBS wins; else the smaller of the core count and what the available memory holds.
kelvo_jobs() {
  if [ -n "${KELVO_JOBS:-}" ]; then
    if ! [[ $KELVO_JOBS =~ ^[1-9][0-9]*$ ]]; then
      echo "build: KELVO_JOBS must be a positive whole number, not '$KELVO_JOBS'" >&2
      return 2
    fi
    echo "$KELVO_JOBS"
    return
  fi
  local cores avail_kib by_memory
  cores=$(nproc)
  avail_kib=$(awk '/^MemAvailable:/ {print $2}' /proc/meminfo)
  by_memory=$((avail_kib / (kelvo_job_mib * 1024)))
  ((by_memory >= 1)) || by_memory=1
  echo $((cores < by_memory ? cores : by_memory))
}

# How many test processes scripts/test runs at once: KELVO_JOBS when given, else one per core.
kelvo_test_jobs() {
  if [ -n "${KELVO_JOBS:-}" ]; then
    kelvo_jobs
  else
    nproc
  fi
}

# kelvo_build <build dir> [cmake --build arguments...]
kelvo_build() {
  local build=$1 jobs log log_out log_in status
  shift
  jobs=$(kelvo_jobs) || return
  # The build's output is read back through a descriptor of a file already removed, so that a
  # build stopped by Ctrl-C leaves nothing behind.
  log=$(mktemp "${TMPDIR:-/tmp}/kelvo-build-XXXXXX")
  exec {log_out}>"$log" {log_in}<"$log"
  rm -f "$log"
  # cmake's own status, not tee's, whether or not the caller set pipefail; the && || pair keeps
  # set -e from ending the caller before the hint below.
  cmake --build "$build" -j "$jobs" "$@" 2>&1 | tee "/dev/fd/$log_out" && status=${PIPESTATUS[0]} || status=${PIPESTATUS[0]}
  if ((status != 0)) && grep -q 'Killed signal terminated program' <&"$log_in"; then
    echo "build: a compiler was killed, most likely because memory ran out with $jobs jobs;" \
      "run again with fewer, e.g. KELVO_JOBS=$(((jobs + 1) / 2)) $0" >&2
  fi
  exec {log_out}>&- {log_in}<&-
  return "$status"
}
