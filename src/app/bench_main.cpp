// qlstep1_bench PROGRAM_FOLDER
//
// Runs the wizard's start-up, the checks before the run and the setup run (the work behind
// Start) on the workstation whose program folder is given, without a window, and prints the
// checks' and the run's wall times and the peak memory of this process and of the FTP
// program it started. tools/bench_run_step1.py
// lays out the workstation and compares the figures with the curl command line and cp.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <vector>

#include "platform/clock.h"
#include "platform/http.h"
#include "setup/ready_check.h"
#include "setup/run_step1.h"
#include "testing/scripted_window.h"
#include "wizard/frm_step1.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: qlstep1_bench PROGRAM_FOLDER\n");
    return 2;
  }
  ql::testing::ScriptedWindow ui;
  const ql::SystemClock clock;
  auto inet = ql::MakeHttpClient(std::chrono::seconds(60));
  ql::FrmStep1 form(ui, clock, *inet, ql::AppInfo{argv[1], "qlstep1"});
  try {
    form.OnLoad();
  } catch (const ql::testing::ProcessEnded&) {
    std::fprintf(stderr, "the start-up check failed: see the run log\n");
    return 1;
  }
  ui.texts[ql::Control::kTxtClientID] = "BENCH-1";

  const auto checkStart = std::chrono::steady_clock::now();
  const std::vector<ql::Blocker> blockers = ql::FindBlockers(form.run());
  const std::chrono::duration<double> checked = std::chrono::steady_clock::now() - checkStart;
  if (!blockers.empty()) {
    std::fprintf(stderr, "%s", ql::BlockersMessage(blockers).c_str());
    return 1;
  }

  const auto start = std::chrono::steady_clock::now();
  const bool ok = ql::Run_Step1(form.run(), "1");
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;

  rusage self{};
  rusage children{};
  getrusage(RUSAGE_SELF, &self);
  getrusage(RUSAGE_CHILDREN, &children);
  std::printf(
      "ok=%d check_seconds=%.3f run_seconds=%.3f qlstep1_peak_kib=%ld kovftp_peak_kib=%ld\n",
      ok ? 1 : 0, checked.count(), took.count(), self.ru_maxrss, children.ru_maxrss);
  for (const auto& m : ui.messages) std::fprintf(stderr, "message: %s\n", m.text.c_str());
  return ok ? 0 : 1;
}
