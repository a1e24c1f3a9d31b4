// The process's environment and the folders the system names. One implementation per
// platform (env-posix.cpp, env-win32.cpp), chosen in CMake.
#pragma once

#include <string>

namespace ql::env {

/// The value of an environment variable; "" when it is unset.
[[nodiscard]] std::string Get(const std::string& name);

/// The full path of the running program file.
[[nodiscard]] std::string RunningProgramPath();

/// The system folder, as the system reports it (no trailing separator needed).
[[nodiscard]] std::string SystemDirectory();

/// The Windows folder, as the system reports it.
[[nodiscard]] std::string WindowsDirectory();

/// The folder for temporary files when TEMP is not set ("" when the platform has none).
[[nodiscard]] std::string FallbackTempDirectory();

}  // namespace ql::env

namespace ql::env {

/// The command that shows a text file to the user, with its trailing blank; the file's path
/// follows it ("xdg-open " on POSIX, "NOTEPAD.EXE " on Windows).
[[nodiscard]] std::string TextViewerCommand();

}  // namespace ql::env

namespace ql::env {

/// A character of the ANSI code page in upper case, as the system's code page has it (é
/// gives É); characters without a capital come back unchanged. On POSIX the code page is
/// Latin-1.
[[nodiscard]] int UpperCaseCharacter(int code);

}  // namespace ql::env
