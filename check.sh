#!/usr/bin/env bash
# Checks the format of the C++ sources, builds ORVELKAM and runs the whole test suite: the
# plain build, the conformance validators on it, the Linux release archive, the Debian package
# (installed and removed again on this machine), the per-user install as an unprivileged
# user, Ardour 7 scanning and rendering ORVELKAM.vst3 (scripts/ardour-check.sh), the suite
# again under AddressSanitizer and UndefinedBehaviorSanitizer, the concurrency tests under
# ThreadSanitizer, bounded fuzzing runs of the state and number readers, the Windows build
# with its suite, its archive and its installer under Wine (scripts/windows-check.sh), and the
# aarch64 Linux build with its suite under qemu (scripts/aarch64-check.sh).
# Installs what a fresh Debian 12 machine lacks (as root). The CLAP validator and the VST 3
# SDK's validator run on the plain build when CLAP_VALIDATOR and VST3_VALIDATOR name them, the
# SDK's validator for Windows in the Windows stage when VST3_VALIDATOR_WINDOWS does, the one for
# aarch64 in the aarch64 stage when VST3_VALIDATOR_AARCH64 does (.ci/run sets all four from
# ../shared/tools); without them, those stages say they are skipped.
# Each stage prints its time; the last line is "N passed, N failed" with the failed stages.
#   ./check.sh          everything
#   ./check.sh quick    the format and the plain build and its tests only
set -euo pipefail
started_in=$PWD
cd "$(dirname "$0")"
mode=${1:-all}
jobs=$(nproc 2>/dev/null || echo 2)

packages=(cmake make g++ clang clang-format git libgtest-dev libgmock-dev libbenchmark-dev dpf-source
          locales pkg-config libsndfile1-dev libfftw3-dev libcairo2-dev libexpat1-dev fonts-dejavu-core
          python3 libmpg123-dev sox ffmpeg qemu-user)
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

