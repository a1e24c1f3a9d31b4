/*
 * Gives the local time through localtime_r, which shares no static buffer.
 */
#include <ctime>

#include "platform/clock.h"

namespace ql {

std::tm SystemClock::Now() const {
  std::time_t t = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&t, &local);
  return local;
}

}  // namespace ql
