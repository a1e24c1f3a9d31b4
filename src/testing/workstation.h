// A workstation in a temporary folder: a Windows folder with the product's location file,
// the product's program folder, the program's own folder and a temporary folder, with
// TEMP, WINDIR and SYSDIR pointing into it for the life of the object.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/session.h"
#include "platform/http.h"
#include "testing/sandbox.h"
#include "testing/scripted_window.h"

namespace ql::testing {

class Workstation {
 public:
  Workstation();

  Sandbox box;
  std::string windir;   // <root>/windows
  std::string sysdir;   // <root>/windows/system32
  std::string product;  // <root>/product/  (with its separator, as quillon.ini gives it)
  std::string program;  // <root>/program   (as the platform reports it: no separator)
  std::string temp;     // <root>/temp

  ScriptedWindow ui;
  FixedClock clock{TestTime()};
  /// The real HTTP client, with a short time-out for tests.
  std::unique_ptr<HttpClient> inet = MakeHttpClient(std::chrono::seconds(5));

  /// The running program as the tests pretend it is: "qlstep1" in `program`.
  [[nodiscard]] AppInfo App() const { return AppInfo{program, "qlstep1"}; }

  /// A session whose ProgramFolder is set, as the window's load handler sets it.
  [[nodiscard]] std::unique_ptr<Session> NewSession();

  /// The run log's lines (without their CR LF).
  [[nodiscard]] std::vector<std::string> LogLines() const;
  /// The run log as bytes.
  [[nodiscard]] std::string LogText() const;

  /// Writes a file in the program folder.
  std::string WriteProgramFile(const std::string& name, const std::string& bytes) const;

 private:
  ScopedEnv tempEnv_;
  ScopedEnv tmpdirEnv_;
  ScopedEnv windirEnv_;
  ScopedEnv sysdirEnv_;
};

}  // namespace ql::testing
