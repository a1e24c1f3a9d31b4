// The setup run, in a program of its own, made to fail, stop or die at every file-system
// call of the installation pass (through the test-only preload libqlfault.so), then started
// again: the product folder must always end with every original or every new file, and no
// original may ever be lost.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "formats/ini_files.h"
#include "platform/fs.h"
#include "setup/install_pass.h"
#include "setup/run_step1.h"
#include "testing/child_process.h"
#include "testing/ftp_server.h"
#include "testing/sandbox.h"
#include "testing/workstation.h"
#include "wizard/frm_step1.h"

namespace ql {
namespace {

namespace stdfs = std::filesystem;
using testing::ChildProcess;
using testing::ChildResult;
using testing::EnvChanges;
using testing::FtpServerProcess;
using testing::ProcessEnded;
using testing::Redirects;
using testing::ScriptedWindow;
using testing::Stream;
using testing::Workstation;

const char* const kPassword = "Pw-faults-3301";

using Snapshot = testing::ProductSnapshot;

Snapshot Take(const std::string& product) {
  return testing::TakeProductSnapshot(product);
}

std::string Describe(const Snapshot& snap) {
  std::string out;
  for (const auto& [name, file] : snap) {
    out += name + " (" + std::to_string(file.first.size()) + " bytes, mode " +
           std::to_string(file.second) + ")\n";
  }
  return out;
}

// How a run of the program ended.
struct Ended {
  bool killed = false;
  int status = -1;  // exit status when it was not killed
};

// One counted call of a run, as the preload records it.
struct Call {
  std::string call;
  std::string path;
  std::string data;
};

class InstallFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!stdfs::exists(QLFAULT_PRELOAD_PATH)) GTEST_SKIP() << "no fault preload in this build";
    for (const char* name : kDownloadList) {
      newFiles[name] = std::string("new ") + name + std::string(3000, name[2]);
      ws.box.Write(std::string("ftp/VAZ22/STEP1/") + name, newFiles[name]);
    }
    ws.WriteProgramFile("QLSTEP1.CFG", "");
    ws.WriteProgramSettings(std::string("[Service]\r\nFtpPassword=") + kPassword);
    stdfs::copy_file(KOVFTP_PATH, ws.program + "/kovftp");
    server = std::make_unique<FtpServerProcess>(ws.box.Path("ftp"), "updateservice", kPassword,
                                                ws.box.Path("ftp.log"));
    kovftpIni = "[QL_Update_Service_Step1]\r\nFTPServer=127.0.0.1\r\nFTPPortNo=" +
                std::to_string(server->port()) + "\r\n";
    // The product as the customer has it: six of the seven files (one in lower case, one
    // read-only) and its settings.
    original["qladmin32.exe"] = {"old qladmin32.exe", 0644};
    original["QLUPDATE32.EXE"] = {"old QLUPDATE32.EXE", 0755};
    original["QLUPDATE32.CFG"] = {"old QLUPDATE32.CFG", 0444};
    original["QLCOPY32.EXE"] = {"old QLCOPY32.EXE", 0644};
    original["KOVFTP.EXE"] = {"old KOVFTP.EXE", 0644};
    original["QLW20.EXE"] = {"old QLW20.EXE", 0644};
    original["QLGLOBAL.INI"] = {"[Config]\r\nStation=22\r\n", 0644};
    // The product as a run without a fault leaves it.
    Reset();
    EXPECT_EQ(RunProgram("count", 0, "/nowhere").status, 0);
    updated = Take(ws.product);
    for (const auto& [name, bytes] : newFiles) {
      const std::string onDisk = name == "QLADMIN32.EXE" ? "qladmin32.exe" : name;
      EXPECT_EQ(updated[onDisk].first, bytes) << name;
    }
    EXPECT_EQ(updated["QLGLOBAL.INI"].first, "[Config]\r\nStation=22\r\nCN=BENCH-1\r\nUQ=1\r\n");
    EXPECT_EQ(updated.size(), original.size() + 1);
    Reset();
  }

  // Lays the product and the program folder out as before any run.
  void Reset() {
    stdfs::remove_all(ws.product);
    stdfs::create_directories(ws.product);
    for (const auto& [name, file] : original) {
      const std::string path = ws.product + name;
      std::ofstream(path, std::ios::binary) << file.first;
      stdfs::permissions(path, static_cast<stdfs::perms>(file.second));
    }
    for (const char* name : {"QLSTEP1.JNL", "QL_STEP1.LST", "QLSTEP1.CTL"}) {
      stdfs::remove(ws.program + "/" + name);
    }
    ws.WriteProgramFile("kovftp.ini", kovftpIni);
    stdfs::remove(ws.temp + "/QLSTEP1.LOG");
    stdfs::remove(record());
  }

  std::string record() const { return ws.box.Path("calls"); }

  // Starts the start-up and the setup run in a program of their own, with the fault. Its
  // report is for people; the test reads the files.
  std::unique_ptr<ChildProcess> StartProgram(const std::string& action, long at,
                                             const std::string& paths) {
    return std::make_unique<ChildProcess>(std::vector<std::string>{QLSTEP1_BENCH_PATH, ws.program},
                                          Redirects{Stream::Null(), Stream::Null(), Stream::Null()},
                                          EnvChanges{{"LD_PRELOAD", QLFAULT_PRELOAD_PATH},
                                                     {"QL_FAULT_PROGRAM", "qlstep1_bench"},
                                                     {"QL_FAULT_DO", action},
                                                     {"QL_FAULT_AT", std::to_string(at)},
                                                     {"QL_FAULT_PATHS", paths},
                                                     {"QL_FAULT_RECORD", record()},
                                                     {"DISPLAY", std::nullopt}});
  }

  static Ended WaitFor(ChildProcess& child) {
    const ChildResult result = child.Wait(std::chrono::seconds(300));
    EXPECT_FALSE(result.timedOut) << "the run did not end";
    if (result.timedOut) return {false, -1};
    if (!result.exitCode) return {true, -1};
    return {false, *result.exitCode};
  }

  Ended RunProgram(const std::string& action, long at, const std::string& paths) {
    return WaitFor(*StartProgram(action, at, paths));
  }

  // The counted calls of a run without a fault.
  std::vector<Call> Calls(const std::string& paths) {
    Reset();
    EXPECT_EQ(RunProgram("count", 0, paths).status, 0);
    std::vector<Call> calls;
    std::ifstream in(record());
    for (std::string line; std::getline(in, line);) {
      std::istringstream fields(line);
      std::string n;
      Call call;
      fields >> n >> call.call >> call.path;
      std::getline(fields, call.data);
      calls.push_back(call);
    }
    return calls;
  }

  // Starts the program again, as the person would after the fault: it settles what the
  // run left. The messages it showed.
  std::vector<std::string> Restart() {
    ScriptedWindow ui;
    try {
      FrmStep1 form(ui, ws.clock, *ws.inet, ws.App());
      form.OnLoad();
    } catch (const ProcessEnded&) {
    }
    std::vector<std::string> shown;
    for (const auto& m : ui.messages) shown.push_back(m.text);
    return shown;
  }

  // The product folder holds every original or every new file, and nothing else.
  void ExpectAllOrNothing(const std::string& where) {
    const Snapshot now = Take(ws.product);
    EXPECT_TRUE(now == original || now == updated) << where << ":\n" << Describe(now);
  }

  // No backup of an original was ever replaced by something else.
  void ExpectOriginalsKept(const std::string& where) {
    const std::string backup = ws.product + "UPDATE/SERVICE/20261212/BACKUP/";
    for (const auto& [name, file] : original) {
      if (name == "QLGLOBAL.INI") continue;
      std::string upper = name;
      std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
      if (stdfs::exists(backup + upper)) {
        EXPECT_EQ(fs::ReadFileOrThrow(backup + upper), file.first) << where << ": " << upper;
      }
    }
  }

  std::vector<std::string> Log() const { return ws.LogLines(); }

  Workstation ws;
  std::map<std::string, std::string> newFiles;
  std::unique_ptr<FtpServerProcess> server;
  std::string kovftpIni;
  Snapshot original;
  Snapshot updated;
};

