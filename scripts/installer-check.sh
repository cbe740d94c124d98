#!/usr/bin/env bash
# The Windows installer's check, run by scripts/windows-check.sh in its Wine prefix (alone it
# makes a throwaway prefix of its own): makes ORVELKAM-VERSION-windows-x86_64-setup.exe from
# the build's archive (packaging/make-windows-installer.sh) and checks its version resource.
# Then, silently (/S): installs an older version of it; runs this one while a program holds
# the older ORVELKAM.clap loaded, which must refuse and change nothing; installs this one over
# the older and checks the files, the uninstall entry, our Windows host loading and rendering
# through the installed plug-ins and the SDK's validator for Windows (VST3_VALIDATOR_WINDOWS)
# on the installed bundle; installs once more over that; uninstalls and checks that the
# plug-in folders are as before (a file of the user's in the VST3 folder stays); last,
# installs into a folder given with /D= and removes it again.
#   scripts/installer-check.sh [BUILD_FOLDER]     (default build-win)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${1:-build-win}" && pwd)
scripts/install-missing.sh nsis wine64 wine g++-mingw-w64-x86-64 python3
if [ -z "${WINEPREFIX:-}" ] || [ -z "${ORVELKAM_WINE:-}" ]; then
  source scripts/wine-prefix.sh
  wine_prefix_ready
fi
run() { scripts/wine-run.sh "$@"; }
failed() { echo "FAILED: $*" >&2; exit 1; }

setup=$(packaging/make-windows-installer.sh "$build")
older=$(packaging/make-windows-installer.sh -v 0.0.1 "$build")
echo "$(basename "$setup"): $(stat -c %s "$setup") bytes"
# Its version resource, as Windows shows it (strings in UTF-16, each after its key).
python3 - "$setup" <<'PY' || failed "the installer's version resource lacks product ORVELKAM or company Tanvik"
import re, sys
data = open(sys.argv[1], "rb").read()
for key, value in (("ProductName", "ORVELKAM"), ("CompanyName", "Tanvik")):
    if not re.search(re.escape((key + "\0").encode("utf-16-le")) + b"(?:\0\0)?" + re.escape(value.encode("utf-16-le")), data):
        sys.exit(1)
PY
files=$build/installer/$(basename "$setup" -setup.exe)   # the archive's files, as installed
older_copy=$WINEPREFIX/drive_c/older-setup.exe
mv "$older" "$older_copy"
packaging/make-windows-installer.sh "$build" >/dev/null   # the installer folder for this version again

drive_c=$WINEPREFIX/drive_c
common="$drive_c/Program Files/Common Files"
key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\ORVELKAM'
# What the two plug-in folders hold, as a listing to compare.
listing() { for d in "$1/CLAP" "$1/VST3" "$1/Tanvik"; do
  if [ -d "$d" ]; then (cd "$d" && find . | LC_ALL=C sort | sed "s|^|$(basename "$d"):|"); else echo "$(basename "$d"): none"; fi
done; }
installed_as_built() {  # BASE: the archive's files are there, byte for byte
  cmp "$files/ORVELKAM.clap" "$1/CLAP/ORVELKAM.clap" || failed "$1/CLAP/ORVELKAM.clap is not the archive's"
  cmp "$files/ORVELKAM.vst3/Contents/x86_64-win/ORVELKAM.vst3" "$1/VST3/ORVELKAM.vst3/Contents/x86_64-win/ORVELKAM.vst3" ||
    failed "the installed bundle is not the archive's"
  [ -f "$1/Tanvik/ORVELKAM/uninstall.exe" ] || failed "no uninstaller in $1/Tanvik/ORVELKAM"
}
registry() { run reg query "$key" 2>/dev/null || true; }
uninstall() {  # BASE WINDOWS_BASE: runs the uninstaller silently and waits until it is done
  run "$1/Tanvik/ORVELKAM/uninstall.exe" /S || failed "the uninstaller failed"
  # It copies itself away and runs from there, so the first process ends at once.
  for _ in $(seq 120); do
    [ ! -e "$1/Tanvik/ORVELKAM/uninstall.exe" ] && ! registry | grep -q DisplayName && return 0
    sleep 0.5
  done
  failed "the uninstaller did not finish within 60 s"
}

# A file of the user's in the VST3 folder, which no uninstall may take.
mkdir -p "$common/VST3"
echo "the user's own" >"$common/VST3/user-file.txt"
before=$(listing "$common")

