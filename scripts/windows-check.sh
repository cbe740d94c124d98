#!/usr/bin/env bash
# The Windows stage of check.sh: cross-builds ORVELKAM.clap, ORVELKAM.vst3 (the bundle folder
# and the single file), our host library and the test suite for Windows x86-64 with mingw-w64
# and runs the suite under Wine, in a Wine prefix of its own that is removed afterwards. With
# VST3_VALIDATOR_WINDOWS naming the VST 3 SDK's validator.exe, the suite also runs it on both
# forms of ORVELKAM.vst3 (scripts/vst3-validator-windows.sh); without it, that test is skipped.
# Last, the Windows release archive is made and checked (scripts/archive-check.sh), and the
# installer made from its files is tried in the same prefix (scripts/installer-check.sh).
# Installs what a fresh Debian 12 machine lacks (as root).
#   scripts/windows-check.sh [BUILD_FOLDER]      (default build-win)
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-build-win}
jobs=$(nproc 2>/dev/null || echo 2)

packages=(cmake make dpf-source googletest g++-mingw-w64-x86-64 wine64 wine nsis)
scripts/install-missing.sh "${packages[@]}"

# A throwaway Wine prefix, removed at exit; wineboot runs while the build does.
source scripts/wine-prefix.sh
# The tests must run the AVX2 path wherever this CPU has it.
if grep -qw avx2 /proc/cpuinfo 2>/dev/null; then export ORVELKAM_EXPECT_AVX2=1; fi

cmake -S . -B "$build_dir" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build_dir" -j "$jobs"

wine_prefix_ready
# Under Wine on a loaded machine a timing test now and then fails once (seen: a timer
# window not yet listed). A failed test runs once more on its own; its first failure stays
# in the log above, and a test that fails again fails the stage.
if ! ctest --test-dir "$build_dir" -j "$jobs" --output-on-failure; then
  echo "== Windows: running the failed tests once more, one at a time"
  ctest --test-dir "$build_dir" --rerun-failed --output-on-failure
fi
# The Windows validator's summary lines, or why it did not run.
grep -h -E '^(bundle folder|single file), |^SKIPPED: ' "$build_dir/Testing/Temporary/LastTest.log" || true

# The Windows release archive: its files, and the plug-ins inside loaded and validated.
scripts/archive-check.sh "$build_dir"
# The installer, made from the archive's files, installed and removed again in this prefix.
scripts/installer-check.sh "$build_dir"
