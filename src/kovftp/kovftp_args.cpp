/*
 * Turns plain text into checked values and throws UsageError at the first thing that does not fit,
 * so a caller gets a complete result or none. The functions share no state and build on a few
 * helpers that trim, split and turn backslashes round. The map from ParseGivenSettings goes into
 * LoadSettings, where its entries win over the ini section, and the numbers among them pass
 * through ParsePort and ParseCount. RemotePath makes a path with a leading slash, which is the
 * form FtpUrl needs, since it puts the path straight behind the port.
 */
#include "kovftp/kovftp_args.h"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <string_view>

#include "formats/ini_files.h"
#include "formats/kovftp_ini.h"
#include "formats/text.h"
#include "platform/fs.h"

namespace ql::kovftp {

namespace {

bool IsBlankChar(char c) {
  return c == ' ' || c == '\t';
}

// Strips spaces and tabs only, so a CR at the end of a line has to be removed before this is
// called. Text of nothing but blanks gives "".
std::string TrimBlanks(const std::string& text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && IsBlankChar(text[begin])) ++begin;
  while (end > begin && IsBlankChar(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

// Keeps empty parts: n separators always give n + 1 parts, so "a;;b" gives three and "" gives one
// empty part. The callers count on this to tell a missing field from an empty one.
std::vector<std::string> SplitAt(const std::string& text, char sep) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = text.find(sep, start);
    parts.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return parts;
    start = at + 1;
  }
}

constexpr const char* kUsage =
    "usage: kovftp SECTION;SCRIPT;GET[;DIGESTS], SECTION;SCRIPT;PUT or SECTION;SCRIPT;CHECK";

std::string Slashes(std::string path) {
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  return path;
}

}  // namespace

std::string JoinArguments(const std::vector<std::string>& args) {
  std::string line;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) line += ' ';
    line += args[i];
  }
  return line;
}

Invocation ParseInvocation(const std::string& line) {
  if (TrimBlanks(line).empty()) throw UsageError(std::string("no argument given; ") + kUsage);
  std::vector<std::string> fields = SplitAt(line, ';');
  if (fields.size() != 3 && fields.size() != 4) {
    throw UsageError("expected 3 or 4 fields separated by ';', got " +
                     std::to_string(fields.size()) + " in \"" + line + "\"; " + kUsage);
  }
  Invocation inv;
  inv.section = TrimBlanks(fields[0]);
  inv.script = TrimBlanks(fields[1]);
  std::string what = UCase(TrimBlanks(fields[2]));
  if (inv.section.empty()) throw UsageError(std::string("the section is empty; ") + kUsage);
  if (inv.script.empty()) throw UsageError(std::string("the script file is empty; ") + kUsage);
  if (what == "GET") {
    inv.direction = Direction::kGet;
  } else if (what == "PUT") {
    inv.direction = Direction::kPut;
  } else if (what == "CHECK") {
    inv.direction = Direction::kCheck;
  } else {
    throw UsageError("unknown transfer \"" + TrimBlanks(fields[2]) + "\" (GET, PUT or CHECK); " +
                     kUsage);
  }
  // "S;F;GET;" has four fields, the last one empty, and is refused here instead of passing as a
  // call without a report.
  if (fields.size() == 4) {
    inv.digests = TrimBlanks(fields[3]);
    if (inv.direction != Direction::kGet) {
      throw UsageError(std::string("a digest report is made for GET only; ") + kUsage);
    }
    if (inv.digests.empty()) {
      throw UsageError(std::string("the digest report file is empty; ") + kUsage);
    }
  }
  return inv;
}

int ParsePort(const std::string& text) {
  std::string t = TrimBlanks(text);
  if (t.empty()) return 21;
  // Five digits at most keep std::stoi within int. Text that is too long or holds another
  // character becomes 0, which the range check below refuses; "000021" fails this way too, for its
  // length.
  bool digits = t.size() <= 5;
  for (char c : t) digits = digits && std::isdigit(static_cast<unsigned char>(c));
  int port = digits ? std::stoi(t) : 0;
  if (port < 1 || port > 65535) {
    throw UsageError(std::string(kovftp_ini::kPortNo) + " \"" + t +
                     "\" is not a port number (1 to 65535)");
  }
  return port;
}

