/*
 * Turns one raw query into one reply string, with the account store as the state behind it.
 * HandleRequest reads the availability switch and puts the marker in front of the reply; Answer
 * splits the query, checks request number, argument count and client id in that order, and passes
 * on to the account or the installation reply. InstallationReply indexes the pieces without
 * looking, so it depends on those checks. Request text is sent back through Error, which replaces
 * what could end a tag, while stored account text has to pass AccountProblem before it goes into
 * tags.
 */
#include "reference_server/update_requests.h"

#include <ctime>
#include <optional>
#include <utility>

namespace ql::reference_server {

namespace {

// No value marks a character that is not a hex digit, which keeps it apart from the digit 0. 'F'
// gives 'F' - 'A' + 10 = 15.
std::optional<int> HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return std::nullopt;
}

// Works without the locale: bytes above 0x7f come back unchanged.
char AsciiLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// The value goes in as it is, so a caller has to pass text that FitsInTag accepts or that Quoted
// has been over.
std::string Tag(std::string_view name, std::string_view value) {
  std::string tag;
  tag.append("<").append(name).append(">").append(value);
  tag.append("</").append(name).append(">");
  return tag;
}

// Text from a request, as a reason may quote it: nothing in it can end the tag.
std::string Quoted(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '<' || c == '>' || c == '\r' || c == '\n') c = '?';
  }
  return out;
}

// Quoting happens here, once for all reasons, so callers may build a reason from raw request text.
std::string Error(std::string_view reason) {
  return Tag("ERROR", "TRUE") + Tag("REASON", Quoted(reason));
}

std::string ArgumentCountError(std::string_view request, std::size_t expected, std::size_t got) {
  return Error("Request " + std::string(request) + " takes " + std::to_string(expected) +
               (expected == 1 ? " argument" : " arguments") + ", got " + std::to_string(got));
}

std::string AccountReply(AccountStore& store, const std::string& id) {
  auto account = store.FindAccount(id);
  // An unknown id is an ordinary answer here, a STATUS tag; InstallationReply answers the same
  // case with an ERROR.
  if (!account) return Tag("STATUS", "INVALID");
  // Never a reply with tags this server did not write: an account stored before names were
  // checked is refused, not sent.
  if (!AccountProblem(*account).empty()) {
    return Error("The account of this client id cannot be sent; the vendor must correct it");
  }
  return Tag("NAME", account->name) + Tag("ADDRESS", account->address) +
         Tag("CITY", account->city) + Tag("STATE", account->state) + Tag("ZIP", account->zip) +
         Tag("PHONE", account->phone) + Tag("COUNTER", std::to_string(store.NextCounter(id)));
}

// Needs all five pieces: request number, id, folder, counter and path. They are kept as text, so
// an empty counter is taken too.
std::string InstallationReply(AccountStore& store, const std::vector<std::string>& pieces,
                              const RequestContext& context, bool available) {
  // Filled by position, time first and remote address last. All the values are strings, so a
  // changed field order in Installation would still compile and mix them up.
  Installation installation{context.receivedUtc, pieces[1], pieces[2],
                            pieces[3],           pieces[4], context.remoteAddress};
  // While the service is off nothing may change, but the wizard still learns whether its
  // id is known.
  bool known = available ? store.RecordInstallation(installation)
                         : store.FindAccount(installation.clientId).has_value();
  if (!known) return Error("Unknown client id " + installation.clientId);
  return Tag("RESULT", "OK");
}

std::string Answer(std::string_view rawQuery, AccountStore& store, const RequestContext& context,
                   bool available) {
  if (rawQuery.empty()) return Error("Empty request");
  // There is at least one piece, even for a query such as ";", so pieces[0] exists.
  std::vector<std::string> pieces = SplitQuery(rawQuery);
  const std::string& request = pieces[0];
  const std::size_t arguments = pieces.size() - 1;
  if (request.empty()) return Error("Missing request number");

  std::size_t expected = 0;
  // The decoded text is compared, not a number: "%31" is request 1, but "01" is unknown.
  if (request == "1") {
    expected = 1;
  } else if (request == "4") {
    expected = 4;
  } else {
    return Error("Unknown request " + request);
  }
  // After this check pieces[1] exists, and for request 4 pieces[4] as well; without it the code
  // below could read past the end.
  if (arguments != expected) return ArgumentCountError(request, expected, arguments);
  if (pieces[1].empty()) return Error("Empty client id");

  // Availability is not passed on: an account is looked up and sent even while the service is off.
  if (request == "1") return AccountReply(store, pieces[1]);
  return InstallationReply(store, pieces, context, available);
}

}  // namespace

