#!/usr/bin/env bash
# Every unit-test program of the plain build, once each, under valgrind's
# memcheck. The allocation-failure programs (label allocfail) replace
# operator new, which valgrind replaces itself, so they are left out. The
# stress counts are divided by 20 to keep the leg short.
set -euo pipefail
cd "$(dirname "$0")/../.."
apt_install valgrind jq

build=build/default
[[ -f $build/CTestTestfile.cmake ]] || { cmake --preset default && cmake --build --preset default; }

mapfile -t programs < <(ctest --test-dir "$build" -LE allocfail --show-only=json-v1 |
  jq -r '.tests[].command[0]' | sort -u)
((${#programs[@]})) || { echo "no test programs found" >&2; exit 1; }

export OXAPLW_STRESS_DIVISOR=20
failed=0
for program in "${programs[@]}"; do
  echo "::: valgrind $program"
  if ! valgrind --quiet --error-exitcode=99 --leak-check=full --track-fds=no \
      "$program" --gtest_brief=1; then
    echo "::: FAILED under valgrind: $program"
    failed=$((failed + 1))
  fi
done
echo "valgrind: $((${#programs[@]} - failed)) passed, $failed failed"
((failed == 0))
