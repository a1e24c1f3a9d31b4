// The wall clock, behind an interface so that tests can fix the time.
#pragma once

#include <ctime>

namespace ql {

class Clock {
 public:
  virtual ~Clock() = default;
  /// The current local date and time.
  [[nodiscard]] virtual std::tm Now() const = 0;
};

/// The system's clock in the local time zone.
class SystemClock final : public Clock {
 public:
  [[nodiscard]] std::tm Now() const override;
};

}  // namespace ql
