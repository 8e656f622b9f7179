#!/usr/bin/env bash
# Format leg: fails when a C++ file of the tree differs from what
# clang-format-14 makes of it with the project's .clang-format.
set -euo pipefail
cd "$(dirname "$0")/../.."
declare -F apt_install > /dev/null || apt_install() { apt-get install -y -qq --no-install-recommends "$@"; }
command -v clang-format-14 > /dev/null || apt_install clang-format-14
git ls-files -z '*.cpp' '*.h' '*.inc' | xargs -0 clang-format-14 --dry-run -Werror
echo "format: $(git ls-files '*.cpp' '*.h' '*.inc' | wc -l) files clean"
