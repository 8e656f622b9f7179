#!/usr/bin/env bash
# The fuzz targets (preset fuzz, clang 14 with libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer): replay the committed seed corpus, then fuzz each
# target for FUZZ_SECONDS (default 60) on a scratch copy of its corpus. Any
# finding fails the leg; its input is kept in build/fuzz/findings/.
set -euo pipefail
cd "$(dirname "$0")/../.."
# Run alone (without .ci/run), it installs what is missing with apt-get.
declare -F apt_install > /dev/null || apt_install() { apt-get install -y -qq --no-install-recommends "$@"; }
apt_install clang-14 libclang-rt-14-dev
seconds=${FUZZ_SECONDS:-60}

cmake --preset fuzz
cmake --build --preset fuzz
ctest --preset fuzz

root=$PWD
findings=$root/build/fuzz/findings
mkdir -p "$findings"
for fuzzer in "$root"/build/fuzz/tests/fuzz/oxaplw_fuzz_*; do
  [[ -x $fuzzer && -f $fuzzer ]] || continue
  name=$(basename "$fuzzer")
  scratch=$(mktemp -d)
  cp "$root/tests/fuzz/corpus/$name/"* "$scratch/"
  echo "::: fuzzing $name for $seconds s"
  "$fuzzer" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$findings/" \
    "$scratch" > "$findings/$name.log" 2>&1 || { tail -50 "$findings/$name.log"; exit 1; }
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$findings/$name.log")
  echo "::: $name: $runs executions, no findings"
  rm -rf "$scratch"
done