TEST_F(InstallFaultTest, AKillJustBeforeOrAfterAnyChangeIsSettledAtTheNextStart) {
  // Every change the run makes to the product folder and to its journal.
  const std::string paths = ws.product + ":" + ws.program + "/QLSTEP1.JNL";
  const std::vector<Call> calls = Calls(paths);
  ASSERT_GT(calls.size(), 20u);
  ExpectAllOrNothing("a run without a fault");
  EXPECT_EQ(Take(ws.product), updated);

  for (long at = 1; at <= static_cast<long>(calls.size()); ++at) {
    for (const char* action : {"kill-before", "kill-after"}) {
      const std::string where = std::string(action) + " " + std::to_string(at) + " (" +
                                calls[at - 1].call + " " + calls[at - 1].path + ")";
      Reset();
      ASSERT_TRUE(RunProgram(action, at, paths).killed) << where;
      const std::vector<std::string> shown = Restart();
      ExpectAllOrNothing(where);
      EXPECT_FALSE(stdfs::exists(ws.program + "/QLSTEP1.JNL")) << where;
      EXPECT_EQ(ReadIniString(ws.program + "/kovftp.ini", "QL_Update_Service_Step1", "FTPPassword"),
                "")
          << where;
      if (Take(ws.product) == original) {
        ExpectOriginalsKept(where);
        // The person is told once, and a full run afterwards still keeps every original.
        EXPECT_LE(shown.size(), 1u) << where;
        EXPECT_EQ(RunProgram("count", 0, "/nowhere").status, 0) << where;
        EXPECT_EQ(Take(ws.product), updated) << where;
        ExpectOriginalsKept(where + ", then a full run");
      } else {
        ExpectOriginalsKept(where);
      }
    }
  }
}

