#!/usr/bin/env bash
# Makes the packages with CMake's packager (cpack); they land in out/packages/.
#   scripts/package.sh            the Debian packages qlstep1 (the wizard and kovftp) and
#                                 qlupdate-server, from the Release build with Debian's
#                                 flags in build-release/
#   scripts/package.sh --windows  the zip of the Windows build in build-win/
#                                 (scripts/windows-build.sh)
#   scripts/package.sh --test     the Debian packages, then installs them on this machine,
#                                 runs them, removes and purges them (as root, or through
#                                 sudo: tests/deploy/test_packages.py)
set -euo pipefail
cd "$(dirname "$0")/.."
out="$PWD/out/packages"
mkdir -p "$out"

if [ "${1:-}" = "--windows" ]; then
  bash scripts/windows-build.sh --target qlstep1 kovftp
  rm -f "$out"/qlstep1-*-windows-*.zip
  (cd build-win && cpack -G ZIP -B "$out")
  rm -rf "$out/_CPack_Packages"
  exit 0
fi

bash scripts/deps.sh
source scripts/release-flags.sh
cmake -S . -B build-release -DQL_WARNINGS_AS_ERRORS=ON "${release_cmake_args[@]}"
cmake --build build-release -j"$(nproc)" --target qlstep1 kovftp qlupdate-server
rm -f "$out"/*.deb
(cd build-release && cpack -G DEB -B "$out")
rm -rf "$out/_CPack_Packages"
ls -l "$out"/*.deb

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
