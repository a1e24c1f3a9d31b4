// Reading and writing single values of INI files as the Windows private-profile calls
// do, keeping every other byte of a file that belongs to another program. On Windows they
// are those calls (ini_files-win32.cpp); elsewhere our own code follows them (ini_files-posix.cpp).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace ql {

/// The value of a key, as the private-profile read gives it with a 255-character buffer:
/// names matched without regard to case, first section and first key win, one pair of
/// outer quotes removed, at most 254 characters. "" when the file, section or key is
/// missing. Never throws.
[[nodiscard]] std::string ReadIniString(const std::string& fileName, const std::string& section,
                                        const std::string& key);

/// The names of the keys of a section, in the file's order, as the private-profile read
/// lists them: the first section of the name, every key line (with or without "="). Empty
/// when the file or the section is missing. Never throws.
[[nodiscard]] std::vector<std::string> ReadIniKeys(const std::string& fileName,
                                                   const std::string& section);

/// Writes a key, changing only its own line (or adding one line, or a section header and
/// a line). An absent value (nullopt) removes the key's line. Our own code replaces the file
/// through a temporary file in its folder and keeps its permissions; the file is on the disk
/// when the call returns. A write that cannot be
/// made leaves the file as it was and gives false (callers that have no use for it may
/// ignore it); a write with nothing to change gives true.
bool WriteIniString(const std::string& fileName, const std::string& section, const std::string& key,
                    const std::optional<std::string>& value);

}  // namespace ql