echo "-- installing version 0.0.1, then $(basename "$setup") over it (/S)"
run "$older_copy" /S || failed "the older installer failed"
registry | grep -q 'DisplayVersion.*0\.0\.1' || failed "the older version is not registered"

echo "-- while a program holds the older ORVELKAM.clap loaded, the installer must say so and change nothing"
hold=$build/installer/hold-module.exe
x86_64-w64-mingw32-gcc -municode -O2 -o "$hold" scripts/hold-module.c
"$ORVELKAM_WINE" "$hold" 'C:\Program Files\Common Files\CLAP\ORVELKAM.clap' 'C:\held' 'C:\release' \
  >"$build/installer/hold.log" 2>&1 &
holder=$!
for _ in $(seq 150); do [ -e "$drive_c/held" ] && break; sleep 0.2; done
[ -e "$drive_c/held" ] || { touch "$drive_c/release"; failed "hold-module.exe did not load ORVELKAM.clap"; }
code=0  # straight through Wine: wine-run.sh would start a silent failure once more
"$ORVELKAM_WINE" "$setup" /S </dev/null >"$build/installer/refused.log" 2>&1 || code=$?
touch "$drive_c/release"
wait "$holder" || true
rm -f "$drive_c/held" "$drive_c/release"
[ "$code" -eq 3 ] || failed "the installer ended with $code while ORVELKAM.clap was loaded (3 expected)"
registry | grep -q 'DisplayVersion.*0\.0\.1' || failed "the refused installer changed the installation"
installed_as_built "$common"
echo "refused with exit code 3, the older installation untouched"

run "$setup" /S || failed "the installer failed"
installed_as_built "$common"
entry=$(registry)
for want in 'DisplayName.*ORVELKAM' 'Publisher.*Tanvik' "DisplayVersion.*$(basename "$setup" | cut -d- -f2)" \
            'EstimatedSize.*0x' 'UninstallString.*uninstall\.exe' 'QuietUninstallString.*/S'; do
  grep -q -- "$want" <<<"$entry" || { echo "$entry" >&2; failed "the uninstall entry lacks $want"; }
done
echo "uninstall entry: $(grep -E 'DisplayName|DisplayVersion|Publisher|EstimatedSize' <<<"$entry" | sed 's/  */ /g' | tr '\n' ';')"

echo "-- the installed plug-ins: our Windows host, the SDK's validator"
ORVELKAM_INSTALLED_CLAP='C:/Program Files/Common Files/CLAP/ORVELKAM.clap' \
ORVELKAM_INSTALLED_VST3='C:/Program Files/Common Files/VST3/ORVELKAM.vst3' \
  run "$build/tests/orvelkam_installed_tests.exe" --gtest_brief=1 || failed "the installed plug-ins do not load and equalize"
if [ -n "${VST3_VALIDATOR_WINDOWS:-}" ] && [ -x "$VST3_VALIDATOR_WINDOWS" ]; then
  log=$build/installer/validator.log
  run "$VST3_VALIDATOR_WINDOWS" 'C:/Program Files/Common Files/VST3/ORVELKAM.vst3' >"$log" 2>&1 ||
    { cat "$log" >&2; failed "validator.exe on the installed ORVELKAM.vst3"; }
  echo "validator.exe on the installed ORVELKAM.vst3: $(grep -m1 '^Result:' "$log")"
else
  echo "SKIPPED on the installer: the VST 3 SDK's validator for Windows (VST3_VALIDATOR_WINDOWS)"
fi

echo "-- installing again over it, then uninstalling (/S)"
run "$setup" /S || failed "the second install failed"
installed_as_built "$common"
uninstall "$common"
after=$(listing "$common")
[ "$after" = "$before" ] || { diff <(echo "$before") <(echo "$after") >&2; failed "the uninstall did not leave the folders as they were"; }
echo "uninstalled: the folders are as before, the user's file stays"

echo "-- installing into a chosen folder (/D=C:\\Plugins) and uninstalling"
run "$setup" /S '/D=C:\Plugins' || failed "the install with /D= failed"
installed_as_built "$drive_c/Plugins"
[ ! -e "$common/CLAP" ] || failed "with /D= something went into Common Files"
uninstall "$drive_c/Plugins"
left=$(cd "$drive_c/Plugins" && find . -mindepth 1)
[ -z "$left" ] || failed "the uninstall left in C:\\Plugins: $left"
echo "$(basename "$setup"): passed"
