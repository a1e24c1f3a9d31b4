#!/usr/bin/env bash
# Builds the wizard, the FTP helper and the reference update server, and runs the whole
# wizard on a sandboxed workstation against them and a local FTP server. With a display it
# opens there; without one it runs under Xvfb and leaves a screenshot of each step and the
# run log in out/demo/ (or $DEMO_OUT).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh --demo
source scripts/compiler-cache.sh
cmake -S . -B build -DQL_WARNINGS_AS_ERRORS=ON "${ccache_cmake_args[@]}"
cmake --build build -j"$(nproc)" --target qlstep1 kovftp qlupdate-server
/usr/bin/python3 tools/demo.py --build build --out "${DEMO_OUT:-out/demo}" "$@"
