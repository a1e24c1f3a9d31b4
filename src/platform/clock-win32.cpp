#include "platform/win32.h"

#include <ctime>

#include "platform/clock.h"

namespace ql {

namespace {

bool IsLeapYear(int year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int DayOfYear(int year, int month, int day) {
  static const int kDaysBefore[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  return kDaysBefore[month - 1] + day - 1 + (month > 2 && IsLeapYear(year) ? 1 : 0);
}

}  // namespace

std::tm SystemClock::Now() const {
  SYSTEMTIME st{};
  ::GetLocalTime(&st);
  std::tm local{};
  local.tm_year = st.wYear - 1900;
  local.tm_mon = st.wMonth - 1;
  local.tm_mday = st.wDay;
  local.tm_hour = st.wHour;
  local.tm_min = st.wMinute;
  local.tm_sec = st.wSecond;
  local.tm_wday = st.wDayOfWeek;
  local.tm_yday = DayOfYear(st.wYear, st.wMonth, st.wDay);
  // The local time is what the system says it is; whether that is summer time is unknown.
  local.tm_isdst = -1;
  return local;
}

}  // namespace ql
