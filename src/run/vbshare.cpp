#include "run/vbshare.h"

#include <cerrno>

#include "formats/text.h"
#include "platform/app_error.h"
#include "platform/env.h"
#include "platform/fs.h"

namespace ql {

std::string GetTempDir(const std::string& programFolder) {
  std::string temp = env::Get("TEMP");
  if (temp.empty()) temp = env::FallbackTempDirectory();
  if (!temp.empty()) return WithTrailingSep(temp);
  return programFolder + fs::kPathSep;
}

std::string RunLog::PathOf(const std::string& logFileName) const {
  if (!fixedPath_.empty()) return fixedPath_;
  return GetTempDir(programFolder_) + logFileName;
}

void RunLog::WriteLog(const std::string& text, const std::string& logFileName) {
  if (logFileName.empty()) return;
  std::string path = PathOf(logFileName);
  std::string line = text + "\r\n";
  // The log names the user's account and folders: its owner's alone, and written where
  // nobody else can turn the name into a link to another file.
  fs::WritePrivateFile(path, line, !started_);
  started_ = true;
}

std::string NextToken(std::string& text, const std::string& separator) {
  std::size_t p = text.find(separator);
  if (p == std::string::npos) {
    std::string all = std::move(text);
    text.clear();
    return all;
  }
  std::string head = text.substr(0, p);
  text.erase(0, p + separator.size());
  return head;
}

bool IsUNCPath(const std::string& path) {
  // Only a path that starts with two separators names a share; a doubled separator inside a
  // local path is just that.
  return path.size() >= 2 && path[0] == fs::kPathSep && path[1] == fs::kPathSep;
}

bool MakeDirPath(std::string& path, std::string* why) {
  const std::string sep(1, fs::kPathSep);
  bool result = false;
  std::string built;
  if (IsUNCPath(path)) {
    NextToken(path, sep);
    NextToken(path, sep);
    built = sep + sep + NextToken(path, sep) + sep;
  }
  while (!path.empty()) {
    built += NextToken(path, sep) + sep;
    // A plain file of that name counts as an existing level too; POSIX only finds it
    // without the trailing separator.
    std::string level = built.size() > 1 ? built.substr(0, built.size() - 1) : built;
    if (fs::PathExists(level)) {
      result = true;
    } else if (!fs::CreateOneDirectory(built, why)) {
      return false;
    } else {
      // A new folder's name lives in its parent: flushed, the folder survives a power cut,
      // and so do the names that later go into it once the folder itself is flushed.
      try {
        fs::SyncDirectory(fs::DirName(level));
      } catch (const AppError& e) {
        if (why != nullptr) *why = e.what();
        return false;
      }
      result = true;
    }
  }
  return result;
}

bool FileExists(const std::string& path) {
  return fs::FileLength(path).has_value();
}

bool FileCanBeOpened(const std::string& path) {
  return fs::CanOpenForReading(path);
}

std::int64_t FileLen(const std::string& path) {
  std::optional<std::int64_t> n = fs::FileLength(path);
  if (!n) throw SystemError(ENOENT, path);
  return *n;
}

std::string GeneralDate(const std::tm& when) {
  char buf[128];
  const char* format = when.tm_hour == 0 && when.tm_min == 0 && when.tm_sec == 0 ? "%x" : "%x %X";
  std::size_t n = std::strftime(buf, sizeof buf, format, &when);
  return std::string(buf, n);
}

std::string DateDigits(const std::tm& when) {
  char buf[16];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y%m%d", &when);
  return std::string(buf, n);
}

void ReportError(Window& ui) {
  CaughtError error = CurrentError();
  ui.SetBusy(false);
  ui.NoteOutcome(Outcome::kUnexpectedError);
  ui.MessageBox(" (" + std::to_string(error.number) + ") Error: " + error.description,
                MsgIcon::kNone, MsgButtons::kOk, kAppTitle);
}

}  // namespace ql
