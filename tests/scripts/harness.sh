# Sourced by the tests of the scripts, with the test's name: the checkout under test ($repo), a
# work folder that goes when the test ends ($work), and failures counted (fail) and reported
# (finish). A test that starts processes which may outlive it redefines test_cleanup to end
# them: it runs on the way out, also when the test is stopped (SIGINT, SIGTERM, SIGHUP), before
# the work folder goes.
set -uo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/$1-XXXXXX")
test_cleanup() { :; }
trap 'test_cleanup; rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
# finish [<what passed>]: the last line and the exit status.
finish() {
  ((failures == 0)) && echo "$test_name: all passed${1:+ ($1)}"
  exit $((failures > 0))
}
test_name=$1
