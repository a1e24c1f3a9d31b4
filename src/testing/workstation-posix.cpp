/*
 * Builds a sandboxed workstation out of folders in box and environment variables that point the
 * program at them. The constructor sets up the folders and quillon.ini; later calls push further
 * variables onto envs_, which the destructor takes off again.
 */
#include "testing/workstation.h"

#include <cerrno>
#include <filesystem>

#include "platform/env.h"
#include "platform/fs.h"

namespace ql::testing {

// The program finds both folders through WINDIR and SYSDIR here, so they can live in the
// sandbox and go with it.
struct Workstation::SystemFolders {
  SystemFolders(const std::string& windows, const std::string& system)
      : windir("WINDIR", windows), sysdir("SYSDIR", system) {}
  ScopedEnv windir;
  ScopedEnv sysdir;
};

// Members are initialised in the order the class declares them, so box must come before the
// folders, and the folders before the members that read them.
Workstation::Workstation()
    : windir(box.MakeDir("windows")),
      sysdir(box.MakeDir("windows/system32")),
      product(box.MakeDir("product") + fs::kPathSep),
      program(box.MakeDir("program")),
      temp(box.MakeDir("temp")),
      tempEnv_("TEMP", temp),
      tmpdirEnv_("TMPDIR", temp),
      folders_(std::make_unique<SystemFolders>(windir, sysdir)) {
  WriteWindowsFile("quillon.ini", "[Quillon For Windows]\r\nProgram Directory=" + product + "\r\n");
}

// Newest first, since PATH can be set more than once and a vector promises no order for destroying
// its elements.
Workstation::~Workstation() {
  while (!envs_.empty()) envs_.pop_back();
}

std::string Workstation::WriteWindowsFile(const std::string& name, const std::string& bytes) {
  return box.Write("windows/" + name, bytes);
}

std::string Workstation::WriteSystemFile(const std::string& name, const std::string& bytes) {
  return box.Write("windows/system32/" + name, bytes);
}

void Workstation::UseWorkstationProxy(const std::string& address) {
  // Emptied so that an inherited exception list cannot steer requests past the proxy.
  envs_.push_back(std::make_unique<ScopedEnv>("no_proxy", ""));
  envs_.push_back(std::make_unique<ScopedEnv>("http_proxy", "http://" + address));
}

// The program finds xdg-open on PATH.
void Workstation::UseRecordingViewer(const std::string& record) {
  // The shell's printf repeats its format for each argument, so every argument lands on its own
  // line of record.
  std::string viewer =
      box.Write("bin/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"" + record + "\"\n");
  std::filesystem::permissions(viewer, std::filesystem::perms::owner_exec,
                               std::filesystem::perm_options::add);
  envs_.push_back(std::make_unique<ScopedEnv>("PATH", box.Path("bin") + ":" + env::Get("PATH")));
}

int Workstation::RemoveViewer() {
  envs_.push_back(std::make_unique<ScopedEnv>("PATH", box.Path("empty-bin")));
  return ENOENT;
}

}  // namespace ql::testing
