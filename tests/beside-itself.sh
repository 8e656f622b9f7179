#!/usr/bin/env bash
# The suite beside itself: two full suites at once, from two build folders
# of this tree (build/default and build/beside), ROUNDS times in a row
# (default 10). Prints each round and how many had both suites green; exits
# 1 unless all had. Logs in build/beside-logs/.
set -uo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-10}
cmake --preset default > /dev/null && cmake --build --preset default > /dev/null || exit 2
cmake -S . -B build/beside -G Ninja -DCMAKE_BUILD_TYPE=Release -DOXAPLW_WARNINGS_AS_ERRORS=ON \
  > /dev/null && cmake --build build/beside > /dev/null || exit 2
logs=build/beside-logs
mkdir -p "$logs"
green=0
for ((round = 1; round <= rounds; ++round)); do
  ctest --preset default > "$logs/a-$round.log" 2>&1 &
  a=$!
  ctest --test-dir build/beside -j4 --output-on-failure --no-tests=error > "$logs/b-$round.log" 2>&1 &
  b=$!
  wait $a; ra=$?
  wait $b; rb=$?
  failed=$(grep -h -E '^\s+[0-9]+ - .*\((Failed|Timeout|SEGFAULT|Exception)' "$logs/a-$round.log" \
    "$logs/b-$round.log" | tr -s ' ' | tr '\n' ';')
  echo "round $round: $( ((ra == 0 && rb == 0)) && echo green || echo "failed: $failed")"
  ((ra == 0 && rb == 0)) && green=$((green + 1))
done
echo "beside itself: $green of $rounds rounds with both suites green"
((green == rounds))
