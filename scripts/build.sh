#!/usr/bin/env bash
# Builds everything from one tree:
#   build/native       host tools (olkpack) and the unit tests
#   build/sanitize     the unit tests again under AddressSanitizer and UBSan,
#                      and the libFuzzer targets (clang)
#   build/win32        olkpatch.exe, patcheng.dll and the programs the tests
#                      under Wine drive them with (i686, as they ship)
#   build/win64        the same from the same sources for x86_64 (the twin
#                      that 64-bit Wine runs), and olkpack.exe
# Usage: scripts/build.sh [BUILD[:TARGET,...]]...   BUILD: native, sanitize,
#        win32 or win64 (default: all four); TARGETs limit a build to those.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
# ccache, when present, keeps compiled objects between clean clones (CI
# builds a fresh clone each time on the same machine).
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  # Paths below the clone count as relative, so a clone in another folder
  # still finds its objects.
  export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1
fi
configure() {  # dir, extra cmake args...
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "${launcher[@]}" "$@" >/dev/null
}

# A build may name its targets: native:olkpack,other (default: all).
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(native sanitize win32 win64)

# The codecs of the Windows builds are cross-built (once) beside the
# builds before them: much of that is configure scripts that keep one core
# busy. (Cold, the main job took 2:58 so against 3:30 one after the other
# and 3:21 with the codecs at a low priority; the test command the same
# within noise.)
arches=()
for t in "${targets[@]}"; do
  case "${t%%:*}" in win32) arches+=(i686) ;; win64) arches+=(x86_64) ;; esac
done
deps_pid=""
if [ ${#arches[@]} -gt 0 ]; then
  (for a in "${arches[@]}"; do bash scripts/win32-deps.sh --arch "$a" || exit 1; done) &
  deps_pid=$!
fi
wait_for_deps() {
  if [ -n "$deps_pid" ]; then
    wait "$deps_pid" || { echo "build.sh: the Windows codecs could not be built" >&2; exit 1; }
    deps_pid=""
  fi
}

for t in "${targets[@]}"; do
  only=()
  if [[ "$t" == *:* ]]; then
    IFS=, read -ra names <<<"${t#*:}"
    only=(--target "${names[@]}")
    t=${t%%:*}
  fi
  case "$t" in
    native)
      # -O2 as RelWithDebInfo has it, without its debug information, which
      # took a third of the compile time (the sanitizer build keeps lines).
      configure build/native -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
        -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG"
      cmake --build build/native -j "$jobs" "${only[@]}" ;;
    sanitize)
      # clang, AddressSanitizer and UBSan: the unit tests again, and the
      # libFuzzer targets (which watch the libraries' own reads too, not
      # only the fuzz targets' files). Assertions on, -O1 as the
      # sanitizers advise, line tables for their reports.
      configure build/sanitize -DCMAKE_BUILD_TYPE=Sanitize -DCMAKE_CXX_FLAGS_SANITIZE="-O1 -gline-tables-only" \
        -DCMAKE_C_FLAGS_SANITIZE="-O1 -gline-tables-only" -DOLK_FUZZ=ON -DOLK_SANITIZE=ON \
        -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
      cmake --build build/sanitize -j "$jobs" "${only[@]}" ;;
    win32)
      wait_for_deps
      configure build/win32 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake -DCMAKE_BUILD_TYPE=MinSizeRel
      cmake --build build/win32 -j "$jobs" "${only[@]}" ;;
    win64)
      wait_for_deps
      # A build made before the toolchain took the POSIX threads compilers
      # starts afresh (CMake keeps the compilers it first found).
      grep -qs 'CMAKE_CXX_COMPILER_AR:.*-posix' build/win64/CMakeCache.txt || rm -rf build/win64
      configure build/win64 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-x86_64.cmake -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG"
      cmake --build build/win64 -j "$jobs" "${only[@]}" ;;
    *) echo "build.sh: unknown build '$t'" >&2; exit 2 ;;
  esac
done
