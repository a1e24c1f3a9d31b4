# Sourced by scripts/test.sh and scripts/package.sh: the cmake arguments of the Release
# build with Debian's packaging flags (dpkg-buildflags), as a packager builds it.
release_cmake_args=(-DCMAKE_BUILD_TYPE=Release
  "-DCMAKE_CXX_FLAGS=$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
  "-DCMAKE_EXE_LINKER_FLAGS=$(dpkg-buildflags --get LDFLAGS)"
  "-DCMAKE_SHARED_LINKER_FLAGS=$(dpkg-buildflags --get LDFLAGS)")
