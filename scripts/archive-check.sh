#!/usr/bin/env bash
# Makes the release archive of a build with cpack, unpacks it and checks what a user gets:
# exactly the files the archive should hold, and the plug-ins inside loading and equalizing
# (our installed-plug-in tests) and passing the validators.
#   scripts/archive-check.sh BUILD_FOLDER
# The Linux archive (ORVELKAM-<version>-linux-x86_64.tar.gz): the CLAP validator
# (CLAP_VALIDATOR) and the VST 3 SDK's validator (VST3_VALIDATOR) on the unpacked plug-ins, and
# the unpacked orvelkam command. The Windows one (…-windows-x86_64.zip, from a mingw build): the
# SDK's validator for Windows (VST3_VALIDATOR_WINDOWS) under Wine, in the caller's Wine prefix
# (scripts/windows-check.sh). A validator that is not given is skipped, and that is said.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?usage: archive-check.sh BUILD_FOLDER}" && pwd)

windows=false
grep -q 'CPACK_GENERATOR "ZIP"' "$build/CPackConfig.cmake" && windows=true
(cd "$build" && cpack >/dev/null)
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
if $windows; then
  name=ORVELKAM-$version-windows-x86_64
  archive=$build/$name.zip
  expected="INSTALL.txt ORVELKAM.clap ORVELKAM.vst3/Contents/x86_64-win/ORVELKAM.vst3"
else
  name=ORVELKAM-$version-linux-x86_64
  archive=$build/$name.tar.gz
  expected="ORVELKAM.clap ORVELKAM.vst3/Contents/x86_64-linux/ORVELKAM.so README.md orvelkam orvelkam-packages.txt"
fi
[ -f "$archive" ] || { echo "cpack made no $archive" >&2; exit 1; }

unpacked=$(mktemp -d "${TMPDIR:-/tmp}/orvelkam-archive.XXXXXX")
trap 'rm -rf "$unpacked"' EXIT
(cd "$unpacked" && cmake -E tar xf "$archive")
found=$(cd "$unpacked/$name" && find . -type f | sed 's|^\./||' | LC_ALL=C sort | tr '\n' ' ' | sed 's/ $//')
echo "$(basename "$archive"): $found"
if [ "$found" != "$expected" ]; then
  echo "the archive should hold exactly: $expected" >&2
  exit 1
fi
top=$unpacked/$name

skip() { echo "SKIPPED on the archive: $1"; }
executable() { [ -n "${1:-}" ] && [ -f "$1" ] && [ -x "$1" ]; }

if $windows; then
  ORVELKAM_INSTALLED_CLAP=$top/ORVELKAM.clap ORVELKAM_INSTALLED_VST3=$top/ORVELKAM.vst3 \
    "$here/wine-run.sh" "$build/tests/orvelkam_installed_tests.exe" --gtest_brief=1
  if executable "${VST3_VALIDATOR_WINDOWS:-}"; then
    log=$unpacked/validator.log
    if ! "$here/wine-run.sh" "$VST3_VALIDATOR_WINDOWS" "Z:$top/ORVELKAM.vst3" >"$log" 2>&1; then
      cat "$log" >&2
      echo "the Windows VST3 validator failed on the archive's ORVELKAM.vst3" >&2
      exit 1
    fi
    echo "validator.exe on the archive's ORVELKAM.vst3: $(grep -m1 '^Result:' "$log")"
  else
    skip "the VST 3 SDK's validator for Windows (VST3_VALIDATOR_WINDOWS)"
  fi
else
  ORVELKAM_INSTALLED_CLAP=$top/ORVELKAM.clap ORVELKAM_INSTALLED_VST3=$top/ORVELKAM.vst3 \
    "$build/tests/orvelkam_installed_tests" --gtest_brief=1
  "$top/orvelkam" info --plugin "$top/ORVELKAM.clap" >/dev/null
  echo "the archive's orvelkam command lists the archive's ORVELKAM.clap"
  if executable "${CLAP_VALIDATOR:-}"; then
    python3 "$here/clap-validator-check.py" --fuzz-seconds 10 "$CLAP_VALIDATOR" "$top/ORVELKAM.clap"
  else
    skip "the CLAP validator (CLAP_VALIDATOR)"
  fi
  if executable "${VST3_VALIDATOR:-}"; then
    log=$unpacked/validator.log
    if ! "$VST3_VALIDATOR" "$top/ORVELKAM.vst3" >"$log" 2>&1; then
      cat "$log" >&2
      echo "the VST3 validator failed on the archive's ORVELKAM.vst3" >&2
      exit 1
    fi
    echo "vst3-validator on the archive's ORVELKAM.vst3: $(grep -m1 '^Result:' "$log")"
  else
    skip "the VST 3 SDK's validator (VST3_VALIDATOR)"
  fi
fi
echo "$(basename "$archive"): passed"
