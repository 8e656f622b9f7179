#!/usr/bin/env bash
# bench/compare as docs/performance.md gives it, in its short form: it must build the
# benchmarks, run every one of them, one end-to-end round of 100,000 records
# a row, and print the tables and the targets. The numbers of so short a run
# mean nothing, so targets not met do not fail it.
set -euo pipefail
cd "$(dirname "$0")/../.."
declare -F apt_install > /dev/null || apt_install() { apt-get install -y -qq --no-install-recommends "$@"; }
# The peers (spdlog, fmt) are optional for the build; the leg installs them so
# that their rows and targets are printed. Quill's rows are there when its
# headers are in the peers folder beside the checkout (bench/CMakeLists.txt).
apt_install python3 libbenchmark-dev libfmt-dev libspdlog-dev
bench/compare --repetitions 1 --min-time 0.01 --rounds 1 --records 100000
