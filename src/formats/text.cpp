/*
 * Helpers that work on text byte by byte and keep no state, so they can be called in any order. A
 * blank is the space alone, except in the number parse at the end, which also skips tabs.
 * Upper-casing goes through UCaseChar for each byte, so the locale plays no part.
 */
#include "formats/text.h"

#include "platform/fs.h"

namespace ql {

std::string Trim(const std::string& text) {
  std::size_t begin = text.find_first_not_of(' ');
  if (begin == std::string::npos) return "";
  std::size_t end = text.find_last_not_of(' ');
  // For "  ab " begin is 2 and end is 3, so 3 - 2 + 1 = 2 characters are kept.
  return text.substr(begin, end - begin + 1);
}

bool IsBlank(const std::string& text) {
  return text.find_first_not_of(' ') == std::string::npos;
}

int UCaseChar(int code) {
  return code >= 'a' && code <= 'z' ? code - 'a' + 'A' : code;
}

std::string UCase(const std::string& text) {
  std::string out = text;
  for (char& c : out) c = static_cast<char>(UCaseChar(static_cast<unsigned char>(c)));
  return out;
}

bool EndsWith(const std::string& text, char c) {
  return !text.empty() && text.back() == c;
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find_first_of("\r\n", start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    // CR LF is stepped over as one ending: in "a\r\nb" end is 1 and the next line starts at 3. A
    // text that finishes with a line ending gets no empty line after it.
    start = end + (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n' ? 2 : 1);
  }
  return lines;
}

bool HasControlCharacters(const std::string& text) {
  for (const char c : text) {
    const auto code = static_cast<unsigned char>(c);
    if (code < 0x20 || code == 0x7f) return true;
  }
  return false;
}

bool BreaksLine(const std::string& text) {
  // The explicit length keeps the NUL in the set; a plain literal would stop before it.
  return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

std::string QuotedIfBlank(const std::string& text) {
  return text.find(' ') == std::string::npos ? text : "\"" + text + "\"";
}

std::string WithTrailingSep(const std::string& folder) {
  return EndsWith(folder, fs::kPathSep) ? folder : folder + fs::kPathSep;
}

}  // namespace ql

#include <limits>

#include "platform/app_error.h"

namespace ql {

std::int32_t CLng(const std::string& text) {
  std::size_t i = text.find_first_not_of(" \t");
  std::size_t end = text.find_last_not_of(" \t");
  if (i == std::string::npos) throw AppError(13, "Type mismatch");
  bool negative = false;
  if (text[i] == '+' || text[i] == '-') {
    negative = text[i] == '-';
    ++i;
  }
  // A sign with nothing after it ends here: for "-" i is 1 and end is 0.
  if (i > end) throw AppError(13, "Type mismatch");
  std::int64_t value = 0;
  for (; i <= end; ++i) {
    char c = text[i];
    if (c < '0' || c > '9') throw AppError(13, "Type mismatch");
    value = value * 10 + (c - '0');
    // One more than the maximum passes for now, because -2147483648 has those digits; without a
    // minus sign the check after the loop refuses it. Stopping here also keeps the 64-bit value
    // from overflowing on long input.
    if (value > std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1) {
      throw AppError(6, "Overflow");
    }
  }
  if (negative) value = -value;
  if (value > std::numeric_limits<std::int32_t>::max()) throw AppError(6, "Overflow");
  return static_cast<std::int32_t>(value);
}

}  // namespace ql
