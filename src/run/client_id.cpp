/*
 * Applies the client ID rules to text that arrives as a whole, by turning it into character codes
 * of the code page and testing each one. ClientIdFromText builds what the box would hold,
 * ClientIdArgumentProblem explains a refusal, and ClientIdUsable gives a plain yes or no. Lengths
 * are counted in these codes, not in bytes of the program's text.
 */
#include "run/client_id.h"

#include <algorithm>
#include <vector>

#include "formats/text.h"
#include "platform/env.h"

namespace ql {

int ClientIdTypedCharacter(int code) {
  return env::UpperCaseCharacter(code);
}

bool ClientIdTakes(int code) {
  return env::PrintableCharacter(code);
}

std::string ClientIdFromText(const std::string& text, const ClientIdKeyHandler& key, int room) {
  std::vector<int> kept;
  for (const int code : env::CodePageCharacters(text)) {
    // Room is measured by what was kept, so characters that are left out use none of it.
    if (static_cast<int>(kept.size()) >= room) break;
    if (!ClientIdTakes(code)) continue;
    const int shown = key(code);
    // The handler's answer is tested again, because it may be 0 for a swallowed key or 8 for a
    // BackSpace, and neither belongs in the text.
    if (ClientIdTakes(shown)) kept.push_back(shown);
  }
  return env::CodePageText(kept);
}

std::string ClientIdArgumentProblem(const std::string& text) {
  if (IsBlank(text)) return "--client-id must not be blank";
  const std::vector<int> codes = env::CodePageCharacters(text);
  // Lets characters outside the code page through, so that they get their own message below
  // instead of the one about printable characters.
  const auto printable = [](int code) {
    return code == env::kNotInCodePage || ClientIdTakes(code);
  };
  if (!std::ranges::all_of(codes, printable)) return "--client-id takes printable characters only";
  // Only where the program's text is UTF-8 can it hold characters the code page lacks.
  if (std::ranges::find(codes, env::kNotInCodePage) != codes.end()) {
    return "--client-id takes Latin-1 characters only";
  }
  if (static_cast<int>(codes.size()) > kClientIdMaxLength) {
    return "--client-id takes at most " + std::to_string(kClientIdMaxLength) + " characters";
  }
  return "";
}

// An empty ID passes, since all_of is true for no characters at all; ClientIdArgumentProblem
// refuses it as blank.
bool ClientIdUsable(const std::string& text) {
  const std::vector<int> codes = env::CodePageCharacters(text);
  return static_cast<int>(codes.size()) <= kClientIdMaxLength &&
         std::ranges::all_of(codes, ClientIdTakes);
}

}  // namespace ql
