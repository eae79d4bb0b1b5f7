#!/usr/bin/env bash
# Static checks of a Windows build's installer and engine, read from the
# built files (no Wine needed):
#   - olkpatch.exe is a GUI program of the build's architecture (PE32 i386,
#     or PE32+ x86-64 for the twin) that imports nothing but kernel32,
#     user32 and the C runtime at load time: every other system DLL is
#     loaded from the system folder after the DLL search is restricted, so
#     that a DLL planted beside the installer is never loaded; and no C++ or
#     gcc runtime DLL, which a player's machine lacks;
#   - the shipped (i686) stub ends before the 64 KiB boundary where its
#     archive starts: at most 62,976 bytes;
#   - patcheng.dll has the same architecture, imports only system DLLs and
#     exports one name, PatchApply32@12;
#   - patcheng.dll holds no encoder: its link map (patcheng.map) names no
#     library of the engine's building side and no symbol of a compressor
#     (zstd's, liblzma's), of suffix sorting or of our own matchers and
#     writers;
#   - i686 only: the calling convention between the two, read off their
#     disassembly (scripts/check_calling_convention.py).
#   check-windows-build.sh BUILD_DIR        (build/win32 or build/win64)
set -euo pipefail
build=${1:-build/win32}
here=$(dirname "$0")
stub=$build/olkpatch.exe
dll=$build/patcheng.dll
status=0
passed=0
failed=0
fail() { echo "check-windows-build: $*" >&2; status=1; failed=$((failed + 1)); }
ok() { passed=$((passed + 1)); }

dump=$(x86_64-w64-mingw32-objdump -p "$stub")
case "$(sed -n 's/^Magic[[:space:]]*\([0-9a-f]*\).*/\1/p' <<<"$dump")" in
  010b) arch=i686 format=PE32 magic=010b prefix=i686-w64-mingw32 ;;
  020b) arch=x86_64 format=PE32+ magic=020b prefix=x86_64-w64-mingw32 ;;
  *) echo "check-windows-build: $stub is neither PE32 nor PE32+" >&2; exit 1 ;;
esac
objdump=$prefix-objdump

imports() {  # file allowed-regex
  local dll_name before=$failed
  while read -r dll_name; do
    tr 'A-Z' 'a-z' <<<"$dll_name" | grep -Eq "$2" ||
      fail "$1 imports $dll_name, which the loader may take from the installer's folder or which players lack"
  done < <("$objdump" -p "$1" | sed -n 's/.*DLL Name: //p')
  [ $failed != $before ] || ok
}

ok  # its format, read above
if grep -q 'Subsystem.*Windows GUI' <<<"$dump"; then ok; else fail "$stub is not a GUI program"; fi
imports "$stub" '^(kernel32|user32|msvcrt)\.dll$'
size=$(stat -c %s "$stub")
if [ "$arch" = i686 ]; then
  if [ "$size" -gt 62976 ]; then
    fail "$stub is $size bytes, larger than the 62,976 bytes the archive layout leaves it before the 64 KiB boundary"
  else
    ok
  fi
fi
echo "check-windows-build: $stub: $format GUI, system DLLs only, $size bytes"

dll_dump=$("$objdump" -p "$dll")
if grep -q "Magic.*$magic" <<<"$dll_dump"; then ok; else fail "$dll is not $format"; fi
imports "$dll" '^(kernel32|msvcrt)\.dll$'
exports=$(sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/s/^\t\[ *[0-9]*\] //p' <<<"$dll_dump" | tr '\n' ' ')
if [ "$exports" = "PatchApply32@12 " ]; then ok; else fail "$dll exports '$exports', not PatchApply32@12 alone"; fi
echo "check-windows-build: $dll: $format, system DLLs only, exports ${exports% }, $(stat -c %s "$dll") bytes"

# The DLL applies: what builds patch data must never reach it. Names as the
# map gives them (C++ ones mangled, so matched as substrings).
encoders='libolk_engine_[a-z_]*(encode|build|write)\.a|libdivsufsort|ZSTD_compress|ZSTD_createCCtx|ZSTD_initCStream'
encoders+='|lzma_raw_encoder|lzma_lzma2_encoder|lzma_lz_encoder|lzma_mf_|lzma_easy_encoder|divsufsort|sssort|trsort'
encoders+='|ComputeDelta|ComputeBlockDelta|ComputeNearIdenticalDelta|EncodeBest|EncodeWith|EncodeWindowedLz'
encoders+='|EncodeDeltaApart|AppendManifest|AppendPatchHead|BuildPatch|SketchFile'
map=$build/patcheng.map
if [ ! -s "$map" ]; then
  fail "$map is missing: the DLL's link map is written when it is linked"
elif found=$(grep -oE "$encoders" "$map" | sort -u | tr '\n' ' ') && [ -n "$found" ]; then
  fail "$dll holds what builds patch data: ${found% }"
else
  ok
  echo "check-windows-build: $dll: no encoder, suffix sorter or matcher in its link map"
fi

if [ "$arch" = i686 ]; then
  convention=$(python3 "$here/check_calling_convention.py" "$build") || status=1
  printf '%s\n' "$convention"
  counts=$(sed -n 's/^calling convention: \([0-9]*\) passed, \([0-9]*\) failed$/\1 \2/p' <<<"$convention")
  if [ -n "$counts" ]; then
    passed=$((passed + ${counts% *})) failed=$((failed + ${counts#* }))
  else
    fail "the calling-convention check did not finish"
  fi
fi
echo "$passed passed, $failed failed"
exit $status
