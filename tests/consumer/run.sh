#!/usr/bin/env bash
# The consumer tests: the library as its users take it.
#   1. build with tests, benchmarks and examples off and install into a
#      temporary prefix, then move the prefix (an install must be relocatable);
#   2. find-package/: a CMake project with find_package(oxaplw 3.20 CONFIG);
#   3. pkg-config/: a plain compiler command with the flags of oxaplw.pc;
#   4. add-subdirectory/: a CMake project that builds the source tree itself;
#   5. when the mingw-w64 toolchain and wine are there, 1 and 2 for 32-bit
#      Windows, the program run under wine.
# Each consumer runs and must leave the expected records in trace files on the
# real runtime. Usage: tests/consumer/run.sh [WORK_FOLDER]; needs cmake, ninja,
# a C++ compiler, pkg-config and readelf.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
work=${1:-$(mktemp -d -t oxaplw-consumer.XXXXXX)}
mkdir -p "$work"
work=$(cd "$work" && pwd)
strict="-Wall -Wextra -Wpedantic -Werror"
jobs=${OXAPLW_JOBS:-2}

step() { echo "--- consumer: $*"; }
fail() { echo "FAILED: $*" >&2; exit 1; }

# run_consumer NAME COMMAND...: runs COMMAND with the trace folder
# traces-NAME (empty, relative to the work folder) as its last argument and
# checks that both formatters' records arrived in trace files there.
run_consumer() {
  local name=$1 traces="traces-$1" out
  shift
  rm -rf "${work:?}/$traces" && mkdir -p "$work/$traces"
  out=$(cd "$work" && env -u LD_LIBRARY_PATH "$@" "$traces" | tr -d '\r') ||
    fail "$name: consumer exited with $?"
  echo "$out"
  grep -qx 'file version 3, 20, 0, 0' <<<"$out" || fail "$name: file version text missing"
  grep -qx 'constants 70' <<<"$out" || fail "$name: constants used as objects do not sum to 70"
  local record
  for record in "enter Consumer::submit()" "arg quantity 3" "exit Consumer::submit()" \
                "arg price 19.99" "arg bytes 1099511627776" \
                "exception userlib price missing" "msg order accepted"; do
    grep -rqF -- "$record" "$work/$traces" || fail "$name: no record '$record' in any file under $work/$traces"
  done
  echo "$name: records written to $(find "$work/$traces" -type f | wc -l) file(s) under $work/$traces"
}

# cmake_consumer NAME CMAKE_ARGS...: configures and builds the CMake project
# NAME/ with strict warnings, then runs its consumer.
cmake_consumer() {
  local name=$1
  shift
  cmake -S "$here/$name" -B "$work/$name" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_CXX_FLAGS="$strict" "$@" >/dev/null
  cmake --build "$work/$name" -j "$jobs"
  run_consumer "$name" "$work/$name/consumer"
}

step "build and install with tests, benchmarks and examples off"
cmake -S "$source_dir" -B "$work/library" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DOXAPLW_BUILD_TESTS=OFF -DOXAPLW_BUILD_BENCHMARKS=OFF -DOXAPLW_BUILD_EXAMPLES=OFF \
  -DOXAPLW_WARNINGS_AS_ERRORS=ON -DCMAKE_INSTALL_PREFIX="$work/staging" >/dev/null
cmake --build "$work/library" -j "$jobs"
rm -rf "$work/staging" "$work/prefix"
cmake --install "$work/library" >/dev/null
mv "$work/staging" "$work/prefix"
prefix="$work/prefix"

