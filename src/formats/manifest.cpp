/*
 * Turns manifest text into a Manifest and back, and converts between UTC timestamps and Unix
 * seconds. ParseManifest takes lines from a LineReader in a fixed order (header, expires, sha256
 * lines, signature) and stops at the first fault with a message about it. ManifestText builds the
 * same lines, signs them and passes the result through ParseManifest, so writing and reading share
 * one set of rules. Parsing checks only the form of the signature; ManifestSignedBy does the
 * cryptographic check on the parsed Manifest, so a caller needs both.
 */
#include "formats/manifest.h"

#include <charconv>
#include <cstdio>
#include <map>
#include <stdexcept>

#include "formats/signing.h"
#include "formats/text.h"

namespace ql {
namespace {

constexpr std::string_view kHeader = "QLSTEP1-MANIFEST 1";
// The trailing space is part of the keyword here and in the next two, so a match ends at a whole
// word and substr(keyword size) yields the value itself.
constexpr std::string_view kExpires = "expires ";
constexpr std::string_view kSha256 = "sha256 ";
constexpr std::string_view kSignature = "signature ";
constexpr std::string_view kLineEnd = "\r\n";
constexpr std::size_t kDigestDigits = 64;
constexpr std::size_t kSignatureSize = 64;
constexpr std::int64_t kSecondsPerDay = 86400;

bool StartsWith(std::string_view text, std::string_view start) {
  return text.substr(0, start.size()) == start;
}

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar.
constexpr std::int64_t DaysFromCivil(std::int64_t year, std::int64_t month, std::int64_t day) {
  // The year is counted from 1 March, which puts a leap day at its very end; January and February
  // belong to the year before. 2027-01-31 becomes year 2026 with month index 10.
  year -= month <= 2 ? 1 : 0;
  // Division truncates toward zero, so negative years are shifted first to round down: 0000-01-01
  // has year -1 here and needs era -1 with yearOfEra 399.
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const std::int64_t yearOfEra = year - era * 400;
  // (153 * m + 2) / 5 is the number of days before month m counted from March: 0 for March, 31 for
  // April, 306 for January. For 2027-01-31 that makes 306 + 30 = 336.
  const std::int64_t dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  // An era of 400 years has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
  // For 2027-01-31: 5 * 146097 + 9832 - 719468 = 20849.
  return era * 146097 + dayOfEra - 719468;
}

struct CivilDate {
  std::int64_t year;
  std::int64_t month;
  std::int64_t day;
};

// The date of a day counted from 1970-01-01; the inverse of DaysFromCivil.
constexpr CivilDate CivilFromDays(std::int64_t days) {
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t dayOfEra = days - era * 146097;
  // Taking out the leap days leaves 365 days a year, so the division gives the year: day 9832
  // gives (9832 - 6) / 365 = 26. The last term matters only on day 146096, the leap day that
  // closes an era, which would otherwise come out as year 400 instead of 399.
  const std::int64_t yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  // Inverts the month formula of DaysFromCivil: day 336 gives 1682 / 153 = 10, which is January,
  // and the next line makes 336 - 306 + 1 = 31.
  const std::int64_t shiftedMonth = (5 * dayOfYear + 2) / 153;
  const std::int64_t day = dayOfYear - (153 * shiftedMonth + 2) / 5 + 1;
  const std::int64_t month = shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9;
  return {yearOfEra + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

constexpr std::int64_t kFirstSecond = DaysFromCivil(0, 1, 1) * kSecondsPerDay;
constexpr std::int64_t kLastSecond = DaysFromCivil(9999, 12, 31) * kSecondsPerDay + 86399;

bool IsLeapYear(std::int64_t year) {
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

std::int64_t DaysInMonth(std::int64_t year, std::int64_t month) {
  static constexpr std::int64_t kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// The value of `count` decimal digits at text[at]; -1 when any is not a digit.
std::int64_t Digits(std::string_view text, std::size_t at, std::size_t count) {
  std::int64_t value = 0;
  // There is no bounds check, so the caller must have made sure that at + count lies within the
  // text; ParseUtcTimestamp does so by comparing lengths first.
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

bool IsDigest(std::string_view text) {
  if (text.size() != kDigestDigits) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Plain decimal digits, no sign, no leading zero, within 64 bits.
std::optional<std::uint64_t> ParseSize(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The characters are known to be digits by now, so what is left to catch is overflow:
  // 18446744073709551615 is read, 18446744073709551616 is refused.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A piece of a malformed line for a message: printable, and short.
std::string Shown(std::string_view text) {
  constexpr std::size_t kMost = 40;
  std::string out;
  for (char c : text.substr(0, kMost)) {
    auto byte = static_cast<unsigned char>(c);
    out.push_back(byte >= 0x20 && byte < 0x7f ? c : '?');
  }
  if (text.size() > kMost) out += "...";
  return "\"" + out + "\"";
}

// Reads the manifest's text one line at a time.
class LineReader {
 public:
  // Keeps a reference, and Next returns views into the same string, so the text must outlive both
  // the reader and its lines and stay unchanged meanwhile.
  explicit LineReader(const std::string& text) : text_(text) {}

  [[nodiscard]] bool AtEnd() const { return next_ == text_.size(); }
  [[nodiscard]] std::size_t number() const { return number_; }
  // Where the line last read starts.
  [[nodiscard]] std::size_t start() const { return start_; }

  // The next line without its CR LF; nullopt with the error when it does not end so.
  std::optional<std::string_view> Next(std::string& error) {
    // Start and number move before any check, so a message about a faulty line names that line;
    // next_ moves only on success.
    start_ = next_;
    ++number_;
    const std::size_t lf = text_.find('\n', start_);
    const std::size_t cr = text_.find('\r', start_);
    if (lf == std::string::npos) {
      error = Where() + "does not end with CR LF (the text ends within it)";
      return std::nullopt;
    }
    // Looks at the first CR from the line's start. Ahead of the LF but not directly so, it is a
    // stray one; after the LF it belongs to a later line, and this line ends with a bare LF. In
    // "ab\r\n" cr is 2 and lf is 3, so the line is "ab" and next_ becomes 4.
    if (cr != std::string::npos && cr + 1 < lf) {
      error = Where() + "holds a CR that is not followed by LF; every line ends with CR LF";
      return std::nullopt;
    }
    if (cr == std::string::npos || cr + 1 != lf) {
      error = Where() + "ends with a bare LF; every line ends with CR LF";
      return std::nullopt;
    }
    next_ = lf + 1;
    return std::string_view(text_).substr(start_, cr - start_);
  }

  // "line 3", to start a message about the line last read.
  [[nodiscard]] std::string Name() const { return "line " + std::to_string(number_); }
  [[nodiscard]] std::string Where() const { return Name() + " "; }

 private:
  const std::string& text_;
  std::size_t next_ = 0;
  std::size_t start_ = 0;
  std::size_t number_ = 0;
};

}  // namespace

std::string ManifestFileNameProblem(std::string_view name) {
  // Must come first, since front() and back() below need at least one character.
  if (name.empty()) return "is empty";
  for (char c : name) {
    // Unsigned, so that a byte such as 0xE9 counts as above 0x7f even where char is signed, and
    // not as a negative value below 0x20.
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return "holds a control character";
    if (byte > 0x7f) return "holds a character outside printable ASCII";
    if (c == '/' || c == '\\') return "holds a path separator (/ or \\)";
    if (std::string_view(":*?\"<>|").find(c) != std::string_view::npos) {
      return std::string("holds ") + c + ", which Windows does not allow in a file name";
    }
  }
  if (name.front() == ' ') return "starts with a space";
  if (name.back() == ' ' || name.back() == '.') {
    return "ends with a space or a dot, which Windows drops from a file name";
  }
  return "";
}

std::optional<std::int64_t> ParseUtcTimestamp(std::string_view text) {
  // "2027-01-31T00:00:00Z"
  constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:ddZ";
  if (text.size() != kShape.size()) return std::nullopt;
  // A 'd' in the shape marks a digit's place, which is left to Digits; any other character must
  // match exactly.
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    if (kShape[i] != 'd' && text[i] != kShape[i]) return std::nullopt;
  }
  const std::int64_t year = Digits(text, 0, 4);
  const std::int64_t month = Digits(text, 5, 2);
  const std::int64_t day = Digits(text, 8, 2);
  const std::int64_t hour = Digits(text, 11, 2);
  const std::int64_t minute = Digits(text, 14, 2);
  const std::int64_t second = Digits(text, 17, 2);
  // A non-digit arrives here as -1 and fails a lower bound. The month is tested before DaysInMonth
  // is called, because that indexes its table by it unchecked. Second 60 is refused, so a leap
  // second has no timestamp.
  if (year < 0 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) ||
      hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59) {
    return std::nullopt;
  }
  return DaysFromCivil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 + second;
}

std::string UtcTimestamp(std::int64_t unixSeconds) {
  if (unixSeconds < kFirstSecond || unixSeconds > kLastSecond) {
    throw std::out_of_range("the moment " + std::to_string(unixSeconds) +
                            " lies outside the years 0000 to 9999");
  }
  std::int64_t days = unixSeconds / kSecondsPerDay;
  std::int64_t rest = unixSeconds % kSecondsPerDay;
  // Division truncates toward zero, so a moment before 1970 needs a step back: -1 gives day 0 and
  // rest -1, which become day -1 and rest 86399, that is 1969-12-31T23:59:59Z.
  if (rest < 0) {
    rest += kSecondsPerDay;
    --days;
  }
  const CivilDate date = CivilFromDays(days);
  // Every field is within its range here: the year 0 to 9999, the rest two digits.
  char text[80];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", static_cast<int>(date.year),
                static_cast<int>(date.month), static_cast<int>(date.day),
                static_cast<int>(rest / 3600), static_cast<int>(rest / 60 % 60),
                static_cast<int>(rest % 60));
  return text;
}

std::optional<Manifest> ParseManifest(const std::string& text, std::string& error) {
  error.clear();
  if (text.size() > kManifestMaxSize) {
    error = "the manifest has " + std::to_string(text.size()) + " bytes, more than the " +
            std::to_string(kManifestMaxSize) + " a manifest may have";
    return std::nullopt;
  }
  if (text.empty()) {
    error = "the manifest is empty";
    return std::nullopt;
  }
  Manifest m;
  LineReader reader(text);

  std::optional<std::string_view> line = reader.Next(error);
  if (!line) return std::nullopt;
  if (*line != kHeader) {
    error = "line 1 is " + Shown(*line) + ", not \"" + std::string(kHeader) + "\"";
    return std::nullopt;
  }

  // Tested before Next, which at the end of the text would complain of a missing CR LF instead of
  // saying which line is absent.
  if (reader.AtEnd()) {
    error = "the manifest ends after its first line; line 2 must be the expires line";
    return std::nullopt;
  }
  if (!(line = reader.Next(error))) return std::nullopt;
  if (!StartsWith(*line, kExpires)) {
    error = "line 2 is " + Shown(*line) + ", not the expires line";
    return std::nullopt;
  }
  m.expires = std::string(line->substr(kExpires.size()));
  std::optional<std::int64_t> expiresAt = ParseUtcTimestamp(m.expires);
  if (!expiresAt) {
    error = "line 2: the expiry " + Shown(m.expires) +
            " is not a valid UTC time in the form 2027-01-31T00:00:00Z";
    return std::nullopt;
  }
  m.expiresAt = *expiresAt;

  std::map<std::string, std::size_t> lineOfName;  // by the name in capitals
  while (true) {
    if (reader.AtEnd()) {
      error = "the manifest ends without a signature line";
      return std::nullopt;
    }
    if (!(line = reader.Next(error))) return std::nullopt;
    const std::string where = reader.Where();
    // Leaves the loop with `line` holding the signature line and the reader still placed on it;
    // the checks after the loop depend on both.
    if (StartsWith(*line, kSignature)) break;
    if (StartsWith(*line, kExpires)) {
      error = where + "is a second expires line";
      return std::nullopt;
    }
    if (!StartsWith(*line, kSha256)) {
      error = where + "is " + Shown(*line) + ", neither a sha256 line nor the signature line";
      return std::nullopt;
    }
    std::string_view rest = line->substr(kSha256.size());
    // Only the first two spaces split the line, so a name may itself contain spaces. Two spaces
    // before the size leave an empty size, which ParseSize refuses.
    const std::size_t afterDigest = rest.find(' ');
    const std::size_t afterSize =
        afterDigest == std::string_view::npos ? afterDigest : rest.find(' ', afterDigest + 1);
    if (afterSize == std::string_view::npos) {
      error = where + "is " + Shown(*line) + ", not \"sha256 DIGEST SIZE NAME\"";
      return std::nullopt;
    }
    ManifestFile file;
    file.sha256 = std::string(rest.substr(0, afterDigest));
    if (!IsDigest(file.sha256)) {
      error = where + "has the digest " + Shown(file.sha256) +
              "; a SHA-256 digest is 64 lower-case hexadecimal digits";
      return std::nullopt;
    }
    std::string_view sizeText = rest.substr(afterDigest + 1, afterSize - afterDigest - 1);
    std::optional<std::uint64_t> size = ParseSize(sizeText);
    if (!size) {
      error = where + "has the size " + Shown(sizeText) +
              "; a size is a number of bytes in plain decimal digits";
      return std::nullopt;
    }
    file.size = *size;
    file.name = std::string(rest.substr(afterSize + 1));
    if (std::string problem = ManifestFileNameProblem(file.name); !problem.empty()) {
      error = where + "has the file name " + Shown(file.name) + ", which " + problem;
      return std::nullopt;
    }
    auto [it, added] = lineOfName.emplace(UCase(file.name), reader.number());
    if (!added) {
      error = where + "lists the file " + Shown(file.name) + " again (line " +
              std::to_string(it->second) + " has it; letter case does not tell files apart)";
      return std::nullopt;
    }
    m.files.push_back(std::move(file));
  }

  const std::string where = reader.Where();
  if (m.files.empty()) {
    error = where + "is the signature line, but the manifest lists no files";
    return std::nullopt;
  }
  if (!reader.AtEnd()) {
    error = "there is text after the signature line (" + reader.Name() +
            "); the signature line must be the last";
    return std::nullopt;
  }
  std::optional<std::string> signature = Base64Decode(line->substr(kSignature.size()));
  if (!signature) {
    error = where + "has a signature that is not valid Base64";
    return std::nullopt;
  }
  if (signature->size() != kSignatureSize) {
    error = where + "has a signature of " + std::to_string(signature->size()) +
            " bytes; an Ed25519 signature has 64";
    return std::nullopt;
  }
  m.signature = std::move(*signature);
  // No line has been read since the signature line, so start() is its first byte and the signed
  // text keeps the CR LF before it. Another call of Next ahead of this would shift the boundary.
  m.signedText = text.substr(0, reader.start());
  return m;
}

bool ManifestSignedBy(const Manifest& m, const std::vector<std::string>& publicKeys) {
  // One matching key is enough, and an empty list gives false. Only the signature is judged;
  // expiresAt plays no part here.
  for (const std::string& key : publicKeys) {
    if (VerifyEd25519(key, m.signedText, m.signature)) return true;
  }
  return false;
}

std::string ManifestText(const std::string& expires, const std::vector<ManifestFile>& files,
                         std::string_view seed32) {
  // What could break the lines apart is checked before it goes in; the rest, below, by
  // reading the result.
  if (!ParseUtcTimestamp(expires)) {
    throw std::invalid_argument("the expiry " + Shown(expires) +
                                " is not a valid UTC time in the form 2027-01-31T00:00:00Z");
  }
  for (const ManifestFile& file : files) {
    // A name with CR LF inside could otherwise pass for two well-formed lines, which reading the
    // result back would not notice.
    if (std::string problem = ManifestFileNameProblem(file.name); !problem.empty()) {
      throw std::invalid_argument("the file name " + Shown(file.name) + " " + problem);
    }
    if (!IsDigest(file.sha256)) {
      throw std::invalid_argument("the digest of " + file.name +
                                  " is not 64 lower-case hexadecimal digits");
    }
  }
  std::string text = std::string(kHeader) + std::string(kLineEnd);
  text += std::string(kExpires) + expires + std::string(kLineEnd);
  for (const ManifestFile& file : files) {
    text += std::string(kSha256) + file.sha256 + " " + std::to_string(file.size) + " " + file.name +
            std::string(kLineEnd);
  }
  // The signature is computed before anything is appended, so it covers the text up to the CR LF
  // of the last sha256 line, the same bytes ParseManifest puts in signedText.
  text += std::string(kSignature) + Base64Encode(SignEd25519(seed32, text)) + std::string(kLineEnd);
  // The reader is the one judge of what a manifest is (two names of one file, no files,
  // too many).
  std::string error;
  if (!ParseManifest(text, error)) {
    throw std::invalid_argument("cannot make a manifest of these files: " + error);
  }
  return text;
}

}  // namespace ql
