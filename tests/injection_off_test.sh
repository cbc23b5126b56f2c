#!/bin/bash
# Runs the end-to-end test programs with nothing placed or injected: the
# fault library fails, holds and marks nothing, and strace injects nothing.
# Every test that relies on a moment it places must then fail, naming the
# moment that never came; one that passes so would pass without its
# moment, and this test fails, naming it.  Each program runs in shards at
# once, as ctest would run its tests.
#   tests/injection_off_test.sh TEST-PROGRAM...
set -u
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export WORDGEN_INJECT_NOTHING=1 WORDGEN_INJECTING_TESTS=$work/injecting
: >"$WORDGEN_INJECTING_TESTS"
shards=4
for program in "$@"; do
  for ((shard = 0; shard < shards; ++shard)); do
    GTEST_TOTAL_SHARDS=$shards GTEST_SHARD_INDEX=$shard "$program" \
      >"$work/$(basename "$program").$shard" 2>&1 &
  done
done
wait
# GoogleTest ends each test's lines with "[       OK ] NAME (N ms)" or
# "[  FAILED  ] NAME, where GetParam() = ... (N ms)".
sed -n 's/^\[       OK \] \([^ ,]*\).*/\1/p' "$work"/*.[0-9] | sort -u >"$work/passed"
sort -u "$WORDGEN_INJECTING_TESTS" >"$work/relying"
relying=$(wc -l <"$work/relying")
passing=$(comm -12 "$work/relying" "$work/passed")
if [ "$relying" -eq 0 ]; then
  echo "injection_off: no test placed a moment" >&2
  exit 1
fi
if [ -n "$passing" ]; then
  echo "injection_off: these tests place moments, and passed with none placed:" >&2
  echo "$passing" >&2
  exit 1
fi
echo "injection_off: each of the $relying tests that place moments failed with none placed"
