#!/usr/bin/env bash
# The per-user install, as an unprivileged user: `cmake --install BUILD --prefix ~
# --component user --strip` into a fresh home folder must put ORVELKAM.clap into ~/.clap,
# the bundle into ~/.vst3 and orvelkam into ~/.local/bin without root, and that orvelkam must
# find that plug-in. Run as root, the install runs as "nobody" (with the build's install
# manifest, the one file it writes there, made nobody's for the run); when nobody cannot read the
# build folder (a clone in a 0700 home folder), a copy of the sources is built for it instead
# (the plug-ins and the command only).
#   scripts/user-install-check.sh [BUILD_FOLDER]     (default build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${1:-build}" && pwd)
jobs=$(nproc 2>/dev/null || echo 2)
scratch=$(mktemp -d "${TMPDIR:-/tmp}/orvelkam-user.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
chmod 755 "$scratch"
failed() { echo "FAILED: $*" >&2; exit 1; }

as_user=()
if [ "$(id -u)" -eq 0 ]; then
  as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
  chown 65534:65534 "$scratch"
fi
home=$scratch/home
"${as_user[@]}" mkdir "$home"
user() { "${as_user[@]}" env HOME="$home" "$@"; }

if ! user test -r "$build/cmake_install.cmake"; then
  echo "-- $(user id -un) cannot read $build: building a copy of the sources for it"
  mkdir "$scratch/src"
  tar --exclude='./build*' --exclude=./.git -cf - . | tar -xf - -C "$scratch/src"
  chown -R --reference="$scratch" "$scratch/src"
  user cmake -S "$scratch/src" -B "$scratch/src/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DORVELKAM_BUILD_TESTS=OFF -DORVELKAM_BUILD_BENCH=OFF >/dev/null
  user cmake --build "$scratch/src/build" -j "$jobs" --target orvelkam_clap orvelkam_vst3 orvelkam >/dev/null
  build=$scratch/src/build
elif [ ${#as_user[@]} -gt 0 ]; then
  # The one file cmake --install writes into the build folder is handed to nobody for the run.
  manifest=$build/install_manifest_user.txt
  touch "$manifest"
  chown 65534:65534 "$manifest"
  trap 'rm -rf "$scratch" "$manifest"' EXIT
fi

echo "-- as $(user id -un): cmake --install $build --prefix ~ --component user --strip"
user cmake --install "$build" --prefix "$home" --component user --strip >"$scratch/install.log" 2>&1 ||
  { cat "$scratch/install.log" >&2; failed "the per-user install failed"; }
for want in .clap/ORVELKAM.clap .vst3/ORVELKAM.vst3/Contents/x86_64-linux/ORVELKAM.so .local/bin/orvelkam; do
  [ -f "$home/$want" ] || failed "not installed: ~/$want"
done
found=$(cd "$home" && find . -type f | LC_ALL=C sort | tr '\n' ' ')
[ "$found" = "./.clap/ORVELKAM.clap ./.local/bin/orvelkam ./.vst3/ORVELKAM.vst3/Contents/x86_64-linux/ORVELKAM.so " ] ||
  failed "the per-user install made: $found"
(cd "$home" && user env -u ORVELKAM_CLAP "$home/.local/bin/orvelkam" info >/dev/null) ||
  failed "~/.local/bin/orvelkam does not find ~/.clap/ORVELKAM.clap"
echo "per-user install as $(user id -un): ~/.clap, ~/.vst3, ~/.local/bin/orvelkam, which finds its plug-in"