TEST_F(InstallFaultTest, AFailingDiskAtAnyPointEndsInTheRestore) {
  const std::string log = ws.temp + "/QLSTEP1.LOG";
  const std::string list = ws.program + "/QL_STEP1.LST";
  struct Case {
    const char* name;
    const char* action;
    std::string paths;
  };
  const std::vector<Case> cases = {
      // Nothing takes a byte more: the product, the program folder and the log's.
      {"a full disk", "enospc", ws.product + ":" + ws.program + ":" + ws.temp},
      {"the backup list", "eio", list},
      {"the run log", "eio", log},
  };
  for (const Case& c : cases) {
    std::vector<Call> calls = Calls(c.paths);
    // The log fails from each of its lines of the installation pass on; the others from
    // each of their calls that writes.
    long first = 1;
    long last = static_cast<long>(calls.size());
    if (c.paths == log) {
      for (long i = 1; i <= last; ++i) {
        if (calls[i - 1].data.find("Making backup directory") != std::string::npos) first = i;
        if (calls[i - 1].data.find("Successfully posted") != std::string::npos) last = i;
      }
    }
    ASSERT_GT(last, first) << c.name;
    for (long at = first; at <= last; ++at) {
      const Call& call = calls[at - 1];
      if (call.call == "rename" || call.call == "unlink" || call.call == "chmod") continue;
      const std::string where = std::string(c.name) + " failing from call " + std::to_string(at) +
                                " (" + call.call + " " + call.path + " " + call.data + ")";
      Reset();
      const Ended ended = RunProgram(c.action, at, c.paths);
      ASSERT_FALSE(ended.killed) << where;
      const Snapshot now = Take(ws.product);
      if (now == updated) {
        // The failure came after the commit mark: the run is complete and stays so.
        continue;
      }
      EXPECT_EQ(ended.status, 1) << where;
      EXPECT_EQ(now, original) << where << ":\n" << Describe(now);
      for (const auto& [name, file] : original) {
        EXPECT_FALSE(stdfs::exists(ws.product + name + ".qlstep1-new")) << where;
        EXPECT_FALSE(stdfs::exists(ws.product + name + ".qlstep1-old")) << where;
      }
      if (c.paths == list) {
        const auto lines = Log();
        ASSERT_GE(lines.size(), 3u) << where;
        EXPECT_EQ(lines[lines.size() - 2].rfind(" ABORTING --- Problems detected with QLSTEP1", 0),
                  0u)
            << where;
        EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                               [](const std::string& line) {
                                 return line.rfind("- restored all files successfully at ", 0) == 0;
                               }),
                  lines.end())
            << where;
      }
      // Whatever the disk let it record, the next start leaves nothing unsettled.
      Restart();
      EXPECT_EQ(Take(ws.product), original) << where << "\n" << ws.LogText();
      EXPECT_FALSE(stdfs::exists(ws.program + "/QLSTEP1.JNL")) << where;
    }
  }
}

