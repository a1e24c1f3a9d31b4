# kovftp on libcurl, with its FLTK progress window, and its tests and benchmark.
# CMakeLists.txt includes this file in the POSIX build, after it has defined qlcore,
# GoogleTest and the test helpers (QL_SANDBOX_SOURCES).

# The FTP helper the wizard runs to move the update service's files. Its logic lives in
# kovftp_core (no GUI toolkit), which the program and the tests share.
add_library(kovftp_core STATIC
  src/kovftp/kovftp_args.cpp
  src/kovftp/secret.cpp
  src/kovftp/pace.cpp
  src/kovftp/transfer.cpp
  src/kovftp/progress_stderr.cpp
  src/kovftp/progress_window.cpp
  src/kovftp/process_guard-posix.cpp
  src/kovftp/ftp_client-curl.cpp)
target_link_libraries(kovftp_core PUBLIC qlcore CURL::libcurl)

# With the GUI the progress shows in a window when a display can be opened; builds without
# it (the sanitizer build) get a program that shows progress on stderr only, so that the
# program and its tests exist in every build.
if(QL_BUILD_GUI)
  # The window tries the X display itself before FLTK opens it (see progress_fltk.cpp).
  find_package(X11 REQUIRED)
  add_executable(kovftp src/kovftp/main.cpp src/kovftp/progress_fltk.cpp)
  target_link_libraries(kovftp PRIVATE kovftp_core fltk X11::X11)
  target_include_directories(kovftp PRIVATE ${FLTK_INCLUDE_DIRS})
else()
  add_executable(kovftp src/kovftp/main.cpp src/kovftp/progress_nowindow.cpp)
  target_link_libraries(kovftp PRIVATE kovftp_core)
endif()

# Tests run the real program against tools/ftpserver.py on a loopback port.
set(KOVFTP_TEST_DEFINITIONS
  KOVFTP_PATH="$<TARGET_FILE:kovftp>"
  KOVFTP_SERVER_SCRIPT="${CMAKE_SOURCE_DIR}/tools/ftpserver.py"
  KOVFTP_PYTHON="/usr/bin/python3")
add_executable(kovftp_tests
  src/testing/test_main.cpp
  ${QL_SANDBOX_SOURCES}
  src/kovftp/test_support-posix.cpp
  src/kovftp/kovftp_args_test.cpp
  src/kovftp/transfer_test.cpp
  src/kovftp/ftp_client_test.cpp
  src/kovftp/kovftp_test.cpp
  src/kovftp/process_guard_test-posix.cpp)
target_link_libraries(kovftp_tests PRIVATE kovftp_core GTest::gtest GTest::gmock)
target_compile_definitions(kovftp_tests PRIVATE ${KOVFTP_TEST_DEFINITIONS})
add_dependencies(kovftp_tests kovftp)
add_test(NAME kovftp_tests COMMAND kovftp_tests)
set_tests_properties(kovftp_tests PROPERTIES LABELS "unit;component" TIMEOUT 600)

# Not a test: compares a run of kovftp with the curl command line on large files
# (kovftp_bench [MiB per file [files [rounds]]] [--window]; exit 1 when outside the goal).
add_executable(kovftp_bench
  src/kovftp/kovftp_bench.cpp
  src/kovftp/test_support-posix.cpp
  ${QL_SANDBOX_SOURCES})
target_link_libraries(kovftp_bench PRIVATE kovftp_core)
target_compile_definitions(kovftp_bench PRIVATE ${KOVFTP_TEST_DEFINITIONS})
add_dependencies(kovftp_bench kovftp)
