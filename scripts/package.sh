#!/usr/bin/env bash
# Makes the packages; they land in out/packages/.
#   scripts/package.sh            the Debian packages qlstep1 (the wizard and kovftp) and
#                                 qlupdate-server, with their -dbgsym packages, made by
#                                 debhelper (debian/) in a copy of the sources in
#                                 out/deb-build/, then checked with lintian and the
#                                 server unit's exposure with systemd-analyze
#   scripts/package.sh --windows [--sign-cert FILE --sign-key FILE [--timestamp URL]]
#                                 the zip of the Windows build in build-win/
#                                 (scripts/windows-build.sh) and the Windows Installer
#                                 package qlstep1-VERSION-x64.msi; with a certificate and
#                                 its key, both programs and the package are signed
#                                 (Authenticode), else nothing is, and it says so
#   scripts/package.sh --test     the Debian packages, then installs them on this machine,
#                                 runs them, removes and purges them (as root, or through
#                                 sudo: tests/deploy/test_packages.py)
set -euo pipefail
cd "$(dirname "$0")/.."
out="$PWD/out/packages"
mkdir -p "$out"

if [ "${1:-}" = "--windows" ]; then
  shift
  bash scripts/windows-build.sh --target qlstep1 kovftp
  # wixl builds the Windows Installer package; osslsigncode signs the programs and it
  # (both from scripts/deps.sh --windows, which the Windows build installs).
  rm -f "$out"/qlstep1-*-windows-*.zip "$out"/qlstep1-*-x64.msi
  /usr/bin/python3 tools/windows_installer.py --build-dir build-win --out "$out" "$@"
  exit 0
fi

bash scripts/deps.sh
# Making and checking the packages: debhelper, lintian, systemd for systemd-analyze (it only
# installs the files here; nothing starts unless systemd already runs the machine), and man
# for the test of the manual pages.
bash scripts/deps.sh debhelper lintian systemd man-db libpq-dev
# The package's build goes through the compiler cache too (cmake reads the environment).
source scripts/compiler-cache.sh

# debian/changelog gives the packages their version: it must be the project's.
project_version=$(sed -n 's/^project(qlstep1 VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
package_version=$(dpkg-parsechangelog -S Version)
if [ "${package_version%%-*}" != "$project_version" ]; then
  echo "debian/changelog says $package_version, CMakeLists.txt $project_version" >&2
  exit 1
fi
dpkg-checkbuilddeps

# dpkg-buildpackage writes into the source folder and puts the packages beside it: it works
# on a copy of the sources (the checkout's files, tracked or new, without build folders), so
# that the tree stays clean.
work="$PWD/out/deb-build"
rm -rf "$work"
mkdir -p "$work/qlstep1"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' f; do
      # A file deleted but not yet committed is listed and left out.
      if [ -e "$f" ] || [ -L "$f" ]; then printf '%s\0' "$f"; fi
    done | tar --null -T - -cf - | tar -xf - -C "$work/qlstep1"
else
  tar --exclude='./build*' --exclude=./out -cf - . | tar -xf - -C "$work/qlstep1"
fi
(cd "$work/qlstep1" &&
  DEB_BUILD_OPTIONS="parallel=2 ${DEB_BUILD_OPTIONS:-}" \
    dpkg-buildpackage -b -us -uc)
rm -f "$out"/*.deb "$out"/*.ddeb "$out"/*.changes "$out"/*.buildinfo
mv "$work"/*.deb "$work"/*.changes "$work"/*.buildinfo "$out"/
mv "$work"/*.ddeb "$out"/ 2>/dev/null || true
ls -l "$out"/*.deb

# Debian's checks of both packages (and their -dbgsym): no error and no warning.
lintian --fail-on error,warning "$out"/qlstep1_*.changes
# The server's unit: its exposure as systemd rates it (at most 2.0 of 10).
systemd-analyze security --offline=yes --threshold=20 deploy/packaging/qlupdate-server.service

if [ "${1:-}" = "--test" ]; then
  run_as_root=()
  if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null 2>&1; then
      echo "Testing the packages installs them: run scripts/package.sh --test as root" >&2
      exit 1
    fi
    run_as_root=(sudo)
  fi
  "${run_as_root[@]}" /usr/bin/python3 tests/deploy/test_packages.py \
    --workstation "$(ls "$out"/qlstep1_*.deb)" --server "$(ls "$out"/qlupdate-server_*.deb)"
fi
