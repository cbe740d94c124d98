#!/usr/bin/env bash
# Fails when a Windows binary moves a 256- or 512-bit register to or from the stack with
# an instruction that demands 32- or 64-byte alignment. Windows x64 aligns the stack to
# 16 bytes only, and mingw's GCC spills AVX registers as if it were 32: such a move
# faults on users' machines as soon as the AVX2 path runs. The toolchain's
# -Wa,-muse-unaligned-vector-move turns every one into its unaligned twin.
#   scripts/stack-vector-moves.sh OBJDUMP BINARY
set -euo pipefail
objdump=$1
binary=$2

listing=$("$objdump" -d --no-show-raw-insn "$binary")
if ! grep -q '%ymm' <<<"$listing"; then
  echo "$binary has no 256-bit code at all: the AVX2 path is missing, nothing was checked" >&2
  exit 1
fi
aligned='v?mov(ap[sd]|dqa(32|64)?|nt(p[sd]|dq|dqa))[[:space:]]'
faults=$(grep -E "$aligned" <<<"$listing" | grep -E '%[yz]mm' | grep -E '\(%r[sb]p' || true)
if [ -n "$faults" ]; then
  echo "aligned vector moves on the stack in $binary:" >&2
  head -20 <<<"$faults" >&2
  echo "($(wc -l <<<"$faults") in all)" >&2
  exit 1
fi
echo "$binary: $(grep -cE '%ymm' <<<"$listing") instructions with 256-bit registers, none an aligned move on the stack"
