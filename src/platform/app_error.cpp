/*
 * Builds AppErrors from system error numbers, and sorts the exception being handled into a number
 * and a text by rethrowing it.
 */
#include "platform/app_error.h"

#include <cstring>
#include <exception>
#include <new>

namespace ql {

AppError SystemError(int err) {
  return AppError(err, std::strerror(err));
}

AppError SystemError(int err, const std::string& what) {
  return AppError(err, std::string(std::strerror(err)) + ": " + what);
}

CaughtError CurrentError() {
  try {
    // With no exception being handled, this ends the program through std::terminate; types not
    // caught below pass on to the caller.
    throw;
  } catch (const AppError& e) {
    return {e.number(), e.description()};
  } catch (const std::bad_alloc&) {
    return {7, "Out of memory"};
  } catch (const std::exception& e) {
    return {51, e.what()};
  }
}

}  // namespace ql
