#!/usr/bin/env bash
# Checks the C and C++ sources: their formatting against the repository's .clang-format files,
# then clang-tidy (.clang-tidy) over every file the debug build compiles, headers included.
# Any finding fails the run.
#
#   bash scripts/lint.sh            check
#   bash scripts/lint.sh --format   rewrite every source in the repository's format, then check
#
# clang-tidy reads the debug build's compile database; the tree is configured when it has none.
set -euo pipefail
cd "$(dirname "$0")/.."

case "${1:-}" in
  "") ;;
  --format) format=1 ;;
  -h | --help)
    sed -n '2,9p' "$0" | sed 's/^# \{0,1\}//'
    exit 0
    ;;
  *)
    echo "lint.sh: unknown option $1 (see --help)" >&2
    exit 2
    ;;
esac

mapfile -t sources < <(git ls-files '*.c' '*.cc' '*.cpp' '*.h' '*.hpp')
start=$(date +%s)
if [ -n "${format:-}" ]; then
  clang-format -i "${sources[@]}"
fi
if ! clang-format --dry-run --Werror "${sources[@]}"; then
  echo "lint.sh: formatting differs (bash scripts/lint.sh --format rewrites it)" >&2
  exit 1
fi
echo "formatting: ${#sources[@]} files as configured"

# Every run must be able to say which cases did not run and why: tests skip only through
# tests/support/test_run.h (whose site decides the kind), end through run_all_tests(), and are
# registered with tkrtc_add_test (which tells ctest what a skip looks like).
conventions=$(
  git grep -n -e 'GTEST_SKIP' -- tests ':!tests/support/test_run.*' ':!tests/test_run/probe.cpp'
  git grep -n -e 'RUN_ALL_TESTS' -- tests ':!tests/support/test_run.*'
  git grep -n -e 'GTest::gtest_main' -- '*CMakeLists.txt' '*.cmake'
  git grep -n -E '(^|[^_])add_test\(' -- '*CMakeLists.txt' '*.cmake' ':!cmake/TkrtcComponent.cmake'
) || true
if [ -n "$conventions" ]; then
  echo "$conventions" >&2
  echo "lint.sh: tests must skip through TKRTC_SKIP_CANNOT_RUN or TKRTC_SKIP_TOO_BUSY, end with" \
    "tkrtc_test::run_all_tests() and be registered with tkrtc_add_test (tests/support/test_run.h)" >&2
  exit 1
fi
echo "test conventions: every skip declares its kind, every test program reports its skips"

[ -f build/debug/compile_commands.json ] || cmake --preset debug >/dev/null
# run-clang-tidy prints every command it runs; the findings are what matters.
if ! run-clang-tidy -p build/debug -quiet -j "$(nproc)" >build/debug/clang-tidy.log 2>&1; then
  # clang-tidy colours its findings; the colour codes go, the file:line: finding lines stay.
  sed 's/\x1b\[[0-9;]*m//g' build/debug/clang-tidy.log | grep -E "(warning|error):" | sort -u >&2 ||
    tail -40 build/debug/clang-tidy.log >&2
  echo "lint.sh: clang-tidy found the above (full output: build/debug/clang-tidy.log)" >&2
  exit 1
fi
echo "clang-tidy: no finding in $(grep -c '"file"' build/debug/compile_commands.json) files ($(($(date +%s) - start)) s)"
