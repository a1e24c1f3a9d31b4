// The client ID: what the box takes, typed, pasted or given on the command line, and what
// the run accepts from it. The windows, the command line and the lookup take their rules
// from here; the code page's part (which characters it has and how the program's text holds
// them) is the platform's (platform/env.h).
#pragma once

#include <functional>
#include <string>

namespace ql {

/// The most characters the client ID box takes; client IDs are far shorter.
inline constexpr int kClientIdMaxLength = 32;

/// The form's handler of a key typed into the box: the character it shows for the code
/// typed, 8 for a BackSpace, or 0 to swallow the key.
using ClientIdKeyHandler = std::function<int(int)>;

/// The form's rule for a typed character: letters become capitals, as the code page has
/// them (é gives É).
[[nodiscard]] int ClientIdTypedCharacter(int code);

/// Whether the box takes a character of the code page at all: printable ones only.
[[nodiscard]] bool ClientIdTakes(int code);

/// What the box holds after a text is put into it at once (pasted, or given on the command
/// line), in the program's text: each printable character through the key handler, while
/// room (in characters) lasts; characters the code page lacks, control characters and what
/// the handler swallows stay out.
[[nodiscard]] std::string ClientIdFromText(const std::string& text, const ClientIdKeyHandler& key,
                                           int room = kClientIdMaxLength);

/// Why a client ID given on the command line is not one the box would take whole; "" when
/// it is. Leading and trailing blanks count against the length, as they would in the box.
[[nodiscard]] std::string ClientIdArgumentProblem(const std::string& text);

/// Whether an ID read from the box can go to the server and into the product's settings:
/// at most kClientIdMaxLength printable characters of the code page. (The box takes nothing
/// else; this holds for whatever else sets it.)
[[nodiscard]] bool ClientIdUsable(const std::string& text);

}  // namespace ql
