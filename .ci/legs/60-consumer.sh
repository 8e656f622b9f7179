#!/usr/bin/env bash
# Consumer leg: installs the library into a temporary prefix and builds and
# runs three user projects against it (find_package, pkg-config,
# add_subdirectory); see tests/consumer/run.sh. Work files stay in
# build/consumer for inspection.
set -euo pipefail
cd "$(dirname "$0")/../.."
declare -F apt_install > /dev/null || apt_install() { apt-get install -y -qq --no-install-recommends "$@"; }
apt_install pkg-config
rm -rf build/consumer
tests/consumer/run.sh build/consumer
