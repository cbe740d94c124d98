#!/usr/bin/env bash
# Makes ORVELKAM-VERSION-windows-x86_64-setup.exe of a Windows (mingw-w64) build with
# Debian's makensis, from the files of that build's release archive (cpack: stripped), so
# that the installer and the zip hold the same bytes.
#   packaging/make-windows-installer.sh BUILD_FOLDER     (prints the installer's path)
# A script of our own rather than CPack's NSIS generator: the installer puts its two parts
# into two folders (CLAP, VST3) below Common Files and must remove exactly those files
# again, keep the user's own files there, and take an earlier version away first; CPack's
# template installs one folder tree and knows none of that.
#   -v VERSION   the version the installer calls itself (default: the build's)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
version=
if [ "${1:-}" = -v ]; then version=$2; shift 2; fi
build=$(cd "${1:?usage: make-windows-installer.sh [-v VERSION] BUILD_FOLDER}" && pwd)
"$here/../scripts/install-missing.sh" nsis

grep -q 'CPACK_GENERATOR "ZIP"' "$build/CPackConfig.cmake" ||
  { echo "make-windows-installer.sh: $build is no Windows build" >&2; exit 1; }
build_version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
version=${version:-$build_version}
name=ORVELKAM-$build_version-windows-x86_64
zip=$build/$name.zip
# The archive of scripts/archive-check.sh is reused when no plug-in is newer than it.
if [ ! -f "$zip" ] || [ "$build/ORVELKAM.clap" -nt "$zip" ] ||
   [ "$build/ORVELKAM.vst3/Contents/x86_64-win/ORVELKAM.vst3" -nt "$zip" ]; then
  (cd "$build" && cpack >/dev/null)
fi
work=$build/installer
rm -rf "$work"
mkdir -p "$work"
(cd "$work" && cmake -E tar xf "$zip")
files=$work/$name

# The bundle's files, to install and to remove one by one (deepest folders removed first).
include=$work/vst3-files.nsh
{
  echo '!define VST3_MODULE "ORVELKAM.vst3\Contents\x86_64-win\ORVELKAM.vst3"'
  echo '!macro INSTALL_VST3_FILES'
  (cd "$files" && find ORVELKAM.vst3 -type f | LC_ALL=C sort) | while read -r f; do
    dir=$(dirname "$f")
    echo "  SetOutPath \"\$INSTDIR\\VST3\\${dir//\//\\}\""
    echo "  File \"$files/$f\""
  done
  echo '!macroend'
  echo '!macro UNINSTALL_VST3_FILES BASE'
  (cd "$files" && find ORVELKAM.vst3 -type f | LC_ALL=C sort) | while read -r f; do
    echo "  Delete \"\${BASE}\\VST3\\${f//\//\\}\""
  done
  (cd "$files" && find ORVELKAM.vst3 -type d | LC_ALL=C sort -r) | while read -r d; do
    echo "  RMDir \"\${BASE}\\VST3\\${d//\//\\}\""
  done
  echo '!macroend'
} >"$include"
[ -f "$files/ORVELKAM.vst3/Contents/x86_64-win/ORVELKAM.vst3" ] ||
  { echo "make-windows-installer.sh: $zip has no ORVELKAM.vst3 bundle" >&2; exit 1; }

setup=$build/ORVELKAM-$version-windows-x86_64-setup.exe
makensis -V2 -INPUTCHARSET UTF8 -DVERSION="$version" -DFILES="$files" -DVST3_FILES="$include" \
  -DOUTFILE="$setup" "$here/windows-installer.nsi" >"$work/makensis.log" 2>&1 ||
  { cat "$work/makensis.log" >&2; echo "makensis failed" >&2; exit 1; }
echo "$setup"
