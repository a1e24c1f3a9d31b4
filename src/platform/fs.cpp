// The parts of the file-system layer that are built on its platform calls alone; the calls
// themselves are in fs-posix.cpp and fs-win32.cpp.
#include "platform/fs.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include "platform/app_error.h"
#include "platform/folder.h"

namespace ql::fs {

// The source is left with kNone, so the handle has one owner and is not closed twice.
Folder::Folder(Folder&& other) noexcept
    : handle_(std::exchange(other.handle_, kNone)), path_(std::move(other.path_)) {}

Folder& Folder::operator=(Folder&& other) noexcept {
  if (this != &other) {
    // The folder held so far is closed first, since its handle would be lost once overwritten.
    Close();
    handle_ = std::exchange(other.handle_, kNone);
    path_ = std::move(other.path_);
  }
  return *this;
}

Folder::~Folder() {
  Close();
}

bool FolderIsEmpty(const std::string& path) {
  std::error_code failed;
  // A missing path or a plain file gives false before is_empty is asked, and an error in either
  // call also counts as not empty.
  const bool empty =
      std::filesystem::is_directory(path, failed) && std::filesystem::is_empty(path, failed);
  return empty && !failed;
}

void RemoveEmptyFolder(const std::string& path) {
  std::error_code failed;
  // Where nothing stands under the name, remove returns false without an error, so the exception
  // then carries number 0 and the text "not removed".
  if (!std::filesystem::remove(path, failed) || failed) {
    throw AppError(failed.value(),
                   (failed ? failed.message() : std::string("not removed")) + ": " + path);
  }
}

std::string AbsolutePath(const std::string& path) {
  if (path.empty()) return path;
  std::error_code failed;
  const std::filesystem::path absolute = std::filesystem::absolute(path, failed);
  return failed ? path : absolute.string();
}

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
    // Lets go of this object's own lock before taking over the other's; the other then holds
    // kNone, so its destructor cannot release the lock taken here.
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
