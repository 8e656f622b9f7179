#!/usr/bin/env bash
# The whole test suite under AddressSanitizer and UndefinedBehaviorSanitizer,
# with leak detection and strict initialization order (preset asan).
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake --workflow --preset asan
