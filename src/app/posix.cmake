# qlstep1: the wizard with its FLTK window, its end-to-end test under Xvfb, and the setup
# run without a window for the benchmark. CMakeLists.txt includes this file in the POSIX
# build, after it has defined qlcore, the FLTK library, kovftp and the reference update server.

if(QL_BUILD_GUI)
  add_executable(qlstep1
    src/app/main.cpp
    src/app/fltk_window.cpp
    src/app/message_box.cpp)
  target_link_libraries(qlstep1 PRIVATE qlcore fltk)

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
