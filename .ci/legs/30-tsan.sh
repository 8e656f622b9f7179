#!/usr/bin/env bash
# The whole test suite under ThreadSanitizer (preset tsan).
set -euo pipefail
cd "$(dirname "$0")/../.."
# ThreadSanitizer of this toolchain cannot map its shadow memory when the
# kernel randomizes mmap addresses with more than 28 bits.
if [[ -w /proc/sys/vm/mmap_rnd_bits ]] && (($(cat /proc/sys/vm/mmap_rnd_bits) > 28)); then
  echo 28 > /proc/sys/vm/mmap_rnd_bits
fi
cmake --workflow --preset tsan
