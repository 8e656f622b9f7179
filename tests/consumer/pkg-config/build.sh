#!/usr/bin/env bash
# A user's build that takes the installed library through pkg-config alone:
#   PKG_CONFIG_PATH=<prefix>/lib/pkgconfig build.sh OUTPUT
# The program finds the libraries at run time through an RPATH to the
# package's libdir.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
output=$1
libdir=$(pkg-config --variable=libdir oxaplw)
# shellcheck disable=SC2046  # pkg-config's output is a list of words
# constants.cpp is built unoptimized, whatever CXXFLAGS say.
"${CXX:-c++}" -std=c++17 ${CXXFLAGS:-} -O0 -c -o "$output-constants.o" "$here/../constants.cpp" \
  $(pkg-config --cflags oxaplw)
"${CXX:-c++}" -std=c++17 ${CXXFLAGS:-} -o "$output" "$here/../consumer.cpp" "$output-constants.o" \
  $(pkg-config --cflags --libs oxaplw) "-Wl,-rpath,$libdir"
