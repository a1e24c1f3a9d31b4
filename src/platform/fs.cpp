// The parts of the file-system layer that are built on its platform calls alone; the calls
// themselves are in fs-posix.cpp and fs-win32.cpp.
#include "platform/fs.h"

#include "platform/app_error.h"

namespace ql::fs {

std::optional<std::string> ReadWholeFile(const std::string& path) {
  if (path.empty()) return std::nullopt;
  try {
    return ReadFileOrThrow(path);
  } catch (const AppError&) {
    return std::nullopt;
  }
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    Release();
    handle_ = other.handle_;
    other.handle_ = kNone;
  }
  return *this;
}

FileLock::~FileLock() {
  Release();
}

}  // namespace ql::fs