step "installed files"
for header in "$source_dir"/{oxaplw60,plwrt,oxa60}/include/oxaplw/*.h; do
  [[ -f "$prefix/include/oxaplw/$(basename "$header")" ]] || fail "header $(basename "$header") not installed"
done
pc=$(find "$prefix" -name oxaplw.pc -path '*/pkgconfig/*')
[[ -n "$pc" ]] || fail "oxaplw.pc not installed"
libdir=$(dirname "$(dirname "$pc")")
for library in oxaplw60 plwrt oxa60; do
  file="$libdir/lib$library.so.3.20.0"
  [[ -f "$file" ]] || fail "$file not installed"
  soname=$(readelf -d "$file" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
  [[ "$soname" == "lib$library.so.3" ]] || fail "$file has soname '$soname'"
  [[ -L "$libdir/lib$library.so.3" && -L "$libdir/lib$library.so" ]] || fail "links of lib$library missing"
done
if [[ -n "$(find "$work/library" -name plwrt-tail -type f)" ]]; then
  tail_tool="$prefix/bin/plwrt-tail"
  [[ -x "$tail_tool" ]] || fail "plwrt-tail built but not installed"
  if env -u LD_LIBRARY_PATH ldd "$tail_tool" | grep -q "not found"; then
    fail "plwrt-tail does not find its libraries in the moved prefix"
  fi
  env -u LD_LIBRARY_PATH "$tail_tool" --list >/dev/null || fail "installed plwrt-tail --list exited with $?"
  echo "plwrt-tail installed and runs"
else
  echo "plwrt-tail is not part of this tree; not checked"
fi

step "find_package consumer"
cmake_consumer find-package -DCMAKE_PREFIX_PATH="$prefix"

step "pkg-config consumer"
PKG_CONFIG_PATH="$(dirname "$pc")" CXXFLAGS="$strict" \
  "$here/pkg-config/build.sh" "$work/pkg-config-consumer"
run_consumer pkg-config "$work/pkg-config-consumer"

step "add_subdirectory consumer"
cmake_consumer add-subdirectory -DOXAPLW_SOURCE_DIR="$source_dir"

# The same find_package consumer for 32-bit Windows: cross-built against a
# cross-built install and run under wine, which shows that the installed DLLs
# export and the installed headers import everything a user needs. Runs when
# the cross toolchain and wine are installed; OXAPLW_CONSUMER_WINDOWS=0 skips it.
toolchain="$source_dir/cmake/mingw-w64-i686.cmake"
wine_run="$source_dir/cmake/wine-run.sh"
if [[ "${OXAPLW_CONSUMER_WINDOWS:-1}" != 0 && -f "$toolchain" && -x "$wine_run" ]] &&
   command -v wine >/dev/null && command -v i686-w64-mingw32-g++-posix >/dev/null; then
  step "Windows: cross-built install and find_package consumer under wine"
  cmake -S "$source_dir" -B "$work/library-windows" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DOXAPLW_BUILD_TESTS=OFF -DOXAPLW_BUILD_BENCHMARKS=OFF \
    -DOXAPLW_BUILD_EXAMPLES=OFF -DOXAPLW_INSTALL=ON -DOXAPLW_WARNINGS_AS_ERRORS=ON \
    -DCMAKE_INSTALL_PREFIX="$work/prefix-windows" >/dev/null
  cmake --build "$work/library-windows" -j "$jobs"
  rm -rf "$work/prefix-windows"
  cmake --install "$work/library-windows" >/dev/null
  for library in oxaplw60 plwrt oxa60; do
    [[ -f "$work/prefix-windows/bin/$library.dll" ]] || fail "$library.dll not installed in bin/"
  done
  cmake -S "$here/find-package" -B "$work/find-package-windows" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS="$strict" \
    -Doxaplw_DIR="$work/prefix-windows/lib/cmake/oxaplw" >/dev/null
  cmake --build "$work/find-package-windows" -j "$jobs"
  # A Windows program finds its DLLs beside itself: the library's and the
  # compiler's C++ runtime.
  cp "$work"/prefix-windows/bin/*.dll "$work/find-package-windows/"
  compiler=$(sed -n 's/^set(CMAKE_CXX_COMPILER "\(.*\)")$/\1/p' \
    "$work"/find-package-windows/CMakeFiles/*/CMakeCXXCompiler.cmake)
  for dll in libstdc++-6.dll libgcc_s_dw2-1.dll libwinpthread-1.dll; do
    path=$("$compiler" -print-file-name=$dll)
    if [[ -f "$path" ]]; then cp "$path" "$work/find-package-windows/"; fi
  done
  run_consumer windows "$wine_run" "$work/find-package-windows/consumer.exe"
else
  echo "no mingw-w64 cross toolchain or no wine: Windows consumer not run"
fi

echo "consumer tests passed"
