// The one exception type of the program: a failure with a number and a description,
// as a run-time failure carries them. Error traps catch it (and any std::exception)
// at their edge and hand it to ReportError.
#pragma once

#include <stdexcept>
#include <string>

namespace ql {

/// A run-time failure: the system's error number (errno on POSIX, the library's own
/// code elsewhere) and its description.
class AppError : public std::runtime_error {
 public:
  AppError(int number, const std::string& description)
      : std::runtime_error(description), number_(number) {}

  [[nodiscard]] int number() const { return number_; }
  [[nodiscard]] std::string description() const { return what(); }

 private:
  int number_;
};

/// An AppError for a system error number, with the system's text for it.
[[nodiscard]] AppError SystemError(int err);

/// An AppError for a system error number, with the system's text and the object it concerns
/// ("No such file or directory: /x/y").
[[nodiscard]] AppError SystemError(int err, const std::string& what);

/// Number and description of the failure being handled. Call it only inside a catch block;
/// an AppError gives its own, another std::exception gives 51 and its what().
struct CaughtError {
  int number = 0;
  std::string description;
};
[[nodiscard]] CaughtError CurrentError();

}  // namespace ql
