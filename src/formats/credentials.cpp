#include "formats/credentials.h"

#include <cctype>
#include <string_view>

namespace ql {

namespace {

bool IsWordChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
}

bool SameLetters(std::string_view text, std::size_t at, std::string_view word) {
  if (at + word.size() > text.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[at + i])) !=
        std::tolower(static_cast<unsigned char>(word[i]))) {
      return false;
    }
  }
  return true;
}

// Where the authority that begins at `from` ends: at the path, the query, the fragment, a
// blank or anything that cannot stand in an address.
std::size_t AuthorityEnd(const std::string& text, std::size_t from) {
  std::size_t end = from;
  while (end < text.size()) {
    const char c = text[end];
    if (c == '/' || c == '?' || c == '#' || c == '"' || c == '\'' || c == '<' || c == '>' ||
        std::isspace(static_cast<unsigned char>(c)) != 0) {
      break;
    }
    ++end;
  }
  return end;
}

// Where the text that may hold an address beginning at `from` ends: at a blank, a quote or
// an angle bracket.
std::size_t WordEnd(const std::string& text, std::size_t from) {
  std::size_t end = from;
  while (end < text.size()) {
    const char c = text[end];
    if (c == '"' || c == '\'' || c == '<' || c == '>' ||
        std::isspace(static_cast<unsigned char>(c)) != 0) {
      break;
    }
    ++end;
  }
  return end;
}

bool AllDigits(std::string_view text) {
  for (const char c : text) {
    if (std::isdigit(static_cast<unsigned char>(c)) == 0) return false;
  }
  return true;
}

// Hides the password of the authority text[from, end) (user:password@host); returns the
// authority's new end. A password that holds a "/" (where it should have been written %2F)
// ends the authority early: when what follows the colon is no port, the user information
// reaches to the last "@" of the word instead.
std::size_t HideInAuthority(std::string& text, std::size_t from, std::size_t end) {
  std::size_t at = text.rfind('@', end == 0 ? 0 : end - 1);
  const std::size_t colon = text.find(':', from);
  if (at == std::string::npos || at < from || at >= end) {
    if (colon == std::string::npos || colon >= end ||
        AllDigits(std::string_view(text).substr(colon + 1, end - colon - 1))) {
      return end;
    }
    const std::size_t wordEnd = WordEnd(text, end);
    at = text.rfind('@', wordEnd == 0 ? 0 : wordEnd - 1);
    if (at == std::string::npos || at < end) return end;
    end = AuthorityEnd(text, at);
  }
  if (colon == std::string::npos || colon >= at) return end;
  text.replace(colon + 1, at - colon - 1, kHiddenPassword);
  return end - (at - colon - 1) + std::string_view(kHiddenPassword).size();
}

void HideUserInformation(std::string& text) {
  for (std::size_t scheme = text.find("://"); scheme != std::string::npos;
       scheme = text.find("://", scheme + 3)) {
    const std::size_t from = scheme + 3;
    HideInAuthority(text, from, AuthorityEnd(text, from));
  }
}

// "PASS secret" to the end of its line: the command as an FTP client sends it.
void HidePassCommands(std::string& text) {
  constexpr std::string_view kPass = "PASS ";
  for (std::size_t at = 0; (at = text.find(kPass, at)) != std::string::npos;) {
    if (at > 0 && IsWordChar(text[at - 1])) {
      at += kPass.size();
      continue;
    }
    const std::size_t from = at + kPass.size();
    std::size_t end = text.find_first_of("\r\n", from);
    if (end == std::string::npos) end = text.size();
    text.replace(from, end - from, kHiddenPassword);
    at = from + std::string_view(kHiddenPassword).size();
  }
}

// password=VALUE, in a query (up to & ; or a blank) or a connection string (a value in
// single quotes to its closing quote).
void HidePasswordKeywords(std::string& text) {
  constexpr std::string_view kKeyword = "password";
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (!SameLetters(text, at, kKeyword) || (at > 0 && IsWordChar(text[at - 1]))) continue;
    std::size_t eq = at + kKeyword.size();
    while (eq < text.size() && text[eq] == ' ') ++eq;
    if (eq >= text.size() || text[eq] != '=') continue;
    std::size_t from = eq + 1;
    while (from < text.size() && text[from] == ' ') ++from;
    std::size_t end = from;
    if (from < text.size() && text[from] == '\'') {
      for (end = from + 1; end < text.size() && text[end] != '\''; ++end) {
        if (text[end] == '\\') ++end;
      }
      end = end < text.size() ? end + 1 : text.size();
    } else {
      while (end < text.size() && text[end] != '&' && text[end] != ';' &&
             std::isspace(static_cast<unsigned char>(text[end])) == 0) {
        ++end;
      }
    }
    if (end == from) continue;
    text.replace(from, end - from, kHiddenPassword);
    at = from;
  }
}

}  // namespace

std::string HideCredentials(std::string text) {
  HideUserInformation(text);
  HidePassCommands(text);
  HidePasswordKeywords(text);
  return text;
}

std::string HideAddressCredentials(const std::string& address) {
  if (address.find("://") != std::string::npos) return HideCredentials(address);
  std::string text = address;
  HideInAuthority(text, 0, AuthorityEnd(text, 0));
  return HideCredentials(std::move(text));
}

}  // namespace ql
