#include "setup/program_folder.h"

#include <exception>

#include "platform/app_error.h"
#include "platform/env.h"
#include "platform/folder.h"
#include "platform/fs.h"
#include "run/run_context.h"
#include "run/run_files.h"

namespace ql {

namespace {

// The folders of the system's packages on POSIX: what the package manager owns there is
// its own, and a program that wrote beside itself would leave files it knows nothing of.
constexpr const char* kSystemFolders[] = {"/usr",   "/bin",    "/sbin", "/lib", "/lib32",
                                          "/lib64", "/libx32", "/etc",  "/boot"};

bool IsBelow(const std::string& path, const std::string& folder) {
  return path == folder ||
         (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
          path[folder.size()] == '/');
}

// The file of a program as the system stores it: Windows adds .exe to the name.
std::string ProgramFile(const std::string& path) {
  if (fs::PathExists(path)) return path;
  return path + ".exe";
}

// Why the wizard must not keep its files in the folder whatever the rights say; "" when
// nothing forbids it.
std::string SystemFolderProblem(const std::string& folder) {
  if (fs::kPathSep != '/') return "";
  for (const char* system : kSystemFolders) {
    if (IsBelow(folder, system)) {
      return folder +
             " is a folder of the system's packages, where the wizard must not keep "
             "its settings and records";
    }
  }
  return "";
}

// Takes back a folder this call made; a folder that was there stays.
void RemoveMadeFolder(fs::Folder& folder, bool made) {
  if (!made) return;
  try {
    folder.RemoveEmpty();
  } catch (const std::exception&) {
  }
}

}  // namespace

std::string ProgramFolderProblem(const std::string& folder) {
  if (std::string why = SystemFolderProblem(folder); !why.empty()) return why;
  if (const std::string why = fs::FolderWriteProblem(folder); !why.empty()) {
    return "the wizard cannot keep its settings and records in " + folder + ": " + why;
  }
  return "";
}

std::string ProgramFolderAdvice(const AppInfo& app, const std::string& problem) {
  const std::string example = fs::kPathSep == '/' ? "/opt/quillon-setup" : "C:\\QuillonSetup";
  return "the wizard runs from " + app.folder + ": " + problem +
         ".\nMake a program folder of its own, owned by the account that runs the setup, and "
         "run the wizard from there:\n    " +
         app.exeName + " --make-program-folder " + example +
         "\nthen set UpdateServerUrl, "
         "FtpPassword and ManifestKey in its " +
         app.ProgramName() + ".INI and FTPServer and FTPPortNo in its kovftp.ini, and run " +
         example + fs::kPathSep + app.exeName + ".";
}

std::vector<std::string> SampleFolders(const AppInfo& app) {
  const std::string sep(1, fs::kPathSep);
  const std::string parent = fs::DirName(app.folder);
  return {app.folder + sep + "examples",
          fs::DirName(parent) + sep + "share" + sep + "doc" + sep + fs::BaseName(app.folder) + sep +
              "examples",
          app.folder + sep + "samples"};
}

std::vector<std::string> MakeProgramFolder(const AppInfo& app, const std::string& folder,
                                           std::string* warning) {
  const std::string sep(1, fs::kPathSep);
  const RunFiles files = RunFilesOf(app);
  // What goes in, from where: the two programs, then the settings the samples give.
  struct Copy {
    std::string from;
    bool program;
    std::string to;
  };
  std::vector<Copy> copies = {{ProgramFile(env::RunningProgramPath()), true, ""},
                              {ProgramFile(files.ftpProgram), true, ""}};
  std::string samples;
  const std::vector<std::string> names = {fs::BaseName(files.programSettings),
                                          fs::BaseName(files.requiredList),
                                          fs::BaseName(files.ftpSettings)};
  for (const std::string& candidate : SampleFolders(app)) {
    if (fs::PathExists(candidate + sep + names.front())) {
      samples = candidate;
      break;
    }
  }
  if (samples.empty()) {
    std::string looked;
    for (const std::string& candidate : SampleFolders(app)) looked += "\n    " + candidate;
    throw AppError(
        0, "no sample " + names.front() + " was found beside the program; looked in:" + looked);
  }
  for (const std::string& name : names) copies.push_back({samples + sep + name, false, ""});
  for (Copy& copy : copies) {
    if (!fs::PathExists(copy.from)) throw AppError(0, copy.from + " is missing");
    copy.to = folder + sep + fs::BaseName(copy.from);
  }
  if (const std::string why = SystemFolderProblem(fs::AbsolutePath(folder)); !why.empty()) {
    throw AppError(0, why);
  }

  // Nothing that is there is replaced: a folder that holds anything is refused whole. The
  // folder is held open from here on and every file goes in through that handle, so that
  // nobody can swap another folder or a link in under its name while the copies are made.
  bool made = false;
  fs::Folder target;
  if (fs::PathExists(folder)) {
    target = fs::Folder::Open(folder);
    if (!target.IsEmpty()) {
      throw AppError(0, folder + " is not empty: choose a new folder (nothing was changed)");
    }
    if (const std::string why = target.NotOwnProblem(); !why.empty()) {
      throw AppError(0, why +
                            ": another user could change the programs in it; choose a new "
                            "folder (nothing was changed)");
    }
  } else {
    target = fs::Folder::Make(folder);
    made = true;
  }
  // Whoever else may change a folder on the way could swap the programs that are run next:
  // refused where such a folder stops the setup itself (root on POSIX), told elsewhere.
  if (const std::string why = fs::OthersCanChange(folder); !why.empty()) {
    const std::string risk = why + ": another user could swap " + folder +
                             " or the programs in it; choose a folder that only this user "
                             "and the administrators can change";
    if (fs::OthersCanChangeBlocks()) {
      RemoveMadeFolder(target, made);
      throw AppError(0, risk + " (nothing was changed)");
    }
    if (warning != nullptr) *warning = risk;
  }
  std::vector<std::string> done;
  try {
    for (const Copy& copy : copies) {
      // Each copy is made anew (never over what stands under its name), for this user only,
      // its bytes flushed before the folder's flush below makes its name durable.
      target.CopyIn(copy.from, fs::BaseName(copy.to), copy.program);
      done.push_back(copy.to);
    }
    // The names of the copies, and the folder's own in its parent.
    target.Sync();
    if (made) fs::SyncDirectory(fs::DirName(fs::AbsolutePath(folder)));
  } catch (const std::exception&) {
    for (const std::string& path : done) {
      try {
        target.RemoveFile(fs::BaseName(path));
      } catch (const std::exception&) {
      }
    }
    RemoveMadeFolder(target, made);
    throw;
  }
  return done;
}

}  // namespace ql
