#!/usr/bin/env bash
# Runs one Windows program under Wine for CTest (CMAKE_CROSSCOMPILING_EMULATOR of the
# mingw-w64 toolchain) and passes its exit code on.
#   scripts/wine-run.sh program.exe [arguments...]
# Wine's traps:
# - its debugger would catch a crash and exit 0: it is switched off, so a crash fails;
# - helper processes it starts inherit stdout and stderr and outlive the program, so a
#   reader of a pipe (CTest) would wait for them: the program writes into a file, which
#   is printed once it has ended;
# - the prefix is not made here: parallel first runs would race to create it, so the
#   caller makes it once before them (scripts/windows-check.sh runs wineboot -u).
set -uo pipefail

wine=${ORVELKAM_WINE:-}
if [ -z "$wine" ]; then
  for candidate in /usr/lib/wine/wine64 "$(command -v wine64 || true)" "$(command -v wine || true)"; do
    if [ -n "$candidate" ] && [ -x "$candidate" ]; then wine=$candidate; break; fi
  done
fi
if [ -z "$wine" ]; then
  echo "wine-run.sh: no wine64 found (apt-get install wine64 wine)" >&2
  exit 127
fi

export WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d${WINEDLLOVERRIDES:+;$WINEDLLOVERRIDES}"
export WINEDEBUG=${WINEDEBUG:--all}

output=$(mktemp "${TMPDIR:-/tmp}/wine-run.XXXXXX")
trap 'rm -f "$output"' EXIT
"$wine" "$@" </dev/null >"$output" 2>&1
code=$?
# On a loaded machine Wine now and then fails to start a program at all: no line of output
# and a failing code. A program that really fails at start fails the same way again.
if [ "$code" -ne 0 ] && [ ! -s "$output" ]; then
  echo "wine-run.sh: $1 ended with $code before its first line; starting it once more" >&2
  "$wine" "$@" </dev/null >"$output" 2>&1
  code=$?
fi
# Windows prints line ends as CR LF; CTest's regular expressions expect LF.
tr -d '\r' <"$output"
exit "$code"
