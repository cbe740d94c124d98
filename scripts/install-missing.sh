#!/usr/bin/env bash
# Installs those of the named Debian packages that are not installed yet (as root, or
# with sudo), so that a fresh machine gets what a build needs and a set-up one waits for nothing.
#   scripts/install-missing.sh PACKAGE...
set -euo pipefail
missing=()
for p in "$@"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "== installing: ${missing[*]}"
sudo=""; [ "$(id -u)" -eq 0 ] || sudo=sudo
# Another apt-get or an automatic update may hold the package lock: wait for it (up to
# 10 minutes) instead of failing at once, and say why nothing seems to happen.
lock_wait=(-o DPkg::Lock::Timeout=600)
if ! command -v fuser >/dev/null; then
  echo "   (should another program hold apt's lock, this waits for it, up to 10 minutes)"
elif $sudo fuser /var/lib/dpkg/lock-frontend /var/lib/dpkg/lock /var/lib/apt/lists/lock >/dev/null 2>&1; then
  echo "== another program holds apt's lock (an update running?): waiting for it, up to 10 minutes"
fi
$sudo apt-get "${lock_wait[@]}" update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get "${lock_wait[@]}" install -y -qq "${missing[@]}" >/dev/null
