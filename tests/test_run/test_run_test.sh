#!/usr/bin/env bash
# Runs the probe's cases one selection at a time and checks what a run reports of them: the
# exit status (what ctest counts), the list of skipped cases with kind and reason, and what
# TKRTC_TESTS_MUST_RUN=1 makes of each kind of skip; then the list skipped-cases.py makes of a
# run from ctest's record and the programs' reports.
#   test_run_test.sh <probe program> <skipped-cases.py>
set -uo pipefail
probe="$1" lister="$2"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# expect <status> <filter> <environment (VAR=value ..., or "-")> <text the output must hold>...
# The probe runs with none of the variables the run around this test may have set.
expect() {
  local want="$1" filter="$2" vars="$3"
  shift 3
  local env_args=(-u TKRTC_TESTS_MUST_RUN -u TKRTC_TEST_SKIP_STATUS -u GTEST_OUTPUT)
  [ "$vars" = "-" ] || env_args+=($vars)
  local out status
  out=$(env "${env_args[@]}" "$probe" --gtest_filter="$filter" 2>&1)
  status=$?
  [ "$status" -eq "$want" ] || fail "$filter with $vars: exit status $status, expected $want"$'\n'"$out"
  for text in "$@"; do
    grep -qF -- "$text" <<<"$out" || fail "$filter with $vars: no line holds \"$text\""$'\n'"$out"
  done
}

# Status: 0 when all passed, the skip status ctest was promised when cases were skipped and none
# failed (0 run by hand), 1 whenever a case failed, skips or not.
expect 0 'Probe.Passes' TKRTC_TEST_SKIP_STATUS=77
expect 77 'Probe.Passes:Probe.TooBusy' TKRTC_TEST_SKIP_STATUS=77 \
  "1 case skipped" "Probe.TooBusy: too busy: a thread waited 120 ms for a CPU ..."
expect 0 'Probe.Passes:Probe.TooBusy' - "Probe.TooBusy: too busy: a thread waited 120 ms for a CPU ..."
expect 77 'Probe.CannotRun:Probe.BareSkip' TKRTC_TEST_SKIP_STATUS=77 "2 cases skipped" \
  "Probe.CannotRun: cannot run here: needs root to create a network namespace" \
  "Probe.BareSkip: skipped: skipped without a kind"
expect 1 'Probe.Fails:Probe.TooBusy' TKRTC_TEST_SKIP_STATUS=77 "Probe.TooBusy: too busy"
expect 1 'Probe.FailsThenSkips' TKRTC_TEST_SKIP_STATUS=77 "this case fails first"

# A machine that must run every case: one it cannot run fails and says why, a skip without a
# kind fails the program, and a machine too busy to judge stays a skip.
expect 1 'Probe.CannotRun' "TKRTC_TESTS_MUST_RUN=1 TKRTC_TEST_SKIP_STATUS=77" \
  "this machine cannot run the case: needs root to create a network namespace" "[  FAILED  ] Probe.CannotRun"
expect 1 'Probe.BareSkip' "TKRTC_TESTS_MUST_RUN=1 TKRTC_TEST_SKIP_STATUS=77" \
  "TKRTC_TESTS_MUST_RUN=1: 1 case above could not run on this machine"
expect 77 'Probe.Passes:Probe.TooBusy' "TKRTC_TESTS_MUST_RUN=1 TKRTC_TEST_SKIP_STATUS=77" "Probe.TooBusy: too busy"
expect 77 'Probe.CannotRun' "TKRTC_TESTS_MUST_RUN=0 TKRTC_TEST_SKIP_STATUS=77" "Probe.CannotRun: cannot run here"

# The list of a run: the cases come from each program's own report, which ctest's record of the
# run names; a test that ctest saw skip without a report that names a case is listed too.
mkdir -p "$work/cases"
env -u TKRTC_TESTS_MUST_RUN TKRTC_TEST_SKIP_STATUS=77 GTEST_OUTPUT="xml:$work/cases/probe_test.xml" "$probe" \
  --gtest_filter='Probe.Passes:Probe.CannotRun:Probe.TooBusy' >/dev/null 2>&1
env -u TKRTC_TESTS_MUST_RUN GTEST_OUTPUT="xml:$work/cases/passing_test.xml" "$probe" --gtest_filter='Probe.Passes' \
  >/dev/null 2>&1
# A report from an earlier run of a test that is not in this run's record is not read.
cp "$work/cases/probe_test.xml" "$work/cases/earlier_test.xml"
cat >"$work/ctest.xml" <<'EOF'
<?xml version="1.0" encoding="UTF-8"?>
<testsuite name="t" tests="3" failures="0" disabled="0" skipped="2">
  <testcase name="probe_test" classname="probe_test" status="notrun"><skipped message="SKIP_RETURN_CODE=77"/></testcase>
  <testcase name="passing_test" classname="passing_test" status="run"/>
  <testcase name="script_test" classname="script_test" status="notrun"><skipped message="SKIP_RETURN_CODE=77"/></testcase>
</testsuite>
EOF
list=$(/usr/bin/python3 "$lister" "$work/ctest.xml" "$work/cases")
want="Skipped cases: 3 in 2 tests (not run: a skip is no failure, but nothing of these was checked)
  probe_test Probe.CannotRun
      cannot run here: needs root to create a network namespace
  probe_test Probe.TooBusy
      too busy: a thread waited 120 ms for a CPU ...
  script_test 
      skipped: not run, and its report names no skipped case (see its output)"
[ "$list" = "$want" ] || fail "the run's list:"$'\n'"$list"$'\n'"expected:"$'\n'"$want"
brief=$(/usr/bin/python3 "$lister" "$work/ctest.xml" "$work/cases" --brief)
want="probe_test/Probe.CannotRun (cannot run here) probe_test/Probe.TooBusy (too busy) script_test (skipped)"
[ "$brief" = "$want" ] || fail "the run's brief list: $brief"
sed -i '/notrun/d' "$work/ctest.xml"
rm "$work/cases/probe_test.xml"
list=$(/usr/bin/python3 "$lister" "$work/ctest.xml" "$work/cases")
[ "$list" = "Skipped cases: none" ] || fail "a run without skips: $list"

[ "$failures" -eq 0 ] && echo "every report of a skip as expected"
exit $((failures > 0))
