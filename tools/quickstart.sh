#!/usr/bin/env bash
# The quick start on a fresh Debian 12 machine: installs what is missing (as root, or
# with sudo), builds ORVELKAM.clap and the orvelkam command into build/, renders the
# example audio with the example equalization and draws that equalization's curve.
#   tools/quickstart.sh
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)

# The same build folder and options as ./check.sh, so that it can reuse this build.
packages=(cmake make g++ pkg-config dpf-source libgtest-dev libgmock-dev
          libsndfile1-dev libfftw3-dev libcairo2-dev libexpat1-dev fonts-dejavu-core)
scripts/install-missing.sh "${packages[@]}"

echo "== building ORVELKAM.clap and orvelkam"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs" --target orvelkam >/dev/null

if [ ! -f examples/beispiel.wav ]; then
  echo "== generating examples/beispiel.wav"
  python3 examples/make_example_audio.py
fi

out=build/beispiel
mkdir -p "$out"
echo "== rendering examples/beispiel.wav with examples/entzerrung.json"
build/orvelkam render --eq examples/entzerrung.json examples/beispiel.wav "$out/beispiel-entzerrt.wav"
echo "== drawing the curve of examples/entzerrung.json"
build/orvelkam curve --eq examples/entzerrung.json "$out/entzerrung.png" --csv "$out/entzerrung.csv"
build/orvelkam curve --eq examples/entzerrung.json "$out/entzerrung.svg" --quiet

cat <<DONE

Done. The results are in $out/:
  beispiel-entzerrt.wav  examples/beispiel.wav through ORVELKAM with examples/entzerrung.json
  entzerrung.png         the curve of that equalization (also entzerrung.svg)
  entzerrung.csv         the curve's numbers
The plug-in is build/ORVELKAM.clap, the command build/orvelkam (try build/orvelkam --help).
./check.sh runs the whole test suite.
DONE
