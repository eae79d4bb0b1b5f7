#!/usr/bin/env bash
# Exits 0 when this machine's kernel runs 32-bit x86 programs. Some virtual
# machines' kernels have no IA-32 emulation: a 32-bit program then fails to
# start with "Exec format error", 32-bit Wine among them. Asked before any
# 32-bit package is installed, with the smallest such program there is: an
# i386 ELF file of 93 bytes that exits with status 0.
bytes=(
  '\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00'     # ELF32, little-endian, version 1
  '\x02\x00\x03\x00\x01\x00\x00\x00'                             # an executable for i386
  '\x54\x80\x04\x08\x34\x00\x00\x00\x00\x00\x00\x00'             # entry 0x8048054, program header at 52
  '\x00\x00\x00\x00\x34\x00\x20\x00\x01\x00\x00\x00\x00\x00\x00\x00'  # flags, sizes, one program header, no sections
  '\x01\x00\x00\x00\x00\x00\x00\x00\x00\x80\x04\x08\x00\x80\x04\x08'  # PT_LOAD: the file at 0x8048000
  '\x5d\x00\x00\x00\x5d\x00\x00\x00\x05\x00\x00\x00\x00\x10\x00\x00'  # 93 bytes, readable, executable
  '\xb8\x01\x00\x00\x00\x31\xdb\xcd\x80'                         # mov eax,1; xor ebx,ebx; int 0x80: exit(0)
)
probe=$(mktemp)
trap 'rm -f "$probe"' EXIT
printf "$(printf '%s' "${bytes[@]}")" >"$probe"
chmod +x "$probe"
"$probe" 2>/dev/null
