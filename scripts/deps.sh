#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need, when missing.
# As root it runs apt-get itself; otherwise it uses sudo, or says what to install.
#   scripts/deps.sh             the packages of the POSIX build and its tests
#   scripts/deps.sh PKG...      these packages instead
set -euo pipefail

packages=("$@")
[ ${#packages[@]} -gt 0 ] || packages=(
  cmake make g++ pkg-config dpkg-dev clang-format clang-tidy
  libfltk1.3-dev libcurl4-openssl-dev libcpp-httplib-dev libsqlite3-dev libgcrypt20-dev libpq-dev
  libgtest-dev libgmock-dev
  python3 python3-pyftpdlib python3-openssl openssl python3-cryptography
  xvfb xauth xdotool xclip imagemagick x11-utils fonts-dejavu-core
  tinyproxy e2fsprogs procps ansible ansible-lint strace postgresql postgresql-client
  debhelper lintian systemd man-db
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing missing packages: ${missing[*]}"
if [ "$(id -u)" -eq 0 ]; then
  apt_get=(apt-get)
elif command -v sudo >/dev/null 2>&1; then
  apt_get=(sudo apt-get)
else
  echo "Please install them as root: apt-get install --no-install-recommends ${missing[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
"${apt_get[@]}" update -q
"${apt_get[@]}" install -y -q --no-install-recommends "${missing[@]}"
