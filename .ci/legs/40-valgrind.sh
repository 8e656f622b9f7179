#!/usr/bin/env bash
# Every unit-test program of the plain build, once each, under valgrind's
# memcheck. Programs that replace operator new, which valgrind replaces
# itself, are left out: those labelled allocfail, and any other that defines
# it; the benchmark smoke runs (label bench) too. The stress counts are
# divided by 20 to keep the leg short; fair
# scheduling lets threads that wait for each other interleave as they would
# on several cores.
set -euo pipefail
cd "$(dirname "$0")/../.."
# Run alone (without .ci/run), it installs what is missing with apt-get.
declare -F apt_install > /dev/null || apt_install() { apt-get install -y -qq --no-install-recommends "$@"; }
apt_install valgrind jq binutils

build=${VALGRIND_BUILD_DIR:-build/default}
[[ -f $build/CTestTestfile.cmake ]] || { cmake --preset default && cmake --build --preset default; }

# Only the tree's own programs: a check that CTest runs through a tool of the
# machine (cmake -P for the symbol tables) is no test program.
build_abs=$(cd "$build" && pwd)
mapfile -t programs < <(ctest --test-dir "$build" -LE 'allocfail|bench' --show-only=json-v1 |
  jq -r '.tests[].command[0]' | grep -F "$build_abs/" | sort -u)
((${#programs[@]})) || { echo "no test programs found" >&2; exit 1; }

export OXAPLW_STRESS_DIVISOR=20
# Tests whose texts depend on long double precision, which valgrind computes
# at double precision, leave those rows out.
export OXAPLW_UNDER_VALGRIND=1
failed=0
ran=0
for program in "${programs[@]}"; do
  if nm --defined-only "$program" | grep -qE ' T _Zn[wa]m$'; then
    echo "::: skipped (replaces operator new): $program"
    continue
  fi
  echo "::: valgrind $program"
  ran=$((ran + 1))
  # Forked children end by _exit with the runtime's threads and heap in place:
  # their leaks are no leaks, and what they do is checked by their parents.
  if ! valgrind --quiet --error-exitcode=99 --leak-check=full --fair-sched=yes --child-silent-after-fork=yes \
      --suppressions="$PWD/.ci/valgrind.supp" \
      "$program" --gtest_brief=1; then
    echo "::: FAILED under valgrind: $program"
    failed=$((failed + 1))
  fi
done
echo "valgrind: $((ran - failed)) passed, $failed failed"
((failed == 0))
