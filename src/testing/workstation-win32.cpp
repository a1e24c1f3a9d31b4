#include "platform/win32.h"

#include <optional>
#include <stdexcept>
#include <vector>

#include "platform/env.h"
#include "platform/fs.h"
#include "testing/test_child.h"
#include "testing/workstation.h"

namespace ql::testing {

// The program asks the system for both folders here, so a test's files go into the real
// ones (under the Wine prefix that the test run makes for itself) and leave with the
// workstation. A file that was there before gets its bytes and attributes back.
struct Workstation::SystemFolders {
  struct Saved {
    std::string path;
    std::optional<std::string> bytes;  // nullopt: the file was not there
    DWORD attributes = FILE_ATTRIBUTE_NORMAL;
  };

  SystemFolders() = default;
  SystemFolders(const SystemFolders&) = delete;
  SystemFolders& operator=(const SystemFolders&) = delete;

  ~SystemFolders() {
    if (!savedDirectory.empty()) ::SetCurrentDirectoryA(savedDirectory.c_str());
    for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
      ::SetFileAttributesA(it->path.c_str(), FILE_ATTRIBUTE_NORMAL);
      if (!it->bytes) {
        ::DeleteFileA(it->path.c_str());
        continue;
      }
      try {
        fs::WriteNewFile(it->path, *it->bytes);
      } catch (const std::exception&) {
        // Nothing better to do in a destructor; the next test run starts a fresh prefix.
      }
      ::SetFileAttributesA(it->path.c_str(), it->attributes);
    }
  }

  std::string Write(const std::string& folder, std::string name, const std::string& bytes) {
    for (char& c : name) {
      if (c == '/') c = fs::kPathSep;
    }
    const std::string path = folder + fs::kPathSep + name;
    Save(path);
    fs::WriteNewFile(path, bytes);
    return path;
  }

  // Remembers the file as it is before its first change, and clears its attributes.
  void Save(const std::string& path) {
    bool known = false;
    for (const Saved& s : saved) known = known || s.path == path;
    if (!known) {
      DWORD attributes = ::GetFileAttributesA(path.c_str());
      saved.push_back({path, fs::ReadWholeFile(path),
                       attributes == INVALID_FILE_ATTRIBUTES ? FILE_ATTRIBUTE_NORMAL : attributes});
    }
    ::SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
  }

  std::vector<Saved> saved;
  // The current directory before the recording viewer's folder became it ("" when it did not).
  std::string savedDirectory;
};

Workstation::Workstation()
    : windir(env::WindowsDirectory()),
      sysdir(env::SystemDirectory()),
      product(box.MakeDir("product") + fs::kPathSep),
      program(box.MakeDir("program")),
      temp(box.MakeDir("temp")),
      tempEnv_("TEMP", temp),
      tmpdirEnv_("TMPDIR", temp),
      folders_(std::make_unique<SystemFolders>()) {
  if (windir.empty() || sysdir.empty()) throw std::runtime_error("no Windows or system folder");
  WriteWindowsFile("quillon.ini", "[Quillon For Windows]\r\nProgram Directory=" + product + "\r\n");
}

Workstation::~Workstation() {
  while (!envs_.empty()) envs_.pop_back();
}

std::string Workstation::WriteWindowsFile(const std::string& name, const std::string& bytes) {
  return folders_->Write(windir, name, bytes);
}

std::string Workstation::WriteSystemFile(const std::string& name, const std::string& bytes) {
  return folders_->Write(sysdir, name, bytes);
}

// The system looks for a program in the current directory before the system folders, and the
// viewer is started by name: a NOTEPAD.EXE there is the one found. (Wine keeps running its
// own notepad whatever is done to the files in its system folders.)
namespace {

void ViewerInCurrentDirectory(const Sandbox& box, std::string& savedDirectory,
                              const std::string& bytes) {
  box.Write("viewer/NOTEPAD.EXE", bytes);
  if (savedDirectory.empty()) savedDirectory = fs::CurrentDirectory();
  fs::ChangeDirectory(box.Path("viewer"));
}

}  // namespace

void Workstation::UseRecordingViewer(const std::string& record) {
  envs_.push_back(std::make_unique<ScopedEnv>("QLTEST_CHILD_RECORD", record));
  ViewerInCurrentDirectory(box, folders_->savedDirectory, fs::ReadFileOrThrow(ChildProgramPath()));
}

// A file of that name that is no program is found first and cannot be started.
int Workstation::RemoveViewer() {
  ViewerInCurrentDirectory(box, folders_->savedDirectory, "");
  return ERROR_BAD_EXE_FORMAT;
}

}  // namespace ql::testing