std::int64_t ParseCount(const std::string& key, const std::string& text, std::int64_t min,
                        std::int64_t max, std::int64_t fallback) {
  std::string t = TrimBlanks(text);
  if (t.empty()) return fallback;
  // Any number of 18 digits fits in 64 bits, so std::stoll cannot overflow. Malformed text becomes
  // -1 and is refused only because it lies below min, so min must be 0 or more.
  bool digits = t.size() <= 18;
  for (char c : t) digits = digits && std::isdigit(static_cast<unsigned char>(c));
  std::int64_t n = digits ? std::stoll(t) : -1;
  if (n < min || n > max) {
    throw UsageError(key + " \"" + t + "\" is not a whole number from " + std::to_string(min) +
                     " to " + std::to_string(max));
  }
  return n;
}

std::map<std::string, std::string> ParseGivenSettings(std::string&& text) {
  // Zeroes the buffer on every way out, including the throws below. As text is a reference, it is
  // the caller's own string that is overwritten, and volatile keeps the compiler from dropping
  // writes that nothing reads afterwards.
  struct Wipe {
    std::string& text;
    ~Wipe() {
      volatile char* p = text.data();
      for (std::size_t i = 0; i < text.size(); ++i) p[i] = 0;
    }
  } wipe{text};
  static constexpr const char* kKeys[] = {
      kovftp_ini::kServer,        kovftp_ini::kUser,         kovftp_ini::kPassword,
      kovftp_ini::kPassive,       kovftp_ini::kBinary,       kovftp_ini::kDestDir,
      kovftp_ini::kProxy,         kovftp_ini::kPortNo,       kovftp_ini::kCaFile,
      kovftp_ini::kRequireTls,    kovftp_ini::kStallSeconds, kovftp_ini::kMinRateBytes,
      kovftp_ini::kMinRateSeconds};
  std::map<std::string, std::string> given;
  int number = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    start = end + 1;
    ++number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    const std::size_t eq = line.find('=');
    // A line without '=' is looked up under an empty key and ends in the error below, so eq is a
    // real position by the time the value is cut out.
    const std::string key = eq == std::string_view::npos ? "" : std::string(line.substr(0, eq));
    const char* const* match =
        std::find_if(std::begin(kKeys), std::end(kKeys),
                     [&key](const char* k) { return UCase(key) == UCase(k); });
    if (match == std::end(kKeys)) {
      // Gives the line's number and not its text, which could hold the password. Blank lines are
      // counted too.
      throw UsageError("line " + std::to_string(number) +
                       " of the settings on standard input is no KEY=VALUE of kovftp.ini");
    }
    // Stored under the spelling in kKeys, not the caller's, because LoadSettings looks keys up by
    // exact spelling; two spellings that differ only in case therefore count as a repeat. The
    // value is all that follows the first '=', blanks and further '=' included.
    if (!given.emplace(*match, std::string(line.substr(eq + 1))).second) {
      throw UsageError("line " + std::to_string(number) + " of the settings on standard input " +
                       "gives " + *match + " a second time");
    }
  }
  return given;
}

FtpSettings LoadSettings(const std::string& iniPath, const std::string& section,
                         const std::map<std::string, std::string>& given) {
  if (!fs::CanOpenForReading(iniPath)) {
    throw UsageError("cannot read the settings file " + iniPath);
  }
  // A given key wins even when its value is empty, so a caller can blank out what the section
  // says.
  auto read = [&](const char* key) {
    const auto it = given.find(key);
    return it != given.end() ? it->second : ReadIniString(iniPath, section, key);
  };
  FtpSettings s;
  s.server = TrimBlanks(read(kovftp_ini::kServer));
  if (s.server.empty()) {
    throw UsageError("no " + std::string(kovftp_ini::kServer) + " in section [" + section +
                     "] of " + iniPath + " (section or key missing)");
  }
  // User and password are taken untrimmed, as blanks may belong to them.
  s.user = read(kovftp_ini::kUser);
  s.password = Secret(read(kovftp_ini::kPassword));
  s.destDir = TrimBlanks(read(kovftp_ini::kDestDir));
  // Anything but TRUE, empty text included, means false, so the default of true in FtpSettings
  // does not survive this line.
  s.passive = UCase(TrimBlanks(read(kovftp_ini::kPassive))) == "TRUE";
  s.binary = UCase(TrimBlanks(read(kovftp_ini::kBinary))) == "TRUE";
  s.proxy = TrimBlanks(read(kovftp_ini::kProxy));
  s.caFile = TrimBlanks(read(kovftp_ini::kCaFile));
  s.requireTls = UCase(TrimBlanks(read(kovftp_ini::kRequireTls))) == "TRUE";
  auto count = [&](const char* key, std::int64_t min, std::int64_t max, std::int64_t fallback) {
    return ParseCount(key, read(key), min, max, fallback);
  };
  // ParsePort and ParseCount do not know where their text came from, so the section and file are
  // added to their message here.
  try {
    s.port = ParsePort(read(kovftp_ini::kPortNo));
    // At least a second: a transfer must never be able to hang for ever.
    s.pace.stall =
        std::chrono::seconds(count(kovftp_ini::kStallSeconds, 1, 86400, s.pace.stall.count()));
    s.pace.minRateBytes = count(kovftp_ini::kMinRateBytes, 0, 1LL << 40, s.pace.minRateBytes);
    s.pace.minRateWindow = std::chrono::seconds(
        count(kovftp_ini::kMinRateSeconds, 1, 86400, s.pace.minRateWindow.count()));
  } catch (const UsageError& e) {
    throw UsageError(std::string(e.what()) + " in section [" + section + "] of " + iniPath);
  }
  return s;
}

