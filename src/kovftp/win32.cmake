# kovftp.exe: the FTP helper on WinINet with a progress window of the system's own controls,
# and its tests under Wine. CMakeLists.txt includes this file in the Windows build, after it
# has defined qlcore, GoogleTest and the test helpers (QL_SANDBOX_SOURCES).
set(QL_KOVFTP_DIR ${CMAKE_CURRENT_LIST_DIR})

add_library(kovftp_core STATIC
  ${QL_KOVFTP_DIR}/kovftp_args.cpp
  ${QL_KOVFTP_DIR}/secret.cpp
  ${QL_KOVFTP_DIR}/pace.cpp
  ${QL_KOVFTP_DIR}/transfer.cpp
  ${QL_KOVFTP_DIR}/progress_stderr.cpp
  ${QL_KOVFTP_DIR}/progress_window.cpp
  ${QL_KOVFTP_DIR}/process_guard-win32.cpp
  ${QL_KOVFTP_DIR}/ftp_client-wininet.cpp)
# crypt32: CryptProtectMemory, which keeps the password encrypted between logins.
target_link_libraries(kovftp_core PUBLIC qlcore wininet crypt32)

# A GUI program: started by the wizard it shows its progress window and no console window.
# Its messages go to the stderr its caller hands it, else to the console of the prompt it was
# started from (console-win32.cpp). Linked statically by the toolchain file.
add_executable(kovftp WIN32
  ${QL_KOVFTP_DIR}/main.cpp
  ${QL_KOVFTP_DIR}/progress_win32.cpp
  ${QL_KOVFTP_DIR}/console-win32.cpp)
target_link_libraries(kovftp PRIVATE kovftp_core comctl32 user32 gdi32)
ql_windows_resources(kovftp "Quillon Update Service - FTP transfer" "")

# The tests run under Wine (CMAKE_CROSSCOMPILING_EMULATOR), the FTP server natively: the test
# support starts tools/ftpserver.py with Debian's python through Wine. Paths of the build
# tree reach the Windows side through Wine's drive Z:, which shows the Linux root. The
# killed-run test kills kovftp.exe with TerminateProcess; the TLS tests skip themselves,
# since WinINet's FTP has no TLS, and so do the tests of stop requests and core dumps: the
# console events that stop kovftp.exe reach only a program that shares its console.
set(KOVFTP_TEST_DEFINITIONS
  KOVFTP_PATH="Z:$<TARGET_FILE:kovftp>"
  KOVFTP_SERVER_SCRIPT="${CMAKE_SOURCE_DIR}/tools/ftpserver.py"
  KOVFTP_PYTHON="${QL_UNIX_PYTHON3}")
add_executable(kovftp_tests
  ${CMAKE_SOURCE_DIR}/src/testing/test_main.cpp
  ${QL_SANDBOX_SOURCES}
  ${QL_KOVFTP_DIR}/test_support-win32.cpp
  ${QL_KOVFTP_DIR}/kovftp_args_test.cpp
  ${QL_KOVFTP_DIR}/transfer_test.cpp
  ${QL_KOVFTP_DIR}/ftp_client_test.cpp
  ${QL_KOVFTP_DIR}/kovftp_test.cpp)
target_link_libraries(kovftp_tests PRIVATE kovftp_core qltest_wine GTest::gtest GTest::gmock psapi)
target_compile_definitions(kovftp_tests PRIVATE ${KOVFTP_TEST_DEFINITIONS})
add_dependencies(kovftp_tests kovftp)
add_test(NAME kovftp_tests COMMAND kovftp_tests)
# The tests read kovftp's progress lines on stderr, which it writes when it cannot open its
# window. On POSIX each run of kovftp is started without DISPLAY; a program under Wine takes
# the display from the Unix environment of Wine itself, so the whole test runs without one.
set_tests_properties(kovftp_tests PROPERTIES
  LABELS "unit;component"
  TIMEOUT 900
  ENVIRONMENT_MODIFICATION "DISPLAY=unset:")
