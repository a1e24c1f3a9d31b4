# qlstep1: the wizard with its FLTK window, its end-to-end test under Xvfb, and the setup
# run without a window for the benchmark. CMakeLists.txt includes this file in the POSIX
# build, after it has defined qlcore, the FLTK library, kovftp and the reference update server.

if(QL_BUILD_GUI)
  add_executable(qlstep1
    src/app/main.cpp
    src/app/fltk_window.cpp
    src/app/message_box.cpp)
  # X11 directly too: input that arrives while a handler is busy is taken off its queue.
  find_package(X11 REQUIRED)
  target_link_libraries(qlstep1 PRIVATE qlcore fltk X11::X11)

  # The window itself on a display of its own: texts that fit, the client ID box's input.
  add_executable(qlwindow_tests
    src/app/fltk_window_test.cpp
    src/app/fltk_window.cpp
    src/app/message_box.cpp
    src/testing/test_main.cpp)
  target_link_libraries(qlwindow_tests PRIVATE qlcore fltk X11::X11 GTest::gtest)
  find_program(QL_XVFB_RUN xvfb-run REQUIRED)
  add_test(NAME qlwindow_tests
    COMMAND ${QL_XVFB_RUN} -a -s "-screen 0 1024x768x24" $<TARGET_FILE:qlwindow_tests>)
  set_tests_properties(qlwindow_tests PROPERTIES LABELS "unit")

  # End-to-end tests drive the real window under Xvfb.
  find_program(QL_PYTHON3 NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
  add_test(NAME e2e_wizard
    COMMAND ${QL_PYTHON3} ${CMAKE_SOURCE_DIR}/tests/e2e/test_wizard.py
            --qlstep1 $<TARGET_FILE:qlstep1>
            --kovftp $<TARGET_FILE:kovftp>
            --server $<TARGET_FILE:qlupdate-server>
            --artifacts ${CMAKE_BINARY_DIR}/e2e-artifacts)
  set_tests_properties(e2e_wizard PROPERTIES LABELS "e2e" TIMEOUT 600)
endif()

# The setup run without a window, for tools/bench_run_step1.py (not a test).
add_executable(qlstep1_bench src/app/bench_main.cpp src/testing/scripted_window.cpp)
target_link_libraries(qlstep1_bench PRIVATE qlcore)
add_dependencies(qlstep1_bench kovftp)
