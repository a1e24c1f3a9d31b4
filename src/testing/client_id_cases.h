// One table of client IDs as a person types or pastes them and as an administrator gives
// them on the command line, for the tests of the rules (app/client_id_test.cpp) and of the
// real window (app/wizard_window-fltk_test.cpp): what one path takes, the other takes alike.
#pragma once

#include <string>
#include <vector>

#include "platform/env.h"

namespace ql::testing {

struct ClientIdCase {
  std::string name;
  std::string given;        // typed or pasted at once, or the value of --client-id
  std::string id;           // the ID the run takes from the box afterwards (blanks trimmed)
  std::string commandLine;  // "" when --client-id takes it, else the reason it gives
};

inline std::vector<ClientIdCase> ClientIdCases() {
  // Characters of the code page in the program's text: the same rows hold on both platforms.
  const auto text = [](std::vector<int> codes) { return env::CodePageText(codes); };
  std::vector<ClientIdCase> cases = {
      {"letters and digits", "ab-12", "AB-12", ""},
      {"a letter with an accent", text({'c', 'a', 'f', 0xe9}), text({'C', 'A', 'F', 0xc9}), ""},
      {"blanks inside are kept, those around go", "  a b  ", "A B", ""},
      {"the longest", std::string(32, 'q'), std::string(32, 'Q'), ""},
      {"one too long", std::string(33, 'q'), std::string(32, 'Q'),
       "--client-id takes at most 32 characters"},
      {"blank", "   ", "", "--client-id must not be blank"},
      {"line breaks and a tab", "ab\r\n-1\tc", "AB-1C",
       "--client-id takes printable characters only"},
      {"a delete character", "a\x7f", "A", "--client-id takes printable characters only"},
  };
  // Where the program's text is UTF-8 (POSIX), it can hold what the code page cannot.
  if (text({0xe9}).size() == 2) {
    const std::vector<ClientIdCase> utf8 = {
        {"a letter the code page lacks", "a\xd0\x96", "A",
         "--client-id takes Latin-1 characters only"},
        {"a control character of Latin-1", "a\xc2\x85", "A",
         "--client-id takes printable characters only"},
        {"a byte that is not UTF-8", "a\xff", "A", "--client-id takes Latin-1 characters only"},
        {"an overlong form", "a\xc0\xa1", "A", "--client-id takes Latin-1 characters only"},
    };
    cases.insert(cases.end(), utf8.begin(), utf8.end());
  }
  return cases;
}

}  // namespace ql::testing
