#!/usr/bin/env bash
# The main job: set up, build what it runs, and run the installer end to
# end under Wine on a sample client.
#
# By default on the sample client (builds 3550 and 3551, generated): the
# installer is made with `olkpack installer`, run under Wine with Xvfb on a
# copy of 3550 and driven like a user (notice acknowledged, folder typed,
# progress window, success box), and the folder is checked against 3551
# byte for byte. The installer is the 32-bit one as it ships where this
# machine runs 32-bit programs, and otherwise its 64-bit twin from the same
# sources. Arguments go to scripts/main_job.py: --old DIR --new DIR --from N
# --to N for one's own builds, --arch i686|x86_64, --installer-only to stop
# once the installer is made, --native-apply to apply its patch data
# natively instead of running it.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/bootstrap.sh
arch=x86_64
bash scripts/wine32-usable.sh && arch=i686
prev=""
for a in "$@"; do  # --arch X or --arch=X chooses
  case "$prev/$a" in --arch/*) arch=$a ;; */--arch=*) arch=${a#--arch=} ;; esac
  prev=$a
done
# Only what the run needs: the native olkpack that makes the installer, and
# the stub, the engine and the UI driver of the Windows build it runs.
programs=olkpatch,patcheng,uidriver
if [ "$arch" = i686 ]; then
  # The calling-convention check reads the symbols copies.
  bash scripts/build.sh native:olkpack win32:$programs,olkpatch_symbols,patcheng_symbols
  bash scripts/check-windows-build.sh build/win32
else
  bash scripts/build.sh native:olkpack win64:$programs
  bash scripts/check-windows-build.sh build/win64
fi
python3 scripts/main_job.py --arch "$arch" "$@"