# ---------------------------------------------------------------------------
# Stages: `stage NAME FUNCTION` runs FUNCTION (with set -e) and records its result and
# time; a stage that fails does not stop the next, except where later stages need it. It
# must be called as a plain command: in an `if` or with `||` bash would ignore set -e inside.
passed=() failed=() skipped=() times=()
stage() {
  local name=$1 function=$2 start=$SECONDS code
  echo "== $name"
  set +e
  (set -e; "$function")
  code=$?
  set -e
  local took=$((SECONDS - start))
  times+=("$(printf '%4d:%02d  %s' $((took / 60)) $((took % 60)) "$name")")
  if [ "$code" -eq 0 ]; then
    passed+=("$name")
    echo "== $name: passed ($((took / 60))m$((took % 60))s)"
  else
    failed+=("$name")
    echo "== $name: FAILED ($((took / 60))m$((took % 60))s)" >&2
  fi
}
verdict() {
  echo "== stage times (min:s)"
  printf '%s\n' "${times[@]}"
  if [ ${#skipped[@]} -gt 0 ]; then
    echo "== skipped:"
    printf '   %s\n' "${skipped[@]}"
  fi
  local line="${#passed[@]} passed, ${#failed[@]} failed"
  if [ ${#failed[@]} -gt 0 ]; then
    local names
    names=$(printf '%s; ' "${failed[@]}")
    echo "$line: ${names%; }"
    exit 1
  fi
  echo "$line"
}

# Conformance validators are no Debian packages: each is taken from an environment variable,
# so that anyone with a copy runs the same check.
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

# ---------------------------------------------------------------------------
format_stage() {
  local files=()
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    mapfile -d '' files < <(git ls-files -z -- '*.cpp' '*.h')
  else
    echo "not a git checkout: checking every .cpp and .h outside the build folders"
    mapfile -d '' files < <(find . -path './build*' -prune -o -path ./.git -prune -o \
                              -type f \( -name '*.cpp' -o -name '*.h' \) -print0)
  fi
  [ ${#files[@]} -gt 0 ] || { echo "no C++ sources found" >&2; return 1; }
  if ! clang-format --dry-run -Werror "${files[@]}"; then
    echo "these files are not formatted: run clang-format -i on them" >&2
    return 1
  fi
  echo "${#files[@]} files formatted"
}
stage "format (clang-format, .clang-format)" format_stage

plain_stage() {
  build build
  ctest --test-dir build -j "$jobs" --output-on-failure
}
stage "plain build and tests" plain_stage
# Every later stage needs the plain build.
if [ ${#failed[@]} -gt 0 ] || [ "$mode" = quick ]; then
  verdict
  exit 0
fi

clap_validator_stage() {
  python3 scripts/clap-validator-check.py --jobs "$jobs" --fuzz-seconds 60 "$validator" build/ORVELKAM.clap
}
if uses_validator CLAP_VALIDATOR "the CLAP validator"; then
  stage "CLAP validator on build/ORVELKAM.clap: its tests, then 60 s of its fuzzer" clap_validator_stage
fi

vst3_validator_stage() {
  local run log flags
  for run in basic extensive; do
    log=build/vst3-validator-$run.log
    flags=(); [ "$run" = extensive ] && flags=(-e)
    if ! "$validator" "${flags[@]}" build/ORVELKAM.vst3 >"$log" 2>&1; then
      grep -B2 -A6 -i 'failed' "$log" >&2 || cat "$log" >&2
      echo "the VST3 validator's $run run failed (whole report: $log)" >&2
      return 1
    fi
    echo "$run: $(grep '^Result:' "$log")"
  done
}
if uses_validator VST3_VALIDATOR "the VST 3 SDK's validator"; then
  stage "VST3: the SDK's validator on build/ORVELKAM.vst3, basic and extensive (-e)" vst3_validator_stage
fi

archive_stage() { scripts/archive-check.sh build; }
stage "the Linux release archive (cpack): its files, and the plug-ins inside validated" archive_stage

# The package is installed on this machine and removed again: root only.
deb_stage() { scripts/deb-check.sh build; }
if [ "$(id -u)" -eq 0 ]; then
  stage "the Debian package: lintian, apt-get install, the installed plug-ins, apt-get remove" deb_stage
else
  echo "== SKIPPED: the Debian package's install test (needs root)"
  skipped+=("the Debian package's install test (needs root)")
fi

user_install_stage() { scripts/user-install-check.sh build; }
stage "the per-user install (~/.clap, ~/.vst3, ~/.local/bin) as an unprivileged user" user_install_stage

# A real DAW: Ardour 7 (Debian's package) scans ORVELKAM.vst3, builds a session with it
# through its Lua tool and renders it through its export tool; the render must be ours.
ardour_stage() { scripts/ardour-check.sh build; }
stage "Ardour 7 on build/ORVELKAM.vst3: its scanner, a session from ardour7-lua, ardour7-export" ardour_stage

asan_stage() {
  build build-asan -DORVELKAM_SANITIZE=address,undefined -DORVELKAM_BUILD_BENCH=OFF -DORVELKAM_BUILD_TOOLS=OFF
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build-asan -j "$jobs" --output-on-failure
}
stage "AddressSanitizer and UndefinedBehaviorSanitizer" asan_stage

tsan_stage() {
  build build-tsan -DORVELKAM_SANITIZE=thread -DORVELKAM_BUILD_BENCH=OFF -DORVELKAM_BUILD_TOOLS=OFF
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    ctest --test-dir build-tsan -j "$jobs" --output-on-failure -R 'Concurrency'
}
stage "ThreadSanitizer: concurrency tests" tsan_stage

fuzz_stage() {
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DORVELKAM_SANITIZE=address,undefined -DORVELKAM_BUILD_FUZZ=ON \
    -DORVELKAM_BUILD_BENCH=OFF -DORVELKAM_BUILD_TOOLS=OFF >/dev/null
  cmake --build build-fuzz -j "$jobs" --target orvelkam_state_fuzz orvelkam_number_fuzz
  tests/fuzz/run.sh build-fuzz state 60
  tests/fuzz/run.sh build-fuzz number 60
}
stage "fuzzing the state and number readers (clang, libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer)" fuzz_stage

# ---------------------------------------------------------------------------
# Windows. The SDK's validator for Windows runs inside the Windows suite, on the archive and
# on the installed bundle when VST3_VALIDATOR_WINDOWS names its validator.exe (under Wine:
# no PATH lookup, a file).
if uses_validator VST3_VALIDATOR_WINDOWS "the VST 3 SDK's validator for Windows"; then
  export VST3_VALIDATOR_WINDOWS=$validator
else
  unset VST3_VALIDATOR_WINDOWS
fi
windows_stage() { scripts/windows-check.sh build-win; }
stage "Windows: the plug-ins and the suite cross-built with mingw-w64, run under Wine; the zip and the installer" windows_stage

# ---------------------------------------------------------------------------
# aarch64 Linux. The SDK's validator for aarch64 runs under qemu when VST3_VALIDATOR_AARCH64
# names it.
if uses_validator VST3_VALIDATOR_AARCH64 "the VST 3 SDK's validator for aarch64"; then
  export VST3_VALIDATOR_AARCH64=$validator
else
  unset VST3_VALIDATOR_AARCH64
fi
aarch64_stage() { scripts/aarch64-check.sh build-aarch64 build; }
stage "aarch64: the plug-ins and their suite cross-built, run under qemu; the archive" aarch64_stage

verdict
