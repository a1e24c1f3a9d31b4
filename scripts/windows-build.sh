#!/usr/bin/env bash
# Builds the Windows programs on this Debian machine with the mingw-w64 cross compiler:
# qlstep1.exe, kovftp.exe and the test programs land in build-win/, each one self-contained
# (linked -static, no runtime DLLs to ship). Installs the Debian packages it needs when they
# are missing, as root, through sudo, or by saying what to install.
#   scripts/windows-build.sh [extra cmake --build arguments, e.g. --target qlstep1]
# QL_NATIVE_UPDATE_SERVER in the environment names the POSIX build's qlupdate-server, which
# the Windows tests start (scripts/test-windows.sh sets it).
set -euo pipefail
cd "$(dirname "$0")/.."

# The compiler, GoogleTest's sources for the cross build, libgcrypt's static libraries,
# and what runs and shows the programs under Wine (scripts/test-windows.sh).
bash scripts/deps.sh --windows

source scripts/compiler-cache.sh
cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
  -DQL_WARNINGS_AS_ERRORS=ON "${ccache_cmake_args[@]}" \
  ${QL_NATIVE_UPDATE_SERVER:+"-DQL_NATIVE_UPDATE_SERVER=$QL_NATIVE_UPDATE_SERVER"}
cmake --build build-win -j"$(nproc)" "$@"
