#!/usr/bin/env bash
# Builds the wizard and runs it on a sandboxed workstation. With a display it opens there;
# without one it runs under Xvfb and leaves screenshots and the run log in out/demo/.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh
cmake -S . -B build
cmake --build build -j"$(nproc)" --target qlstep1
/usr/bin/python3 tools/demo.py --qlstep1 build/qlstep1 --out "${DEMO_OUT:-out/demo}" "$@"
