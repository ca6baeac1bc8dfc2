#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only when one is missing (systemd
# only for systemd-analyze, which checks the unit file; nothing is started).
set -euo pipefail
packages=(build-essential cmake pkg-config libcpprest-dev libssl-dev zlib1g-dev libsqlite3-dev
          libpugixml-dev libsystemd-dev libgtest-dev libgmock-dev openssl python3 python3-cryptography
          systemd)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi
echo "install-deps: installing ${missing[*]}"
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo
$SUDO apt-get update
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
