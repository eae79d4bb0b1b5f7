# Sourced by the tests under Wine: the loader, server and prefix for the
# programs of one Windows build, whichever its architecture.
#   wine_env BUILD_DIR PROGRAM   sets ARCH (i686 or x86_64, read from
#     PROGRAM's PE header), WINE, WINESERVER and WINEPREFIX (default
#     build/wine-prefix-ARCH, made on first use), starts one server for
#     every run and makes sure the prefix exists.
#   wine_stop                    ends that server.
#   wine_test_begin [COMMAND...] what each test under Wine starts with: a
#     scratch folder $work, removed at exit with the server ended (COMMAND
#     first: what the test may leave running), and pass and fail counts.
#   check NAME EXPECTED ACTUAL   counts one check, and says so when it fails.
#   winpath PATH                 the Windows name of a Unix path (drive Z:).
#   wine_test_end                prints "N passed, N failed"; fails on any
#     failure, so that it ends a test with the test's status.
# The 32-bit loader cannot start on a kernel without IA-32 emulation; the
# x86_64 twin runs there.

pe_arch() {  # file: i686 or x86_64
  local pe machine
  pe=$(od -An -tu4 -j60 -N4 "$1" | tr -d ' ')
  machine=$(od -An -tx2 -j$((pe + 4)) -N2 "$1" | tr -d ' ')
  case "$machine" in
    014c) echo i686 ;;
    8664) echo x86_64 ;;
    *) echo "unknown" ;;
  esac
}

wine_env() {  # build_dir program
  ARCH=$(pe_arch "$1/$2")
  case "$ARCH" in
    i686) WINE=/usr/lib/wine/wine WINEARCH=win32 ;;
    x86_64) WINE=/usr/lib/wine/wine64 WINEARCH=win64 ;;
    *) echo "wine_env: $1/$2 is not an i686 or x86_64 Windows program" >&2; return 1 ;;
  esac
  export WINEARCH
  [ -x "$WINE" ] || { echo "wine_env: $WINE not found" >&2; return 1; }
  # The 64-bit server serves prefixes of either architecture.
  WINESERVER=/usr/lib/wine/wineserver64
  [ -x "$WINESERVER" ] || WINESERVER=/usr/lib/wine/wineserver32
  local root
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  export WINEDEBUG=-all
  # Wine takes the charset of file names and arguments from the locale.
  export LC_ALL=C.UTF-8
  export WINEPREFIX=${WINEPREFIX:-$root/build/wine-prefix-$ARCH}
  mkdir -p "$WINEPREFIX"
  # One server for every run (and the prefix made once, here), instead of
  # one started and stopped per program.
  "$WINESERVER" -p
  "$WINE" wineboot.exe >/dev/null 2>&1
}

wine_stop() {
  "$WINESERVER" -k 2>/dev/null
}

wine_test_begin() {  # [command run first at exit]
  work=$(mktemp -d)
  wine_at_exit=("$@")
  trap wine_test_cleanup EXIT
  passed=0
  failed=0
}

wine_test_cleanup() {
  [ ${#wine_at_exit[@]} -eq 0 ] || "${wine_at_exit[@]}"
  wine_stop
  rm -rf "$work"
}

check() {  # name expected actual
  if [ "$2" = "$3" ]; then passed=$((passed + 1)); else failed=$((failed + 1)); echo "FAIL $1: expected $2, got $3"; fi
}

winpath() { echo "Z:$1" | tr / '\\'; }

wine_test_end() {
  echo "$passed passed, $failed failed"
  [ "$failed" = 0 ]
}
