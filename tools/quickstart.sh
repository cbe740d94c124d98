#!/usr/bin/env bash
# The quick start on a fresh Debian 12 machine: installs what is missing (as root, or
# with sudo), builds both plug-ins (ORVELKAM.clap, ORVELKAM.vst3), the orvelkam command
# and the example audio into build/, renders that audio with the example equalization and
# draws the curve of the equalization. Waits for apt's lock when another program holds it.
#   tools/quickstart.sh
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)

# The same build folder and options as ./check.sh, so that it can reuse this build.
packages=(cmake make g++ pkg-config dpf-source libgtest-dev libgmock-dev
          libsndfile1-dev libfftw3-dev libcairo2-dev libexpat1-dev fonts-dejavu-core python3)
scripts/install-missing.sh "${packages[@]}"

echo "== building ORVELKAM.clap, ORVELKAM.vst3, orvelkam and the example audio"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs" \
  --target orvelkam_clap orvelkam_vst3 orvelkam orvelkam_example_audio >/dev/null

audio=build/examples/beispiel.wav
out=build/beispiel
mkdir -p "$out"
echo "== rendering $audio with examples/entzerrung.json"
build/orvelkam render --eq examples/entzerrung.json "$audio" "$out/beispiel-entzerrt.wav"
echo "== drawing the curve of examples/entzerrung.json"
build/orvelkam curve --eq examples/entzerrung.json "$out/entzerrung.png" --csv "$out/entzerrung.csv"
build/orvelkam curve --eq examples/entzerrung.json "$out/entzerrung.svg" --quiet

cat <<DONE

Done. The results are in $out/:
  beispiel-entzerrt.wav  $audio (made by examples/make_example_audio.py)
                         through ORVELKAM with examples/entzerrung.json
  entzerrung.png         the curve of that equalization (also entzerrung.svg)
  entzerrung.csv         the curve's numbers
The plug-ins are build/ORVELKAM.clap and build/ORVELKAM.vst3, the command build/orvelkam
(try build/orvelkam --help). To install them for yourself:
  cmake --install build --prefix ~ --component user --strip
for everyone, as the Debian package (as root):
  packaging/make-deb.sh build && apt-get install ./build/orvelkam_*_amd64.deb
./check.sh runs the whole test suite.
DONE
