#!/usr/bin/env bash
# Installs everything the build and the tests need, from Debian's packages.
# Idempotent: a second run only checks that everything is there.
set -euo pipefail

SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

packages=(
  build-essential cmake ninja-build pkg-config ccache
  clang libclang-rt-14-dev
  g++-mingw-w64-i686 mingw-w64-tools binutils-mingw-w64-i686
  g++-mingw-w64-x86-64 binutils-mingw-w64-x86-64
  libgtest-dev libgmock-dev libbenchmark-dev
  libzstd-dev liblzma-dev libdivsufsort-dev libxxhash-dev zstd xz-utils dpkg-dev
  bsdiff xdelta3
  osslsigncode openssl libcli11-dev nlohmann-json3-dev
  python3 unicode-data
  wine wine64 xvfb xauth x11-apps imagemagick
)

# 32-bit Wine only where the kernel runs 32-bit programs: some virtual
# machines' kernels have no IA-32 emulation, and there the i386 packages
# (a second architecture's index and some hundred libraries) would only
# cost time; the tests run the 64-bit twin there.
if bash "$(dirname "$0")/runs-32bit-programs.sh"; then
  packages+=(wine32:i386)
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    $SUDO dpkg --add-architecture i386
    need_update=1
  fi
else
  echo "bootstrap: this machine runs no 32-bit program (no IA-32 emulation in its kernel): 32-bit Wine is not installed" >&2
fi

# The Windows libraries are built from Debian's source packages: their
# index comes with the same update.
[ "$(bash "$(dirname "$0")/win32-deps.sh" --source-list)" = new ] && need_update=1

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ] || [ "${need_update:-0}" = 1 ]; then
  echo "bootstrap: installing ${missing[*]:-nothing new}" >&2
  $SUDO apt-get update -qq
  if [ ${#missing[@]} -gt 0 ]; then
    $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  fi
fi

# The codecs that the Windows programs link are cross-built from Debian's
# own source packages by `build.sh win32` and `build.sh win64`
# (scripts/win32-deps.sh), each for the build that needs it.

echo "bootstrap: all set up" >&2
