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

  // A value of the user's Internet settings as it was before the test changed it.
  struct SavedValue {
    std::string name;
    DWORD type = REG_NONE;  // REG_NONE: the value was not there
    std::vector<BYTE> data;
  };

  static constexpr const char* kInternetSettings =
      "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

  SystemFolders() = default;
  SystemFolders(const SystemFolders&) = delete;
  SystemFolders& operator=(const SystemFolders&) = delete;

  ~SystemFolders() {
    for (auto it = savedValues.rbegin(); it != savedValues.rend(); ++it) {
      if (it->type == REG_NONE) {
        ::RegDeleteKeyValueA(HKEY_CURRENT_USER, kInternetSettings, it->name.c_str());
      } else {
        ::RegSetKeyValueA(HKEY_CURRENT_USER, kInternetSettings, it->name.c_str(), it->type,
                          it->data.data(), static_cast<DWORD>(it->data.size()));
      }
    }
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

  std::string Write(const std::string& folder, const std::string& name, const std::string& bytes) {
    const std::string path = folder + fs::kPathSep + Native(name);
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

  // Sets (or, with type REG_NONE, removes) a value of the user's Internet settings,
  // remembering it as it was before its first change.
  void SetInternetSetting(const std::string& name, DWORD type, const void* data, DWORD size) {
    bool known = false;
    for (const SavedValue& v : savedValues) known = known || v.name == name;
    if (!known) {
      SavedValue old{name, REG_NONE, {}};
      DWORD oldSize = 0;
      if (::RegGetValueA(HKEY_CURRENT_USER, kInternetSettings, name.c_str(), RRF_RT_ANY, &old.type,
                         nullptr, &oldSize) == ERROR_SUCCESS) {
        old.data.resize(oldSize);
        ::RegGetValueA(HKEY_CURRENT_USER, kInternetSettings, name.c_str(), RRF_RT_ANY, &old.type,
                       old.data.data(), &oldSize);
      } else {
        old.type = REG_NONE;
      }
      savedValues.push_back(std::move(old));
    }
    LSTATUS status = type == REG_NONE
                         ? ::RegDeleteKeyValueA(HKEY_CURRENT_USER, kInternetSettings, name.c_str())
                         : ::RegSetKeyValueA(HKEY_CURRENT_USER, kInternetSettings, name.c_str(),
                                             type, data, size);
    if (status != ERROR_SUCCESS && !(type == REG_NONE && status == ERROR_FILE_NOT_FOUND)) {
      throw std::runtime_error("cannot change the Internet setting " + name + ": " +
                               win32::ErrorText(static_cast<DWORD>(status)));
    }
  }

  std::vector<Saved> saved;
  std::vector<SavedValue> savedValues;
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

void Workstation::UseWorkstationProxy(const std::string& address) {
  const DWORD enable = 1;
  folders_->SetInternetSetting("ProxyEnable", REG_DWORD, &enable, sizeof enable);
  folders_->SetInternetSetting("ProxyServer", REG_SZ, address.c_str(),
                               static_cast<DWORD>(address.size() + 1));
  folders_->SetInternetSetting("ProxyOverride", REG_NONE, nullptr, 0);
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