bool FitsInTag(std::string_view text) {
  return text.find_first_of("<>\r\n") == std::string_view::npos;
}

std::string AccountProblem(const Account& account) {
  // The order of this table decides which field is named when several have a problem. The pointers
  // avoid copying the strings.
  const std::pair<const char*, const std::string*> fields[] = {
      {"id", &account.id},      {"name", &account.name},   {"address", &account.address},
      {"city", &account.city},  {"state", &account.state}, {"zip", &account.zip},
      {"phone", &account.phone}};
  for (const auto& [what, value] : fields) {
    // Comes before the control character test, so CR and LF, which are control characters too, get
    // the message about tags.
    if (!FitsInTag(*value)) {
      return std::string("the ") + what + " must not hold \"<\", \">\", CR or LF";
    }
    for (char c : *value) {
      // A plain char may be signed: byte 0xE4 would then be -28, which is below 0x20, and accented
      // letters would be refused.
      const auto byte = static_cast<unsigned char>(c);
      if (byte < 0x20 || byte == 0x7f) {
        return std::string("the ") + what + " must not hold control characters";
      }
    }
  }
  if (account.id.find(';') != std::string::npos) return "the id must not hold \";\"";
  return "";
}

std::string ClientIdProblem(std::string_view id) {
  // As many characters as the wizard's box takes.
  constexpr std::size_t kMaxLength = 32;
  // Has to come first, because front() and back() below need at least one character.
  if (id.empty()) return "the id must not be empty";
  if (id.size() > kMaxLength) {
    return "the id has " + std::to_string(id.size()) + " characters; the wizard sends at most " +
           std::to_string(kMaxLength);
  }
  for (char c : id) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte > 0x7e) {
      return "the id must hold printable ASCII characters only (the wizard sends others in its "
             "workstation's code page)";
    }
    if (c >= 'a' && c <= 'z') {
      return "the id must not hold lower-case letters: the wizard sends every letter as a capital";
    }
  }
  if (id.front() == ' ' || id.back() == ' ') {
    return "the id must not start or end with a blank: the wizard sends it trimmed";
  }
  if (id.find(';') != std::string_view::npos) return "the id must not hold \";\"";
  return "";
}

std::string_view QueryOfTarget(std::string_view target) {
  // For "/p?" substr starts right at the end of the text, which is allowed and gives an empty
  // view. The result points into the target's text and is valid only as long as that is.
  auto mark = target.find('?');
  return mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1);
}

bool IsUpdaterPath(std::string_view path) {
  // Must be written in lower case, since only the path's letters are folded before the comparison.
  constexpr std::string_view kPath = "/scripts/qlwebupdater.exe";
  // Equal lengths let the loop use one index for both texts.
  if (path.size() != kPath.size()) return false;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (AsciiLower(path[i]) != kPath[i]) return false;
  }
  return true;
}

std::string PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text: "%41" passes with 0 + 2 < 3, while "%4" fails with 2 <
    // 2 and stays as written.
    if (text[i] == '%' && i + 2 < text.size()) {
      auto high = HexValue(text[i + 1]);
      auto low = HexValue(text[i + 2]);
      if (high && low) {
        out.push_back(static_cast<char>(*high * 16 + *low));
        // Skips the two digits, and the loop's own step passes the percent sign. Decoded bytes are
        // not looked at again, so "%2541" becomes "%41" and not "A".
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::vector<std::string> SplitQuery(std::string_view rawQuery) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (true) {
    auto end = rawQuery.find(';', start);
    // For the last piece end is npos, so end - start is larger than what is left, and substr cuts
    // it to the rest of the query.
    pieces.push_back(PercentDecode(rawQuery.substr(start, end - start)));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return pieces;
}

std::string UtcTimestamp(std::chrono::system_clock::time_point when) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm utc{};
  // Fills the caller's struct; gmtime would use a static one that threads share.
  gmtime_r(&seconds, &utc);
  char text[32];
  // A four-digit year gives 20 characters, which fit with the terminator. strftime returns the
  // length without it.
  std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return std::string(text, length);
}

std::string HandleRequest(std::string_view rawQuery, AccountStore& store,
                          const RequestContext& context) {
  // Read once per request: the operator flips the switch in the file while we serve.
  bool available = store.Available();
  // The marker also stands in front of ERROR replies, since it is added whatever Answer returns.
  std::string reply = available ? "" : Tag("AVAILABLE", "FALSE");
  return reply + Answer(rawQuery, store, context, available);
}

}  // namespace ql::reference_server
