#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need, when missing.
# As root it runs apt-get itself; otherwise it uses sudo, or says what to install.
#   scripts/deps.sh             the packages of the POSIX build and all its tests
#   scripts/deps.sh --demo      only what the build and scripts/demo.sh need
#   scripts/deps.sh --windows   the Windows build, Wine and the Windows packages' tools
#   scripts/deps.sh PKG...      these packages instead
set -euo pipefail

# The build: compilers, libraries, GoogleTest (CMake looks for it in every build).
build=(
  cmake make g++ pkg-config ccache
  libfltk1.3-dev libcurl4-openssl-dev libcpp-httplib-dev libsqlite3-dev libgcrypt20-dev libpq-dev
  libgtest-dev libgmock-dev
)
# The demo: the test servers in Python, the manifest's signature, Xvfb and xdotool.
demo=(
  python3 python3-pyftpdlib python3-openssl python3-cryptography
  xvfb xauth xdotool xclip imagemagick x11-utils fonts-dejavu-core
)
# The Windows build (the cross compiler, GoogleTest's sources), Wine with a display and a
# window manager for its tests, and what makes and signs the Windows Installer package.
windows=(
  cmake make g++-mingw-w64-x86-64-posix googletest
  libgcrypt-mingw-w64-dev libgpg-error-mingw-w64-dev
  wine wine64 xvfb xauth openbox wixl msitools osslsigncode openssl
)
if [ "${1:-}" = "--demo" ]; then
  packages=("${build[@]}" "${demo[@]}")
elif [ "${1:-}" = "--windows" ]; then
  packages=("${windows[@]}")
elif [ $# -gt 0 ]; then
  packages=("$@")
else
  packages=(
    "${build[@]}" "${demo[@]}" dpkg-dev clang-format clang-tidy openssl
    tinyproxy e2fsprogs procps ansible ansible-lint strace postgresql postgresql-client
    debhelper lintian systemd man-db
  )
fi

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
# Another install (a fresh machine's automatic upgrades among them) may hold the package
# manager's locks. apt waits for dpkg's lock itself (DPkg::Lock::Timeout), not for the lock
# of its lists: a step refused for a lock is tried again, for up to ten minutes.
apt() {
  local deadline=$((SECONDS + 600)) said
  said=$(mktemp)
  until "${apt_get[@]}" -o DPkg::Lock::Timeout=600 "$@" 2>"$said"; do
    if [ "$SECONDS" -lt "$deadline" ] && grep -qiE "could not get lock|unable to (acquire|lock)" "$said"; then
      echo "The package manager is busy (another install holds its lock); waiting ..." >&2
      sleep 10
      continue
    fi
    cat "$said" >&2
    rm -f "$said"
    return 1
  done
  cat "$said" >&2
  rm -f "$said"
}
apt update -q
apt install -y -q --no-install-recommends "${missing[@]}"