std::vector<ScriptLine> ParseScript(const std::string& text, bool localOptional) {
  std::vector<ScriptLine> lines;
  std::vector<std::string> raw = SplitAt(text, '\n');
  for (std::size_t n = 0; n < raw.size(); ++n) {
    std::string line = raw[n];
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (TrimBlanks(line).empty()) continue;
    std::vector<std::string> fields = SplitAt(line, ';');
    ScriptLine entry;
    bool good = fields.size() == 2 || fields.size() == 3;
    if (good) {
      entry.local = TrimBlanks(fields[0]);
      entry.remote = TrimBlanks(fields[1]);
    }
    if (good && fields.size() == 3) {
      const std::string most = TrimBlanks(fields[2]);
      // Digits only, so a sign is refused, and so is the empty third field of "a;b;". The limit of
      // 18 digits keeps std::stoll from overflowing.
      good = !most.empty() && most.size() <= 18 &&
             most.find_first_not_of("0123456789") == std::string::npos;
      if (good) entry.maxSize = std::stoll(most);
    }
    if (!good || (entry.local.empty() && !localOptional) || entry.remote.empty()) {
      throw UsageError("line " + std::to_string(n + 1) +
                       " is not \"local;remote\" or \"local;remote;most bytes\": \"" + line + "\"");
    }
    lines.push_back(entry);
  }
  return lines;
}

std::string RemotePath(const std::string& destDir, const std::string& remote) {
  std::string dir = Slashes(destDir);
  std::string name = Slashes(remote);
  while (!dir.empty() && dir.back() == '/') dir.pop_back();
  // A destDir of "\" is trimmed to "" above, so with "\A.EXE" the result is "/A.EXE". A remote
  // name of slashes alone leaves an empty name and a path that ends in "/".
  std::size_t skip = name.find_first_not_of('/');
  name = skip == std::string::npos ? "" : name.substr(skip);
  if (!dir.empty() && dir.front() != '/') dir.insert(dir.begin(), '/');
  return dir + "/" + name;
}

std::string FtpUrl(const std::string& server, int port, const std::string& path) {
  std::string host = server;
  if (std::size_t scheme = host.find("://"); scheme != std::string::npos) {
    host = host.substr(scheme + 3);
  }
  while (!host.empty() && host.back() == '/') host.pop_back();
  // An IPv6 address needs brackets to keep its colons apart from the port.
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";

  static const char* kHex = "0123456789ABCDEF";
  std::string escaped;
  for (char c : path) {
    // Plain char may be negative, which std::isalnum must not be given and which would index kHex
    // out of bounds.
    auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
      escaped += c;
    } else {
      // Works byte by byte: a blank (0x20) becomes "%20". A '%' becomes "%25", so the path must
      // come in unescaped or it is escaped twice.
      escaped += '%';
      escaped += kHex[u >> 4];
      escaped += kHex[u & 15];
    }
  }
  return "ftp://" + host + ":" + std::to_string(port) + escaped;
}

}  // namespace ql::kovftp
