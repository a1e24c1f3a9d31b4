#!/usr/bin/env bash
# Builds everything and runs every test: unit, component and end-to-end (the real window
# under Xvfb, which the tests start themselves).
#   scripts/test.sh --all        every suite below, one after the other, then the packages
#                                (scripts/package.sh --test) beside the Windows run
#                                (scripts/test-windows.sh): what CI runs
#   scripts/test.sh              the normal build in build/, clang-tidy (.clang-tidy) on
#                                its own sources (those whose preprocessed text, flags
#                                and checks are what a clean run saw are not checked
#                                again; QL_TIDY=fresh: all of them), and every test
#   scripts/test.sh --quick      the normal build in build/ and every test but those
#                                labelled long (the fault table, the crash states, the
#                                rollout): the inner loop
#   scripts/test.sh --sanitize   AddressSanitizer + UndefinedBehaviorSanitizer build in
#                                build-asan/, unit and component tests only
#   scripts/test.sh --release    the Release build with Debian's packaging flags in
#                                build-release/, every test but the end-to-end ones
# The Windows build and its tests under Wine are scripts/test-windows.sh.
# Each phase says how long it took as it ends, and the run's phases are kept as a table in
# its build folder: timings.txt (--all: build/timings-all.txt, one line per suite).
set -euo pipefail
cd "$(dirname "$0")/.."

# phase TABLE NAME COMMAND...: runs the command, then prints and records its time.
# A phase that fails is recorded too, and its status returned.
phase() {
  local table=$1 name=$2 start=$SECONDS rc=0
  shift 2
  "$@" || rc=$?
  local took=$((SECONDS - start))
  [ "$rc" -eq 0 ] || name="$name (failed)"
  printf '== %s: %d min %02d s\n' "$name" $((took / 60)) $((took % 60))
  printf '%-44s %6d s\n' "$name" "$took" >>"$table"
  return "$rc"
}

if [ "${1:-}" = "--all" ]; then
  mkdir -p build
  table="$PWD/build/timings-all.txt"
  : >"$table"
  phase "$table" "scripts/test.sh" bash scripts/test.sh
  phase "$table" "scripts/test.sh --sanitize" bash scripts/test.sh --sanitize
  phase "$table" "scripts/test.sh --release" bash scripts/test.sh --release
  # The packages' test is mostly dpkg, lintian and the installed programs, one process at a
  # time: it runs beside the Windows run, which leaves a core idle much of the time. Its
  # output is kept in build/package-test.log and shown when both have ended. Whatever
  # either installs is installed first, so that neither waits for the other's apt-get.
  bash scripts/deps.sh
  bash scripts/deps.sh --windows
  started=$SECONDS
  package_log="$PWD/build/package-test.log"
  phase "$table" "scripts/package.sh --test" bash scripts/package.sh --test \
    >"$package_log" 2>&1 &
  package_pid=$!
  windows_rc=0
  phase "$table" "scripts/test-windows.sh" bash scripts/test-windows.sh || windows_rc=$?
  package_rc=0
  wait "$package_pid" || package_rc=$?
  echo "== scripts/package.sh --test, which ran beside scripts/test-windows.sh ($package_log):"
  cat "$package_log"
  took=$((SECONDS - started))
  printf '%-44s %6d s\n' "the two side by side" "$took" >>"$table"
  echo "== Each suite's time (seconds), in $table; each suite's phases in its build folder's timings.txt:"
  cat "$table"
  if [ "$windows_rc" -ne 0 ] || [ "$package_rc" -ne 0 ]; then exit 1; fi
  exit 0
fi

bash scripts/deps.sh
source scripts/compiler-cache.sh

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
cmake_args=(-DQL_WARNINGS_AS_ERRORS=ON "${ccache_cmake_args[@]}")
ctest_args=()
if [ "${1:-}" = "--sanitize" ]; then
  build=build-asan
  cmake_args+=(-DQL_SANITIZE=ON -DQL_BUILD_GUI=OFF -DCMAKE_BUILD_TYPE=Debug)
  ctest_args=(-LE e2e)
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
elif [ "${1:-}" = "--quick" ]; then
  ctest_args=(-LE long)
elif [ "${1:-}" = "--release" ]; then
  build=build-release
  source scripts/release-flags.sh
  cmake_args+=("${release_cmake_args[@]}")
  ctest_args=(-LE e2e)
fi

cmake -S . -B "$build" "${cmake_args[@]}"
table="$PWD/$build/timings.txt"
: >"$table"
phase "$table" "build ($build)" cmake --build "$build" -j"$(nproc)"
if [ -z "${1:-}" ]; then
  # The checks of .clang-tidy on the programs' and libraries' own files (the tests and the
  # test support are held to the compiler's warnings); any finding fails the run. A source
  # that came out clean is checked again only when what clang-tidy sees of it changed (its
  # text after the preprocessor, its flags, the checks): tools/tidy.py. QL_TIDY=fresh
  # checks every source whatever was kept.
  tidy_args=(--build "$build" -j "$(nproc)")
  case "${QL_TIDY:-}" in
    "") ;;
    fresh) tidy_args+=(--fresh) ;;
    *) echo "QL_TIDY=${QL_TIDY}: unset it, or set it to fresh to check every source anew" >&2
      exit 2 ;;
  esac
  phase "$table" "clang-tidy" /usr/bin/python3 tools/tidy.py "${tidy_args[@]}"
fi
# The entries run side by side, one per core: each picks its own free ports, displays and
# temporary folders. ctest's own report gives each entry's time for the table, failed
# entries included.
junit="$PWD/$build/ctest-junit.xml"
rm -f "$junit"
status=0
phase "$table" "ctest ($build)" ctest --test-dir "$build" --parallel "$(nproc)" \
  --output-on-failure --timeout 900 \
  --output-junit "$junit" "${ctest_args[@]}" || status=$?
if [ -f "$junit" ]; then
  /usr/bin/python3 - "$junit" >>"$table" <<'PY'
import sys
import xml.etree.ElementTree as ET

for case in ET.parse(sys.argv[1]).getroot().iter("testcase"):
    print("  %-42s %6.0f s" % (case.get("name"), float(case.get("time") or 0)))
PY
fi
echo "== Phases of this run (seconds), in $table:"
cat "$table"
exit "$status"
