#include "formats/ini_files.h"

#include <cstddef>
#include <string_view>
#include <vector>

#include "formats/text.h"
#include "platform/fs.h"

namespace ql {

namespace {

// A caller's 255-character buffer holds 254 characters and the terminating NUL.
constexpr std::size_t kMaxValueLength = 254;

// Offsets of one line in the file's bytes. The line's content is [begin, contentEnd); its
// ending (CR LF, LF, CR or nothing on the last line) is [contentEnd, end).
struct Line {
  std::size_t begin;
  std::size_t contentEnd;
  std::size_t end;

  [[nodiscard]] bool HasEnding() const { return end > contentEnd; }
};

std::vector<Line> LinesOf(std::string_view text) {
  std::vector<Line> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t stop = text.find_first_of("\r\n", pos);
    if (stop == std::string_view::npos) {
      lines.push_back({pos, text.size(), text.size()});
      break;
    }
    std::size_t next = stop + 1;
    if (text[stop] == '\r' && next < text.size() && text[next] == '\n') ++next;
    lines.push_back({pos, stop, next});
    pos = next;
  }
  return lines;
}

// The ending an inserted line gets, so that an LF-only or CR-only file stays that way.
std::string_view FileEnding(std::string_view text, const std::vector<Line>& lines) {
  for (const Line& line : lines) {
    if (line.HasEnding()) return text.substr(line.contentEnd, line.end - line.contentEnd);
  }
  return "\r\n";
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\v';
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// The names a caller passes lose spaces only: a tab around a name is part of it.
std::string_view TrimSpaces(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

char AsciiLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// ASCII only: bytes of other code pages compare as they are, whatever their case.
bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

enum class LineKind { kBlank, kComment, kHeader, kKey };

struct ParsedLine {
  LineKind kind = LineKind::kBlank;
  // The section of a header or the key of a key line, trimmed.
  std::string_view name;
  // Absent for a key line without "=": it still hides a later key of the same name.
  std::optional<std::string_view> value;
};

ParsedLine ParseLine(std::string_view content) {
  ParsedLine parsed;
  std::string_view trimmed = TrimBlanks(content);
  if (trimmed.empty()) return parsed;
  if (trimmed.front() == ';') {
    parsed.kind = LineKind::kComment;
  } else if (trimmed.front() == '[') {
    parsed.kind = LineKind::kHeader;
    std::string_view inner = trimmed.substr(1);
    parsed.name = TrimBlanks(inner.substr(0, inner.find(']')));
  } else {
    parsed.kind = LineKind::kKey;
    std::size_t eq = trimmed.find('=');
    parsed.name = TrimBlanks(trimmed.substr(0, eq));
    if (eq != std::string_view::npos) parsed.value = TrimBlanks(trimmed.substr(eq + 1));
  }
  return parsed;
}

// Where a section and a key are in a file, as both the read and the write see them.
struct Location {
  // Index of the header of the first section of that name.
  std::optional<std::size_t> header;
  // Index of the first key line of that name in that section.
  std::optional<std::size_t> key;
  // Index of the line a new key goes after: the section's last key line, else its header.
  std::size_t insertAfter = 0;
};

Location Locate(std::string_view text, const std::vector<Line>& lines, std::string_view section,
                std::string_view key) {
  Location where;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const Line& line = lines[i];
    ParsedLine parsed = ParseLine(text.substr(line.begin, line.contentEnd - line.begin));
    if (parsed.kind == LineKind::kHeader) {
      // Only the first section of a name counts; a later one of the same name is never read.
      if (where.header) break;
      if (EqualsNoCase(parsed.name, section)) {
        where.header = i;
        where.insertAfter = i;
      }
    } else if (parsed.kind == LineKind::kKey && where.header) {
      where.insertAfter = i;
      if (!where.key && EqualsNoCase(parsed.name, key)) where.key = i;
    }
  }
  return where;
}

std::string_view StripOuterQuotes(std::string_view value) {
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    return value.substr(1, value.size() - 2);
  }
  return value;
}

// The whole new contents of the file, or the old ones when nothing is to change.
std::string Edit(const std::string& text, std::string_view section, std::string_view key,
                 const std::optional<std::string>& value) {
  std::vector<Line> lines = LinesOf(text);
  Location where = Locate(text, lines, section, key);
  std::string_view ending = FileEnding(text, lines);

  if (where.key) {
    const Line& line = lines[*where.key];
    if (!value) return text.substr(0, line.begin) + text.substr(line.end);
    // The file's own spelling of the key stays, so another program sees the name it wrote.
    std::string_view spelled =
        ParseLine(std::string_view(text).substr(line.begin, line.contentEnd - line.begin)).name;
    std::string out = text.substr(0, line.begin);
    out.append(spelled).append("=").append(*value);
    out.append(text, line.contentEnd);
    return out;
  }
  if (!value) return text;

  std::string entry = std::string(key) + "=" + *value;
  entry.append(ending);
  if (where.header) {
    const Line& after = lines[where.insertAfter];
    std::string out = text.substr(0, after.end);
    if (!after.HasEnding()) out.append(ending);
    out.append(entry);
    out.append(text, after.end);
    return out;
  }
  std::string out = text;
  if (!lines.empty() && !lines.back().HasEnding()) out.append(ending);
  out.append("[").append(section).append("]").append(ending);
  out.append(entry);
  return out;
}

// Overwrites the file's text before its memory is given back: a settings file may hold a
// password, and freed memory is what a core dump or a later allocation shows.
struct WipeOnExit {
  std::optional<std::string>& text;
  ~WipeOnExit() {
    if (!text) return;
    std::string& bytes = *text;
    volatile char* p = bytes.data();
    for (std::size_t i = 0; i < bytes.size(); ++i) p[i] = 0;
  }
};

}  // namespace

