// The process's environment and the folders the system names. One implementation per
// platform (env-posix.cpp, env-win32.cpp), chosen in CMake.
#pragma once

#include <string>
#include <vector>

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

/// What a character of the code page is that has no place in it.
inline constexpr int kNotInCodePage = -1;

/// Whether a character of the code page is printable (not a control character).
[[nodiscard]] bool PrintableCharacter(int code);

/// The characters of a text of the program (its command line, what its windows show) as
/// codes of the code page, kNotInCodePage for each character the code page lacks. On Windows
/// the text is in the ANSI code page, a byte a character; on POSIX it is UTF-8 and the code
/// page is Latin-1 (a byte that is not UTF-8 counts as a character the code page lacks).
[[nodiscard]] std::vector<int> CodePageCharacters(const std::string& text);

/// The text of the program that holds these characters of the code page (the reverse of
/// CodePageCharacters; codes outside 1 to 255 are left out).
[[nodiscard]] std::string CodePageText(const std::vector<int>& codes);

}  // namespace ql::env
