// The system's folders and the product's program folder.
#pragma once

#include <optional>
#include <string>

namespace ql {

/// The system folder, ending in a separator.
[[nodiscard]] std::string GetSystemDir();

/// The Windows folder, trimmed, with a separator appended (always).
[[nodiscard]] std::string GetWindowsDir();

/// The product's program folder: "Program Directory" of [Quillon For Windows] in
/// GetWindowsDir() + "quillon.ini", exactly as read; when that is empty, the program's own
/// folder (appFolder, as the platform reports it) followed by a separator.
[[nodiscard]] std::string GetQuillonAppPath(const std::string& appFolder);

/// The folder a placeholder such as "%WINDIR%" stands for (the token in upper case, percent
/// signs included), before any separator is appended; nullopt for an unknown token.
/// appFolder is the program folder as the platform reports it.
[[nodiscard]] std::optional<std::string> FolderOfPlaceholder(const std::string& upperToken,
                                                             const std::string& appFolder);

}  // namespace ql
