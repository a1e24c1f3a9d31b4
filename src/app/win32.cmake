# qlstep1.exe: the wizard with its native Win32 window, and its end-to-end test under Wine.
# CMakeLists.txt includes this file in the Windows build, after it has defined qlcore.

# A GUI program (no console window), linked statically by the toolchain file: one .exe and
# nothing to install beside it but the FTP helper.
add_executable(qlstep1 WIN32
  ${CMAKE_CURRENT_LIST_DIR}/main-win32.cpp
  ${CMAKE_CURRENT_LIST_DIR}/win32_window.cpp)
target_link_libraries(qlstep1 PRIVATE qlcore user32 gdi32)
ql_windows_resources(qlstep1 "Quillon Update Service - Step 1"
                     ${CMAKE_CURRENT_LIST_DIR}/qlstep1.ico)

# The end-to-end test runs qlstep1.exe under Wine on an Xvfb display with openbox. The
# reference update server and the FTP server stay native: the POSIX build's qlupdate-server
# (QL_NATIVE_UPDATE_SERVER) and tools/ftpserver.py, both on loopback.
# The test reads what the window shows through window_text.exe (WM_GETTEXT), never off a
# screenshot.
add_executable(window_text ${CMAKE_SOURCE_DIR}/src/testing/window_text-win32.cpp)
target_link_libraries(window_text PRIVATE user32 gdi32)
find_program(QL_PYTHON3 NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
find_program(QL_WINE_PROGRAM NAMES wine PATHS /usr/bin /usr/lib/wine NO_DEFAULT_PATH)
if(QL_PYTHON3 AND QL_WINE_PROGRAM)
  add_test(NAME e2e_wizard_wine
    COMMAND ${QL_PYTHON3} ${CMAKE_SOURCE_DIR}/tests/e2e/test_wizard_wine.py
            --qlstep1 $<TARGET_FILE:qlstep1>
            --kovftp $<TARGET_FILE:kovftp>
            --window-text $<TARGET_FILE:window_text>
            --server ${QL_NATIVE_UPDATE_SERVER}
            --wine ${QL_WINE_PROGRAM}
            --artifacts ${CMAKE_BINARY_DIR}/e2e-artifacts)
  set_tests_properties(e2e_wizard_wine PROPERTIES LABELS "e2e" TIMEOUT 900)
endif()
