// Bytes written as hexadecimal digits, as test vectors give them.
#pragma once

#include <string>

namespace ql::testing {

/// The bytes of an even number of hexadecimal digits ("00ff" gives two bytes).
[[nodiscard]] inline std::string FromHex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

}  // namespace ql::testing
