# Sourced by the Windows stages (scripts/windows-check.sh, scripts/installer-check.sh): a
# throwaway Wine prefix, removed when the calling script exits. Wine links the profile's
# Documents and Desktop to $HOME and keeps its server socket below TMPDIR: the run gets its
# own of both, so that it touches nothing of the user's and leaves nothing behind. Starts
# one persistent server and `wineboot -u` in the background (its process id in
# $wine_boot); the caller waits for it with wine_prefix_ready before running programs.
# Sets: wine, wineserver, wine_scratch, and exports HOME, WINEPREFIX, TMPDIR, WINEARCH,
# WINEDLLOVERRIDES, WINEDEBUG, ORVELKAM_WINE.

# Debian keeps the 64-bit loader and server outside PATH.
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver64
[ -x "$wine" ] || wine=$(command -v wine64)
[ -x "$wineserver" ] || wineserver=$(command -v wineserver)

wine_scratch=$(mktemp -d "${TMPDIR:-/tmp}/orvelkam-wine.XXXXXX")
wine_prefix_cleanup() {
  "$wineserver" -k 2>/dev/null || true
  timeout 30 "$wineserver" -w 2>/dev/null || true
  rm -rf "$wine_scratch"
}
trap wine_prefix_cleanup EXIT
export HOME=$wine_scratch/home WINEPREFIX=$wine_scratch/prefix TMPDIR=$wine_scratch/tmp WINEARCH=win64
export WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d" WINEDEBUG=-all
export ORVELKAM_WINE=$wine
mkdir -p "$HOME" "$WINEPREFIX" "$TMPDIR"

# One persistent server, and the prefix made once, before any parallel run. Wine's
# helper processes keep the output handles they inherit: the log is a file, not a pipe.
"$wineserver" -p
"$wine" wineboot -u >"$wine_scratch/wineboot.log" 2>&1 &
wine_boot=$!

wine_prefix_ready() {
  if ! wait "$wine_boot"; then
    cat "$wine_scratch/wineboot.log" >&2
    echo "wineboot -u failed" >&2
    exit 1
  fi
}
