#include "setup/program_folder.h"

#include <exception>

#include "platform/app_error.h"
#include "platform/env.h"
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

std::vector<std::string> MakeProgramFolder(const AppInfo& app, const std::string& folder) {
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

  // Nothing that is there is replaced: a folder that holds anything is refused whole.
  bool made = false;
  if (fs::PathExists(folder)) {
    if (!fs::IsDirectory(folder)) throw AppError(0, folder + " exists and is not a folder");
    if (!fs::FolderIsEmpty(folder)) {
      throw AppError(0, folder + " is not empty: choose a new folder (nothing was changed)");
    }
  } else {
    std::string why;
    if (!fs::CreateOneDirectory(folder, &why)) throw AppError(0, why);
    made = true;
  }
  std::vector<std::string> done;
  try {
    fs::MakeOwnerOnly(folder);
    for (const Copy& copy : copies) {
      fs::CopyFile(copy.from, copy.to);
      done.push_back(copy.to);
      fs::MakeOwnerOnly(copy.to, copy.program);
      // The copy's bytes reach the disk before its name does (the folder's flush below).
      fs::SyncFile(copy.to);
    }
    // The names of the copies, and the folder's own in its parent.
    fs::SyncDirectory(folder);
    if (made) fs::SyncDirectory(fs::DirName(fs::AbsolutePath(folder)));
  } catch (const std::exception&) {
    for (const std::string& path : done) {
      try {
        fs::DeleteFile(path);
      } catch (const std::exception&) {
      }
    }
    if (made) {
      try {
        fs::RemoveEmptyFolder(folder);
      } catch (const std::exception&) {
      }
    }
    throw;
  }
  return done;
}

}  // namespace ql
