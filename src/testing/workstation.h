// A workstation in a temporary folder: a Windows folder with the product's location file,
// the product's program folder, the program's own folder and a temporary folder, with TEMP
// pointing into it for the life of the object. Where the program finds the Windows and
// system folders through environment variables (POSIX), they are folders of the sandbox
// too; where it asks the system (Windows), they are the system's own, and the files a test
// puts there are removed, or put back as they were, when the workstation goes. One
// implementation of the folders per platform (workstation-posix.cpp, workstation-win32.cpp).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/http.h"
#include "run/run_context.h"
#include "testing/sandbox.h"
#include "testing/scripted_window.h"

namespace ql::testing {

class Workstation {
 public:
  Workstation();

  Workstation(const Workstation&) = delete;
  Workstation& operator=(const Workstation&) = delete;
  ~Workstation();

  Sandbox box;
  std::string windir;   // the Windows folder the program sees (<root>/windows on POSIX)
  std::string sysdir;   // the system folder the program sees (<root>/windows/system32)
  std::string product;  // <root>/product/  (with its separator, as quillon.ini gives it)
  std::string program;  // <root>/program   (as the platform reports it: no separator)
  std::string temp;     // <root>/temp

  ScriptedWindow ui;
  FixedClock clock{TestTime()};
  /// The real HTTP client, with a short time-out for tests.
  std::unique_ptr<HttpClient> inet = MakeHttpClient(std::chrono::seconds(5));

  /// The running program as the tests pretend it is: "qlstep1" in `program`.
  [[nodiscard]] AppInfo App() const { return AppInfo{program, "qlstep1"}; }

  /// A run context whose ProgramFolder is set, as the window's load handler sets it.
  [[nodiscard]] std::unique_ptr<RunContext> NewRun();

  /// The run log's lines (without their CR LF).
  [[nodiscard]] std::vector<std::string> LogLines() const;
  /// The run log as bytes.
  [[nodiscard]] std::string LogText() const;

  /// Writes a file in the program folder.
  std::string WriteProgramFile(const std::string& name, const std::string& bytes) const;
  /// Writes the program's own settings file (it holds the FTP password), readable by its
  /// owner only as the samples ship it.
  std::string WriteProgramSettings(const std::string& bytes,
                                   const std::string& name = "QLSTEP1.INI") const;

  /// Writes a file in the Windows folder (name may hold "/" for the separator); returns its
  /// path. It is removed, or its earlier contents put back, when the workstation goes.
  std::string WriteWindowsFile(const std::string& name, const std::string& bytes);
  /// The same in the system folder.
  std::string WriteSystemFile(const std::string& name, const std::string& bytes);

  /// Makes address (host:port) the HTTP proxy of the workstation's own configuration, the
  /// one access type 0 follows: http_proxy, with no exceptions, on POSIX; the user's Internet
  /// settings on Windows. For the life of the workstation.
  void UseWorkstationProxy(const std::string& address);

  /// Puts a text viewer where the program looks for the one it starts (the command of
  /// env::TextViewerCommand()): it shows nothing and appends each word it was given and a
  /// line feed to `record`. For the life of the workstation.
  void UseRecordingViewer(const std::string& record);
  /// Leaves the program no text viewer it could start, for the life of the workstation.
  /// Returns the system's error number for the failed start.
  int RemoveViewer();

 private:
  struct SystemFolders;

  ScopedEnv tempEnv_;
  ScopedEnv tmpdirEnv_;
  std::unique_ptr<SystemFolders> folders_;
  // Later changes first: ~Workstation undoes them from the back.
  std::vector<std::unique_ptr<ScopedEnv>> envs_;
};

/// Every file of a product folder outside its UPDATE folder (the downloads and backups), by
/// path relative to it, with its bytes and permissions (as PermissionsOf gives them).
using ProductSnapshot = std::map<std::string, std::pair<std::string, unsigned>>;
[[nodiscard]] ProductSnapshot TakeProductSnapshot(const std::string& product);

}  // namespace ql::testing