std::string ReadIniString(const std::string& fileName, const std::string& section,
                          const std::string& key) {
  std::optional<std::string> text = fs::ReadWholeFile(fileName);
  const WipeOnExit wipe{text};
  if (!text) return "";
  std::vector<Line> lines = LinesOf(*text);
  Location where = Locate(*text, lines, TrimSpaces(section), TrimSpaces(key));
  if (!where.key) return "";
  const Line& line = lines[*where.key];
  std::optional<std::string_view> value =
      ParseLine(std::string_view(*text).substr(line.begin, line.contentEnd - line.begin)).value;
  if (!value) return "";
  return std::string(StripOuterQuotes(*value).substr(0, kMaxValueLength));
}

std::vector<std::string> ReadIniKeys(const std::string& fileName, const std::string& section) {
  std::optional<std::string> text = fs::ReadWholeFile(fileName);
  const WipeOnExit wipe{text};
  std::vector<std::string> keys;
  if (!text) return keys;
  bool inSection = false;
  for (const Line& line : LinesOf(*text)) {
    ParsedLine parsed =
        ParseLine(std::string_view(*text).substr(line.begin, line.contentEnd - line.begin));
    if (parsed.kind == LineKind::kHeader) {
      // Only the first section of a name counts, as for the read of a value.
      if (inSection) break;
      inSection = EqualsNoCase(parsed.name, TrimSpaces(section));
    } else if (parsed.kind == LineKind::kKey && inSection) {
      keys.emplace_back(parsed.name);
    }
  }
  return keys;
}

bool WriteIniString(const std::string& fileName, const std::string& section, const std::string& key,
                    const std::optional<std::string>& value) {
  // A line break in a name or value would add lines, sections and keys of its own.
  if (BreaksLine(section) || BreaksLine(key) || (value && BreaksLine(*value))) {
    return false;
  }
  std::optional<std::string> old = fs::ReadWholeFile(fileName);
  if (old) {
    // Windows refuses to write a read-only file; a rename would replace it regardless.
    try {
      if (fs::IsReadOnly(fileName)) return false;
    } catch (...) {
      return false;
    }
  } else if (fs::PathExists(fileName)) {
    // There but unreadable (a folder, no permission): starting afresh would destroy it.
    return false;
  }
  std::string text = old.value_or("");
  std::string updated = Edit(text, TrimSpaces(section), TrimSpaces(key), value);
  // Removing a key that is not there must not touch the file, not even its time stamp.
  if (old && updated == *old) return true;
  return fs::ReplaceFileAtomically(fileName, updated);
}

}  // namespace ql
