#!/usr/bin/env bash
# The Debian package's stage of check.sh: makes orvelkam_VERSION_amd64.deb from a plain build
# (packaging/make-deb.sh), lets lintian judge it (no error, no warning), installs it on this
# machine with apt-get, checks the installed plug-ins where hosts find them (the CLAP
# validator, the VST 3 SDK's validator, Ardour's VST3 scanner on the system folder with no
# VST3_PATH), the man page, the command and its bash completion, then removes it and checks
# that nothing of it is left. Needs root (it installs a package); CLAP_VALIDATOR and VST3_VALIDATOR as in check.sh.
#   scripts/deb-check.sh [BUILD_FOLDER]      (default build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
if [ "$(id -u)" -ne 0 ]; then
  echo "deb-check.sh: installing the package needs root" >&2
  exit 1
fi
scripts/install-missing.sh dpkg-dev help2man lintian man-db ardour python3
deb=$(packaging/make-deb.sh "$build")
echo "$(basename "$deb"): $(stat -c %s "$deb") bytes"

echo "-- lintian"
lintian --fail-on error,warning --allow-root "$deb"

scratch=$(mktemp -d "${TMPDIR:-/tmp}/orvelkam-deb.XXXXXX")
installed=false
cleanup() {
  if $installed; then apt-get remove -y -qq -o DPkg::Lock::Timeout=600 orvelkam >/dev/null || true; fi
  rm -rf "$scratch"
}
trap cleanup EXIT
failed() { echo "FAILED: $*" >&2; exit 1; }

if dpkg-query -W -f='${Status}' orvelkam 2>/dev/null | grep -q 'install ok installed'; then
  failed "orvelkam is installed on this machine already; this check would remove it"
fi
echo "-- apt-get install ./$(basename "$deb")"
installed=true
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq -o DPkg::Lock::Timeout=600 "$(realpath "$deb")" >/dev/null
files=$(dpkg -L orvelkam)

executable() { [ -n "${1:-}" ] && [ -f "$1" ] && [ -x "$1" ]; }
if executable "${CLAP_VALIDATOR:-}"; then
  echo "-- the CLAP validator on /usr/lib/clap/ORVELKAM.clap"
  python3 scripts/clap-validator-check.py --fuzz-seconds 5 "$CLAP_VALIDATOR" /usr/lib/clap/ORVELKAM.clap ||
    failed "the CLAP validator on /usr/lib/clap/ORVELKAM.clap"
else
  echo "SKIPPED on the package: the CLAP validator (CLAP_VALIDATOR)"
fi
if executable "${VST3_VALIDATOR:-}"; then
  "$VST3_VALIDATOR" /usr/lib/vst3/ORVELKAM.vst3 >"$scratch/vst3-validator.log" 2>&1 ||
    { cat "$scratch/vst3-validator.log" >&2; failed "the VST3 validator on /usr/lib/vst3/ORVELKAM.vst3"; }
  echo "vst3-validator on /usr/lib/vst3/ORVELKAM.vst3: $(grep -m1 '^Result:' "$scratch/vst3-validator.log")"
else
  echo "SKIPPED on the package: the VST 3 SDK's validator (VST3_VALIDATOR)"
fi

# Ardour's scanner with a fresh HOME and cache and no VST3_PATH, on the system folder's bundle.
(
  unset VST3_PATH
  export HOME=$scratch/home XDG_CONFIG_HOME=$scratch/config XDG_CACHE_HOME=$scratch/cache
  mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME"
  LD_LIBRARY_PATH=/usr/lib/ardour7${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH} \
    /usr/lib/ardour7/ardour-vst3-scanner -v -f /usr/lib/vst3/ORVELKAM.vst3 >"$scratch/scanner.log" 2>&1 ||
    { cat "$scratch/scanner.log" >&2; failed "Ardour's VST3 scanner on /usr/lib/vst3/ORVELKAM.vst3"; }
  python3 scripts/ardour-check.py scan "$XDG_CACHE_HOME" ||
    { cat "$scratch/scanner.log" >&2; failed "Ardour's scanner does not list /usr/lib/vst3/ORVELKAM.vst3"; }
)
echo "Ardour's VST3 scanner lists ORVELKAM from /usr/lib/vst3"

if [ -e /usr/share/man/man1/orvelkam.1.gz ]; then
  MANPAGER=cat MANWIDTH=80 man orvelkam 2>/dev/null | grep -q 'orvelkam render' || failed "man orvelkam"
  echo "man orvelkam: $(MANPAGER=cat man orvelkam 2>/dev/null | wc -l) lines"
else
  # Slim container images tell dpkg to leave out /usr/share/man (/etc/dpkg/dpkg.cfg.d).
  grep -rqs 'path-exclude.*/usr/share/man' /etc/dpkg/dpkg.cfg.d/ || failed "the man page was not installed"
  echo "SKIPPED: man orvelkam (this machine's dpkg leaves out /usr/share/man)"
fi
( cd "$scratch" && env -u ORVELKAM_CLAP HOME="$scratch/home" orvelkam --help | grep -q '^usage: orvelkam' ) ||
  failed "orvelkam --help"
( cd "$scratch" && env -u ORVELKAM_CLAP HOME="$scratch/home" orvelkam info >/dev/null ) ||
  failed "orvelkam info does not find /usr/lib/clap/ORVELKAM.clap"
echo "orvelkam --help works, and orvelkam info finds /usr/lib/clap/ORVELKAM.clap"
# The bash completion: the commands, and a command's options as its --help lists them.
completes() {  # WORDS...: what completing the last word offers
  bash -c 'source /usr/share/bash-completion/completions/orvelkam
           COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _orvelkam; echo "${COMPREPLY[*]}"' completes "$@"
}
[ "$(completes orvelkam cu)" = curve ] || failed "bash completion of the command curve"
[ "$(completes orvelkam render --no-d)" = --no-dither ] || failed "bash completion of render --no-dither"
echo "bash completion: commands and options"

echo "-- apt-get remove orvelkam"
DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq -o DPkg::Lock::Timeout=600 orvelkam >/dev/null
installed=false
status=$(dpkg-query -W -f='${db:Status-Status}' orvelkam 2>/dev/null || true)
[ -z "$status" ] || [ "$status" = not-installed ] || failed "dpkg still knows orvelkam as $status"
# Every file must be gone, and every folder of ours; shared folders (/usr/lib/vst3 may hold
# other plug-ins) stay when something else is in them.
left=()
while read -r path; do
  if [ -d "$path" ] && [ ! -L "$path" ]; then
    case ${path,,} in *orvelkam*) ;; *) continue ;; esac
  fi
  [ -e "$path" ] && left+=("$path")
done <<<"$files"
[ ${#left[@]} -eq 0 ] || failed "apt-get remove left: ${left[*]}"
echo "$(basename "$deb"): passed"
