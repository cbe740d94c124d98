#!/usr/bin/env bash
# The Ardour stage of check.sh: Ardour 7 (Debian's `ardour`) scans ORVELKAM.vst3, builds a
# session with it through its own Lua tool, and renders that session with its own export
# tool; the render must equal ours of the same audio and settings to float rounding, both
# through ORVELKAM.vst3 with the state Ardour saved and through ORVELKAM.clap by name.
#   scripts/ardour-check.sh [BUILD_FOLDER]     (default build; needs ORVELKAM.vst3,
#                                               orvelkam_vst3_render, ORVELKAM.clap and orvelkam)
# The scratch folder (session, renders, logs) is kept when a check fails, and always with
# ARDOUR_CHECK_KEEP=1; the stage says where.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-build}
here=$PWD

scripts/install-missing.sh ardour python3

bundle=$here/$build_dir/ORVELKAM.vst3
orvelkam=$here/$build_dir/orvelkam
vst3_render=$here/$build_dir/orvelkam_vst3_render
scanner=/usr/lib/ardour7/ardour-vst3-scanner
for need in "$bundle/Contents/x86_64-linux/ORVELKAM.so" "$vst3_render" "$here/$build_dir/ORVELKAM.clap" "$orvelkam" "$scanner" \
            "$(command -v ardour7-lua || echo ardour7-lua)" "$(command -v ardour7-export || echo ardour7-export)"; do
  [ -e "$need" ] || { echo "FAILED: $need is missing (build first; Ardour 7 comes with the package ardour)" >&2; exit 1; }
done

# Ardour's tools keep their settings and the VST3 scan cache below HOME, XDG_CONFIG_HOME and
# XDG_CACHE_HOME: the scanner and the tools share one throwaway set of them, and nothing of
# the user's is read or touched. The headless tools run the "None (Dummy)" audio backend,
# so no sound server is needed.
scratch=$(mktemp -d "${TMPDIR:-/tmp}/orvelkam-ardour.XXXXXX")
keep=${ARDOUR_CHECK_KEEP:-0}
failed() {
  echo "FAILED: $*" >&2
  keep=1
  exit 1
}
cleanup() {
  if [ "$keep" = 1 ]; then echo "logs, session and renders kept in $scratch"; else rm -rf "$scratch"; fi
}
trap cleanup EXIT
export HOME=$scratch/home XDG_CONFIG_HOME=$scratch/config XDG_CACHE_HOME=$scratch/cache
mkdir -p "$HOME/.vst3" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME"

# The equalization, as parameter name = plain value: six bands of the six types away from
# their defaults, one band switched off with a gain that would show, and the output gain.
settings=(
  "Band 1 Art=3" "Band 1 Frequenz=80" "Band 1 Güte=0.707"
  "Band 2 Art=1" "Band 2 Frequenz=200" "Band 2 Verstärkung=4.5" "Band 2 Güte=0.8"
  "Band 3 Verstärkung=12" "Band 3 ein=0"
  "Band 4 Frequenz=1250" "Band 4 Verstärkung=-6" "Band 4 Güte=2.5"
  "Band 6 Art=5" "Band 6 Frequenz=3150" "Band 6 Güte=8"
  "Band 7 Art=2" "Band 7 Frequenz=6300" "Band 7 Verstärkung=3" "Band 7 Güte=0.7"
  "Band 8 Art=4" "Band 8 Frequenz=16000" "Band 8 Güte=0.9"
  "Ausgang=-2.5"
)
# Ardour keeps a VST3 plug-in's values normalized in single precision: its render may differ
# from ours by what that rounding of each value makes of the samples (well below 1e-6 here;
# measured: no difference at all, in either comparison).
limit=1e-6

echo "-- Ardour's VST3 scanner on ORVELKAM.vst3 (in \$HOME/.vst3)"
cp -r "$bundle" "$HOME/.vst3/"
# Ardour trusts the scanner's cache only if the module is older than the cache file, in
# whole seconds: a copy made in the same second as the scan would count as changed.
find "$HOME/.vst3" -exec touch -h -d '-1 minute' {} +
LD_LIBRARY_PATH=/usr/lib/ardour7${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH} \
  "$scanner" -v -f "$HOME/.vst3/ORVELKAM.vst3" >"$scratch/scanner.log" 2>&1 ||
  { cat "$scratch/scanner.log" >&2; failed "Ardour's VST3 scanner failed on ORVELKAM.vst3"; }
python3 scripts/ardour-check.py scan "$XDG_CACHE_HOME" ||
  { cat "$scratch/scanner.log" >&2; failed "Ardour's scanner does not list ORVELKAM.vst3 as it should"; }

echo "-- ardour7-lua: a session with ORVELKAM on a track, the equalization set, saved"
session=$scratch/sitzung
timeout 300 ardour7-lua scripts/ardour-session.lua "$session" sitzung "${settings[@]}" \
  </dev/null >"$scratch/lua.log" 2>&1 || { cat "$scratch/lua.log" >&2; failed "ardour7-lua could not build the session"; }
if grep -q '^FAILED' "$scratch/lua.log"; then cat "$scratch/lua.log" >&2; failed "ardour7-lua"; fi
python3 scripts/ardour-check.py params "$scratch/lua.log" "${settings[@]}" || failed "the parameters as Ardour lists them"
python3 scripts/ardour-check.py state "$session/sitzung.ardour" "$scratch/zustand.txt" ||
  failed "the plug-in state in Ardour's session"

python3 scripts/ardour-check.py audio "$scratch/eingang.wav"
python3 scripts/ardour-check.py place "$session/sitzung.ardour" "$scratch/eingang.wav" || failed "placing the audio"

echo "-- ardour7-export: Ardour renders the saved session (48 kHz, 32-bit float)"
timeout 300 ardour7-export -b float -s 48000 -o "$scratch/ardour.wav" "$session" sitzung \
  </dev/null >"$scratch/export.log" 2>&1 || { cat "$scratch/export.log" >&2; failed "ardour7-export failed"; }
[ -s "$scratch/ardour.wav" ] || { cat "$scratch/export.log" >&2; failed "ardour7-export wrote no file"; }

# Our renders of the same audio: (1) ORVELKAM.vst3 through our VST3 host, restored from the
# state that Ardour saved as a DAW restores a project; (2) ORVELKAM.clap through the orvelkam
# command with the settings by name, which shows that the names set what Ardour set.
echo "-- our render through ORVELKAM.vst3 with the state that Ardour saved, compared with Ardour's"
"$vst3_render" --plugin "$bundle" --state "$scratch/zustand.txt" "$scratch/eingang.wav" "$scratch/ours-vst3.wav" ||
  failed "orvelkam_vst3_render"
python3 scripts/ardour-check.py compare "$scratch/ardour.wav" "$scratch/ours-vst3.wav" "$limit" ||
  failed "ORVELKAM.vst3 with the state in Ardour's session does not give Ardour's render"

echo "-- our render through ORVELKAM.clap with the settings by name, compared with Ardour's"
sets=()
for s in "${settings[@]}"; do sets+=(--set "$s"); done
"$orvelkam" render -q --plugin "$here/$build_dir/ORVELKAM.clap" "${sets[@]}" "$scratch/eingang.wav" "$scratch/ours-clap.wav" ||
  failed "orvelkam render ${sets[*]}"
python3 scripts/ardour-check.py compare "$scratch/ardour.wav" "$scratch/ours-clap.wav" "$limit" ||
  failed "ORVELKAM.clap with the settings by name does not give Ardour's render"
