#!/usr/bin/env bash
# Builds everything and runs every test: unit, component and end-to-end (the real window
# under Xvfb, which the tests start themselves).
#   scripts/test.sh --all        every suite below, one after the other, and the packages
#                                (scripts/package.sh --test): what CI runs
#   scripts/test.sh              the normal build in build/, clang-tidy (.clang-tidy) on
#                                its own sources, and every test
#   scripts/test.sh --sanitize   AddressSanitizer + UndefinedBehaviorSanitizer build in
#                                build-asan/, unit and component tests only
#   scripts/test.sh --release    the Release build with Debian's packaging flags in
#                                build-release/, every test but the end-to-end ones
# The Windows build and its tests under Wine are scripts/test-windows.sh.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${1:-}" = "--all" ]; then
  bash scripts/test.sh
  bash scripts/test.sh --sanitize
  bash scripts/test.sh --release
  bash scripts/package.sh --test
  bash scripts/test-windows.sh
  exit 0
fi

bash scripts/deps.sh

# The sources' #include lines run one way through the layers, and the sources are formatted
# as .clang-format says.
/usr/bin/python3 tools/check_layers.py
find src \( -name '*.cpp' -o -name '*.h' \) -print0 | xargs -0 clang-format --dry-run --Werror
if [ -z "${1:-}" ]; then
  # The rollout holds to ansible-lint's strictest profile; offline: nothing is fetched.
  ansible-lint --offline --profile production --nocolor \
    deploy/ansible/site.yml deploy/ansible/roles/qlstep1_workstation
fi

build=build
# Our own builds stop at the first warning; a packager's build does not (the default).
cmake_args=(-DQL_WARNINGS_AS_ERRORS=ON)
ctest_args=()
if [ "${1:-}" = "--sanitize" ]; then
  build=build-asan
  cmake_args+=(-DQL_SANITIZE=ON -DQL_BUILD_GUI=OFF -DCMAKE_BUILD_TYPE=Debug)
  ctest_args=(-LE e2e)
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
elif [ "${1:-}" = "--release" ]; then
  build=build-release
  source scripts/release-flags.sh
  cmake_args+=("${release_cmake_args[@]}")
  ctest_args=(-LE e2e)
fi

cmake -S . -B "$build" "${cmake_args[@]}"
cmake --build "$build" -j"$(nproc)"
if [ -z "${1:-}" ]; then
  # The checks of .clang-tidy on the programs' and libraries' own files (the tests and the
  # test support are held to the compiler's warnings); any finding fails the run.
  run-clang-tidy -p "$build" -quiet -j"$(nproc)" -header-filter="$PWD/src/" \
    -extra-arg=-Wno-unknown-warning-option "^$PWD/src/(?!testing/)(?!.*_test\.cpp$)" \
    > "$build/clang-tidy.log" 2>&1 || { sed 's/\x1b\[[0-9;]*m//g' "$build/clang-tidy.log" |
      grep -E "(error|warning):" | grep -v "unknown warning option" >&2; exit 1; }
fi
ctest --test-dir "$build" --output-on-failure --timeout 900 "${ctest_args[@]}"
