#!/usr/bin/env bash
# All the tests: set-up, build, the native unit tests (plain and under
# ASan/UBSan), short runs of the fuzz targets, the static checks of the
# Windows programs as they ship, and the tests under Wine: the engine DLL
# and the installer end to end, against the 64-bit twin always and against
# the 32-bit build where this machine runs 32-bit programs.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/bootstrap.sh
bash scripts/build.sh native sanitize win32 win64

summary=()
status=0
# Runs one stage; its last "N passed, N failed" line (if any) goes into
# the summary. A failing stage does not stop the others.
stage() {  # title command...
  local title=$1; shift
  echo "== $title"
  local log
  log=$(mktemp)
  if "$@" 2>&1 | tee "$log"; then result=ok; else result=FAILED; status=1; fi
  local counts
  counts=$(grep -aE '^[0-9]+ passed, [0-9]+ failed' "$log" | tail -n1 || true)
  if [ -z "$counts" ]; then  # ctest's own line
    counts=$(sed -n 's/^[0-9]*% tests passed, \([0-9]*\) tests\? failed out of \([0-9]*\)$/\2 \1/p' "$log" |
      awk '{print $1 - $2 " passed, " $2 " failed"}' | tail -n1)
  fi
  summary+=("$(printf '%-58s %-7s %s' "$title" "$result" "$counts")")
  rm -f "$log"
}
skipped() {  # title why
  echo "== $1: SKIPPED: $2"
  summary+=("$(printf '%-58s %-7s %s' "$1" skipped "$2")")
}

stage "unit tests (native)" ctest --test-dir build/native --output-on-failure -j "$(nproc)"
stage "unit tests (AddressSanitizer + UndefinedBehaviorSanitizer)" \
  env ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/sanitize -E '_fuzz_smoke$' --output-on-failure -j "$(nproc)"
stage "fuzz smoke runs (every libFuzzer target, under ASan/UBSan)" \
  ctest --test-dir build/sanitize -R '_fuzz_smoke$' --output-on-failure -j "$(nproc)"
awk '/^[0-9]+\/[0-9]+ Testing: /{t=$3} /^stat::number_of_executed_units:/{print "   " t ": " $2 " executions"}' \
  build/sanitize/Testing/Temporary/LastTest.log

# What only the 32-bit build can show, read from the built files on every
# machine; and the twin's own shape.
stage "installer and engine as they ship (i686, static checks)" bash scripts/check-windows-build.sh build/win32
stage "64-bit twin (x86_64, static checks)" bash scripts/check-windows-build.sh build/win64

for arch in x86_64 i686; do
  case $arch in x86_64) dir=build/win64 ;; i686) dir=build/win32 ;; esac
  if [ $arch = i686 ] && ! bash scripts/wine32-usable.sh; then
    why="this machine cannot run 32-bit programs (its kernel has no IA-32 emulation); the same tests ran against the x86_64 twin above"
    skipped "patch engine DLL under Wine ($arch)" "$why"
    skipped "installer end to end under Wine ($arch)" "$why"
    continue
  fi
  stage "patch engine DLL under Wine ($arch)" bash tests/engine/wine_dll_test.sh $dir build/native/olkpack
  stage "installer end to end under Wine ($arch)" \
    python3 tests/e2e/run_e2e.py --build $dir --native-build build/native
done
stage "patch engine on its Win32 file layer under Wine (x86_64)" \
  bash tests/engine/wine64_engine_test.sh build/win64 build/native/olkpack
stage "olkpack.exe under Wine (x86_64), against the Linux olkpack" \
  bash tests/tools/wine64_olkpack_test.sh build/win64 build/native

echo "== summary"
printf '%s\n' "${summary[@]}"
exit $status
