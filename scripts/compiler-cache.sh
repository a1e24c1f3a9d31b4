# Sourced by the build scripts: the compiler cache (ccache), on unless QL_CCACHE=0. Its folder
# is outside the clone (CCACHE_DIR, else ~/.cache/ccache), and paths are hashed relative to
# the clone, so that a fresh clone of the same sources hits what an earlier one compiled.
# Sets ccache_cmake_args for cmake's command line; the environment carries the same to the
# builds that cmake is not called for here (the Debian package's).
ccache_cmake_args=()
if [ "${QL_CCACHE:-1}" != 0 ] && command -v ccache >/dev/null 2>&1; then
  export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
  export CCACHE_NOHASHDIR=1
  export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
  ccache_cmake_args=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
else
  ccache_cmake_args=(-UCMAKE_C_COMPILER_LAUNCHER -UCMAKE_CXX_COMPILER_LAUNCHER)
fi