TEST_F(InstallFaultTest, ASecondCopyStopsBeforeTouchingAnythingAndTheFirstFinishes) {
  // The first copy stopped in the middle of its pass, holding the product half updated.
  const std::string paths = ws.product;
  const std::vector<Call> calls = Calls(paths);
  long firstRename = 0;
  for (long i = 1; i <= static_cast<long>(calls.size()) && firstRename == 0; ++i) {
    if (calls[i - 1].call == "rename") firstRename = i;
  }
  ASSERT_GT(firstRename, 0);
  Reset();
  const std::unique_ptr<ChildProcess> first = StartProgram("stop-before", firstRename + 2, paths);
  ASSERT_TRUE(first->WaitUntilStopped(std::chrono::seconds(300)));
  const std::string logBefore = ws.LogText();
  const std::string iniBefore = ws.box.Read("program/kovftp.ini");

  ScriptedWindow ui;
  bool ended = false;
  try {
    FrmStep1 second(ui, ws.clock, *ws.inet, ws.App());
    second.OnLoad();
  } catch (const ProcessEnded&) {
    ended = true;
  }
  EXPECT_TRUE(ended);
  ASSERT_EQ(ui.messages.size(), 1u);
  EXPECT_NE(ui.messages[0].text.find("already running on this workstation"), std::string::npos);
  EXPECT_EQ(ui.messages[0].icon, MsgIcon::kExclamation);
  EXPECT_EQ(ws.LogText(), logBefore);
  EXPECT_EQ(ws.box.Read("program/kovftp.ini"), iniBefore);
  EXPECT_TRUE(stdfs::exists(ws.program + "/QLSTEP1.JNL"));

  first->Continue();
  const Ended firstEnded = WaitFor(*first);
  EXPECT_FALSE(firstEnded.killed);
  EXPECT_EQ(firstEnded.status, 0);
  EXPECT_EQ(Take(ws.product), updated);
  ExpectOriginalsKept("after the first copy finished");
}

TEST_F(InstallFaultTest, ASettingsFileThatCannotBeWrittenFailsTheRun) {
  stdfs::permissions(ws.product + "QLGLOBAL.INI", stdfs::perms::owner_read);
  original["QLGLOBAL.INI"].second = 0400;
  EXPECT_EQ(RunProgram("count", 0, "/nowhere").status, 1);
  EXPECT_EQ(Take(ws.product), original);
  const auto lines = Log();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "** Unable to record the client number in " + ws.product + "QLGLOBAL.INI"),
            lines.end());
  EXPECT_EQ(std::find(lines.begin(), lines.end(),
                      "Successfully posted the client number into " + ws.product + "QLGLOBAL.INI"),
            lines.end());
  EXPECT_FALSE(stdfs::exists(ws.product + "QLADMIN32.EXE"));
}

}  // namespace
}  // namespace ql
