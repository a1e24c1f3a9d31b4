#!/usr/bin/env bash
# Builds the Windows programs (scripts/windows-build.sh) and runs their tests with ctest
# under Wine, in a Wine prefix of this run's own that is removed at the end.
#   scripts/test-windows.sh [extra ctest arguments, e.g. -R qlcore_tests]
set -euo pipefail
cd "$(dirname "$0")/.."

# The reference update server is a POSIX program; the Windows tests use the POSIX build's,
# which the Windows build is told of.
bash scripts/deps.sh
source scripts/compiler-cache.sh
cmake -S . -B build -DQL_WARNINGS_AS_ERRORS=ON "${ccache_cmake_args[@]}" >/dev/null
cmake --build build -j"$(nproc)" --target qlupdate-server
QL_NATIVE_UPDATE_SERVER="$PWD/build/qlupdate-server" bash scripts/windows-build.sh

prefix="$(mktemp -d /tmp/qlwine.XXXXXX)"
export WINEPREFIX="$prefix"
export WINEDEBUG=-all
# No .NET or Gecko installer prompts, no desktop menu entries.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"

# The server keeps its socket folder under /tmp, named after the prefix's device and inode.
server_dir="server-$(stat -c '%D' "$prefix")-$(printf '%x' "$(stat -c '%i' "$prefix")")"

stop_wine() {
  timeout 60 wineserver -k >/dev/null 2>&1 || true
  timeout 60 wineserver -w >/dev/null 2>&1 || true
  rm -rf "$prefix"
  for dir in /tmp/wine-*/"$server_dir"; do
    [ -d "$dir" ] || continue
    rm -rf "$dir"
    rmdir "$(dirname "$dir")" 2>/dev/null || true
  done
}
trap stop_wine EXIT

# Wine's background services inherit the output of whoever starts them first and keep it
# open; started here with every stream redirected, they never hold ctest's pipes, and the
# persistent server keeps them for every test of the run.
wineserver -p </dev/null >/dev/null 2>&1
timeout 300 wine wineboot </dev/null >/dev/null 2>&1

# The entries run side by side, one per core, as on POSIX.
ctest --test-dir build-win --parallel "$(nproc)" --output-on-failure --timeout 600 "$@"

# The zip of the Windows build: what it holds, and its programs in this prefix.
bash scripts/package.sh --windows
/usr/bin/python3 tests/deploy/test_packages.py --zip "$(ls out/packages/qlstep1-*-windows-*.zip)"

# The Windows Installer package: its tables and signatures (a test CA of the run's own), then
# installed with its settings, run against the real servers, upgraded and removed in this
# prefix. The test makes its packages itself, from the programs in build-win/.
/usr/bin/python3 tests/deploy/test_msi.py --build-dir build-win --server build/qlupdate-server
