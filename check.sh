#!/usr/bin/env bash
# Checks the format of the C++ sources, builds ORVELKAM and runs the whole test suite: the
# plain build, Ardour 7 scanning and rendering ORVELKAM.vst3 (scripts/ardour-check.sh), the
# release archives, the suite again under AddressSanitizer and UndefinedBehaviorSanitizer, the
# concurrency tests under ThreadSanitizer, bounded fuzzing runs of the state and number
# readers, the Windows build with its suite under Wine (scripts/windows-check.sh), and the
# aarch64 Linux build with its suite under qemu (scripts/aarch64-check.sh).
# Installs what a fresh Debian 12 machine lacks (as root). The CLAP validator and the VST 3
# SDK's validator run on the plain build when CLAP_VALIDATOR and VST3_VALIDATOR name them, the
# SDK's validator for Windows in the Windows stage when VST3_VALIDATOR_WINDOWS does, the one for
# aarch64 in the aarch64 stage when VST3_VALIDATOR_AARCH64 does (.ci/run sets all four from
# ../shared/tools); without them, those stages say they are skipped.
#   ./check.sh          everything
#   ./check.sh quick    the plain build and its tests only
set -euo pipefail
started_in=$PWD
cd "$(dirname "$0")"
mode=${1:-all}
jobs=$(nproc 2>/dev/null || echo 2)

packages=(cmake make g++ clang clang-format libgtest-dev libgmock-dev libbenchmark-dev dpf-source locales
          pkg-config libsndfile1-dev libfftw3-dev libcairo2-dev libexpat1-dev fonts-dejavu-core python3)
scripts/install-missing.sh "${packages[@]}"
# The locale tests need a German locale; without one they are skipped.
if ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$' && [ "$(id -u)" -eq 0 ]; then
  echo "== generating de_DE.UTF-8"
  sed -i 's/^# *\(de_DE.UTF-8 UTF-8\)/\1/' /etc/locale.gen
  grep -q '^de_DE.UTF-8 UTF-8' /etc/locale.gen || echo 'de_DE.UTF-8 UTF-8' >> /etc/locale.gen
  locale-gen >/dev/null
fi

build() {  # build DIR [cmake options...]
  local dir=$1; shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

echo "== format (clang-format, .clang-format)"
if ! git ls-files -z -- '*.cpp' '*.h' | xargs -0 clang-format --dry-run -Werror; then
  echo "these files are not formatted: run clang-format -i on them" >&2
  exit 1
fi

echo "== plain build and tests"
build build
ctest --test-dir build -j "$jobs" --output-on-failure

[ "$mode" = quick ] && exit 0

# ---------------------------------------------------------------------------
# Conformance validators, on the plain build. They are no Debian packages: each is taken
# from an environment variable, so that anyone with a copy runs the same check.
skipped=()
# uses_validator VARIABLE WHAT: true when VARIABLE names an executable (a path, or a name
# on PATH), left in $validator; else says that WHAT is skipped, and why.
uses_validator() {
  local var=$1 what=$2 value=${!1:-} why
  validator=
  case $value in
    /*) validator=$value ;;
    */*) validator=$started_in/$value ;;
    ?*) validator=$(command -v -- "$value" || true) ;;
  esac
  [ -n "$validator" ] && [ -f "$validator" ] && [ -x "$validator" ] && return 0
  why="$var is not set"
  [ -z "$value" ] || why="$var=$value is not an executable file"
  echo "== SKIPPED: $what ($why)"
  skipped+=("$what ($why)")
  return 1
}

echo "== CLAP validator on build/ORVELKAM.clap: its tests, then 60 s of its fuzzer"
if uses_validator CLAP_VALIDATOR "the CLAP validator"; then
  python3 scripts/clap-validator-check.py --jobs "$jobs" --fuzz-seconds 60 "$validator" build/ORVELKAM.clap
fi

echo "== VST3: the SDK's validator on build/ORVELKAM.vst3, basic and extensive (-e)"
if uses_validator VST3_VALIDATOR "the VST 3 SDK's validator"; then
  for run in basic extensive; do
    log=build/vst3-validator-$run.log
    flags=(); [ "$run" = extensive ] && flags=(-e)
    if ! "$validator" "${flags[@]}" build/ORVELKAM.vst3 >"$log" 2>&1; then
      grep -B2 -A6 -i 'failed' "$log" >&2 || cat "$log" >&2
      echo "the VST3 validator's $run run failed (whole report: $log)" >&2
      exit 1
    fi
    echo "$run: $(grep '^Result:' "$log")"
  done
fi

echo "== the Linux release archive (cpack): its files, and the plug-ins inside validated"
scripts/archive-check.sh build

# ---------------------------------------------------------------------------
# A real DAW: Ardour 7 (Debian's package) scans ORVELKAM.vst3, builds a session with it
# through its Lua tool and renders it through its export tool; the render must be ours.
echo "== Ardour 7 on build/ORVELKAM.vst3: its scanner, a session from ardour7-lua, ardour7-export"
scripts/ardour-check.sh build

echo "== AddressSanitizer and UndefinedBehaviorSanitizer"
build build-asan -DORVELKAM_SANITIZE=address,undefined -DORVELKAM_BUILD_BENCH=OFF -DORVELKAM_BUILD_TOOLS=OFF
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan -j "$jobs" --output-on-failure

echo "== ThreadSanitizer: concurrency tests"
build build-tsan -DORVELKAM_SANITIZE=thread -DORVELKAM_BUILD_BENCH=OFF -DORVELKAM_BUILD_TOOLS=OFF
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build-tsan -j "$jobs" --output-on-failure -R 'Concurrency'

echo "== fuzzing the state and number readers (clang, libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer)"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DORVELKAM_SANITIZE=address,undefined -DORVELKAM_BUILD_FUZZ=ON \
  -DORVELKAM_BUILD_BENCH=OFF -DORVELKAM_BUILD_TOOLS=OFF >/dev/null
cmake --build build-fuzz -j "$jobs" --target orvelkam_state_fuzz orvelkam_number_fuzz
tests/fuzz/run.sh build-fuzz state 60
tests/fuzz/run.sh build-fuzz number 60

# ---------------------------------------------------------------------------
# Windows
echo "== Windows: ORVELKAM.clap, ORVELKAM.vst3 and the suite cross-built with mingw-w64, run under Wine"
# The SDK's validator for Windows runs inside the Windows suite when VST3_VALIDATOR_WINDOWS
# names its validator.exe (under Wine: no PATH lookup, a file).
if uses_validator VST3_VALIDATOR_WINDOWS "the VST 3 SDK's validator for Windows"; then
  export VST3_VALIDATOR_WINDOWS=$validator
else
  unset VST3_VALIDATOR_WINDOWS
fi
scripts/windows-check.sh build-win

# ---------------------------------------------------------------------------
# aarch64 Linux
echo "== aarch64: ORVELKAM.clap, ORVELKAM.vst3 and the suite cross-built, run under qemu"
# The SDK's validator for aarch64 runs under qemu when VST3_VALIDATOR_AARCH64 names it.
if uses_validator VST3_VALIDATOR_AARCH64 "the VST 3 SDK's validator for aarch64"; then
  export VST3_VALIDATOR_AARCH64=$validator
else
  unset VST3_VALIDATOR_AARCH64
fi
scripts/aarch64-check.sh build-aarch64 build

# ---------------------------------------------------------------------------
if [ ${#skipped[@]} -gt 0 ]; then
  echo "== passed, but these stages were skipped:"
  printf '   %s\n' "${skipped[@]}"
fi
