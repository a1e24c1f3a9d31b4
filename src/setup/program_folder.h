// The wizard's program folder: the folder it runs from, where it keeps its settings, its
// lock, the record of a run and, for the length of a run, the FTP account. A folder of the
// system's packages is no place for those, nor is one this user cannot write; a program
// folder of its own is made from the installed programs and the sample settings.
#pragma once

#include <string>
#include <vector>

namespace ql {

struct AppInfo;

/// Why the wizard must not run from the folder ("" when it may): the folder belongs to the
/// system's packages (POSIX: below /usr, /bin, /sbin, /lib..., /etc), or this user cannot
/// make files in it.
[[nodiscard]] std::string ProgramFolderProblem(const std::string& folder);

/// What to tell the person whose wizard runs from a folder it must not use: the problem,
/// and the command that makes a program folder.
[[nodiscard]] std::string ProgramFolderAdvice(const AppInfo& app, const std::string& problem);

/// Where the sample settings are looked for, beside the running program: its examples
/// folder (the Windows zip), the package's documents (/usr/lib/NAME ->
/// /usr/share/doc/NAME/examples), and samples (the build tree).
[[nodiscard]] std::vector<std::string> SampleFolders(const AppInfo& app);

/// Makes `folder` a program folder of the wizard: the running program and the FTP program
/// beside it, and the sample settings (NAME.INI, NAME.CFG, kovftp.ini), each flushed to the
/// disk, the folder and every file for this user only. The folder may exist if it is empty;
/// nothing that exists is replaced. The folder is held open by its handle throughout, never
/// followed when it is a link, and an existing one is taken only when it is this user's and
/// nobody else may write it. Where another user could swap it or a folder above it
/// (fs::OthersCanChange), it is refused when that stops the setup itself (root on POSIX);
/// elsewhere `warning`, when given, says so. Returns the files made. Throws AppError saying
/// what stood in the way; a folder it made is removed again.
std::vector<std::string> MakeProgramFolder(const AppInfo& app, const std::string& folder,
                                           std::string* warning = nullptr);

}  // namespace ql
