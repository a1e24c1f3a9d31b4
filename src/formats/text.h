// Small string helpers with the program's own idea of blanks and letter case.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ql {

/// The line ending of every text file the program writes.
inline constexpr const char* kCrLf = "\r\n";

/// The lines of a text: CR LF, a lone CR and a lone LF each end a line; a last line
/// without an ending counts.
[[nodiscard]] std::vector<std::string> SplitLines(const std::string& text);

/// The text without leading and trailing spaces (only the space character counts).
[[nodiscard]] std::string Trim(const std::string& text);

/// True when the text is empty or holds only spaces.
[[nodiscard]] bool IsBlank(const std::string& text);

/// The text with the letters a to z in upper case; other bytes unchanged.
[[nodiscard]] std::string UCase(const std::string& text);

/// The character code in upper case (a to z only).
[[nodiscard]] int UCaseChar(int code);

/// True when text ends with the character.
[[nodiscard]] bool EndsWith(const std::string& text, char c);

/// True when the text holds a control character (a byte below 32, or 127): such a value
/// would add lines to a file of lines.
[[nodiscard]] bool HasControlCharacters(const std::string& text);

/// True when the text holds a line break (CR or LF) or a NUL: written into a file of lines,
/// it would end the line early or add lines of its own.
[[nodiscard]] bool BreaksLine(const std::string& text);

/// The text in double quotes when it holds a blank, so that a command line keeps it as one
/// argument; otherwise the text as it is.
[[nodiscard]] std::string QuotedIfBlank(const std::string& text);

/// The folder with the separator appended unless it already ends with one.
[[nodiscard]] std::string WithTrailingSep(const std::string& folder);

}  // namespace ql

namespace ql {

/// The text as a 32-bit signed whole number: blanks around it allowed, an optional sign,
/// decimal digits. Throws AppError 13 (type mismatch) for anything else and 6 (overflow)
/// outside the 32-bit range.
[[nodiscard]] std::int32_t CLng(const std::string& text);

}  // namespace ql
