#!/usr/bin/env bash
# Makes the Debian package orvelkam_VERSION_amd64.deb of a plain (Linux) build: the files of
# `cmake --install --prefix /usr --strip` (ORVELKAM.clap in /usr/lib/clap, the ORVELKAM.vst3
# bundle in /usr/lib/vst3, /usr/bin/orvelkam), the user's README and the example
# equalization, copyright and changelog, the man page made from `orvelkam --help` by
# help2man, and the bash completion. The dependencies come from dpkg-shlibdeps.
#   packaging/make-deb.sh BUILD_FOLDER       (writes BUILD_FOLDER/orvelkam_VERSION_amd64.deb)
# A script rather than CPack's DEB generator: a build folder has one CPack configuration,
# which is the release archive's, and the man page, the compressed changelog and the file
# modes lintian asks for are plain steps here.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(dirname "$here")
build=$(cd "${1:?usage: make-deb.sh BUILD_FOLDER}" && pwd)
"$source_dir/scripts/install-missing.sh" dpkg-dev help2man

cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
version=$(cache CMAKE_PROJECT_VERSION)
for dir in "$(cache ORVELKAM_CLAP_DIR)" "$(cache ORVELKAM_VST3_DIR)"; do
  case $dir in /*) echo "make-deb.sh: $build installs the plug-ins into $dir; the package needs the default folders" >&2; exit 1 ;; esac
done
changelog_version=$(sed -n '1s/^orvelkam (\([^)]*\)).*/\1/p' "$here/debian/changelog")
if [ "$changelog_version" != "$version" ]; then
  echo "make-deb.sh: packaging/debian/changelog starts with $changelog_version, the build is $version" >&2
  exit 1
fi

work=$build/deb
root=$work/orvelkam
rm -rf "$work"
mkdir -p "$root/DEBIAN"
# Only the two components of a plain install: the archive's own layout is left out.
for component in plugins command; do
  DESTDIR=$root cmake --install "$build" --prefix /usr --strip --component "$component" >/dev/null
done
for need in usr/lib/clap/ORVELKAM.clap usr/lib/vst3/ORVELKAM.vst3/Contents/x86_64-linux/ORVELKAM.so usr/bin/orvelkam; do
  [ -f "$root/$need" ] || { echo "make-deb.sh: $build has no $need to install (build it first)" >&2; exit 1; }
done

doc=$root/usr/share/doc/orvelkam
install -D -m 644 "$here/README-linux.md" "$doc/README.md"
install -D -m 644 "$source_dir/examples/entzerrung.json" "$doc/examples/entzerrung.json"
install -m 644 "$here/debian/copyright" "$doc/copyright"
gzip -9n <"$here/debian/changelog" >"$doc/changelog.gz"
install -D -m 644 "$here/orvelkam.bash-completion" "$root/usr/share/bash-completion/completions/orvelkam"
# The man page: `orvelkam --help` as help2man reads it, and each command's own --help below
# COMMANDS, as it stands (roff's escapes and line starts made harmless).
mkdir -p "$root/usr/share/man/man1"
commands_roff=$work/commands.h2m
echo '[COMMANDS]' >"$commands_roff"
for command in render curve info state params; do
  printf '.SS "orvelkam %s"\n.nf\n' "$command"
  LC_ALL=C.UTF-8 "$build/orvelkam" "$command" --help | sed -e 's/\\/\\e/g' -e "s/^[.']/\\\\\&&/"
  printf '.fi\n'
done >>"$commands_roff"
help2man --locale=C.UTF-8 --no-info --version-string="$version" --section=1 --include="$commands_roff" \
  --name="the ORVELKAM equalizer outside a DAW: render, curve, info, state, params" \
  "$build/orvelkam" | gzip -9n >"$root/usr/share/man/man1/orvelkam.1.gz"

find "$root" -type d -exec chmod 755 {} +
find "$root/usr" -type f -exec chmod 644 {} +
chmod 755 "$root/usr/bin/orvelkam"

# dpkg-shlibdeps reads the package's name from a debian/control beside it.
mkdir -p "$work/debian"
printf 'Source: orvelkam\n\nPackage: orvelkam\nArchitecture: amd64\n' >"$work/debian/control"
depends=$(cd "$work" && dpkg-shlibdeps -O \
  -eorvelkam/usr/bin/orvelkam -eorvelkam/usr/lib/clap/ORVELKAM.clap \
  -eorvelkam/usr/lib/vst3/ORVELKAM.vst3/Contents/x86_64-linux/ORVELKAM.so 2>/dev/null |
  sed -n 's/^shlibs:Depends=//p')
[ -n "$depends" ] || { echo "make-deb.sh: dpkg-shlibdeps found no dependencies" >&2; exit 1; }
size=$(du -sk --exclude=DEBIAN "$root" | cut -f1)
sed -e "s/@VERSION@/$version/" -e "s/@INSTALLED_SIZE@/$size/" -e "s/@DEPENDS@/$depends/" \
  -e "s/@MAINTAINER@/${ORVELKAM_DEB_MAINTAINER:-Tanvik <orvelkam@tanvik.invalid>}/" \
  "$here/debian/control.in" >"$root/DEBIAN/control"
(cd "$root" && find usr -type f -print0 | LC_ALL=C sort -z | xargs -0 md5sum >DEBIAN/md5sums)
chmod 644 "$root/DEBIAN/control" "$root/DEBIAN/md5sums"

deb=$build/orvelkam_${version}_amd64.deb
dpkg-deb --root-owner-group -Zxz --build "$root" "$deb" >/dev/null
echo "$deb"
