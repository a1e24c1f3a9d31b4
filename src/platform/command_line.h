// Splitting a command line into a program and its arguments the way Windows programs
// split theirs, so that command lines written for that platform mean the same here.
#pragma once

#include <string>
#include <vector>

namespace ql {

/// Splits a command line: blanks separate words, double quotes group blanks into one word.
/// In arguments, backslashes before a double quote escape it as Windows programs read them
/// (2n backslashes and a quote give n backslashes, 2n+1 give n and a literal quote); the
/// program name is read with quotes only. An empty or blank line gives no words.
[[nodiscard]] std::vector<std::string> SplitCommandLine(const std::string& line);

}  // namespace ql
