// Shared helpers: the temporary folder, the run log, folder and file helpers, dates in
// texts, and the general error report.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "run/window.h"

namespace ql {

/// TEMP (else the platform's fallback) with a separator appended when missing; when neither
/// is set, the program folder followed by a separator.
[[nodiscard]] std::string GetTempDir(const std::string& programFolder);

/// The run log: one text file in the temporary folder, opened and closed for every line.
/// The first line written in a process replaces the log of an earlier run.
class RunLog {
 public:
  /// programFolder: the folder of the running program, the temporary folder's last resort.
  explicit RunLog(std::string programFolder) : programFolder_(std::move(programFolder)) {}

  /// Appends the text and CR LF to GetTempDir() + logFileName. An empty name writes
  /// nothing. Throws AppError when the log cannot be opened or written.
  void WriteLog(const std::string& text, const std::string& logFileName);

  /// From now on lines go after those of an earlier run instead of replacing them: the
  /// start that settles an interrupted run keeps that run's record.
  void KeepEarlierLines() { started_ = true; }

  /// The full path of the log with that name.
  [[nodiscard]] std::string PathOf(const std::string& logFileName) const;

  /// From now on the log is this file, whatever its name in the settings (the command
  /// line's choice); an empty path puts it back in the temporary folder.
  void UseFile(std::string path) { fixedPath_ = std::move(path); }
  /// Whether the log is a file of the command line's choice.
  [[nodiscard]] bool fixed() const { return !fixedPath_.empty(); }

  [[nodiscard]] bool started() const { return started_; }

 private:
  std::string programFolder_;
  std::string fixedPath_;  // "" : the temporary folder and the settings' name
  bool started_ = false;
};

/// Creates every missing level of the folder path, from the root down, each one's name
/// forced to the disk (its parent flushed) before the next level goes in. The path is
/// consumed: empty after success, the levels after the failing one after a failure.
/// False when a level could not be created or flushed (`why`, when given, then says which
/// and the system's reason); never throws.
[[nodiscard]] bool MakeDirPath(std::string& path, std::string* why = nullptr);

/// The text before the first separator; text keeps what follows it (or becomes empty
/// when there is no separator).
std::string NextToken(std::string& text, const std::string& separator);

/// True when the file's length can be read (an empty file counts). Never throws.
[[nodiscard]] bool FileExists(const std::string& path);

/// True when the path starts with two separators (a network share).
[[nodiscard]] bool IsUNCPath(const std::string& path);

/// True when the file can be opened for reading. Never throws.
[[nodiscard]] bool FileCanBeOpened(const std::string& path);

/// The file's length. Throws AppError when it cannot be read.
[[nodiscard]] std::int64_t FileLen(const std::string& path);

/// The date and time in the general date format: the locale's date and time, the date
/// alone at exactly midnight.
[[nodiscard]] std::string GeneralDate(const std::tm& when);

/// The date as eight digits, YYYYMMDD.
[[nodiscard]] std::string DateDigits(const std::tm& when);

/// The application's title, the title of the general error report.
inline constexpr const char* kAppTitle = "Quillon Update Service";

/// The general error report. Call it inside a catch block: it puts the normal mouse
/// pointer back and shows " (number) Error: description" with an OK button.
void ReportError(Window& ui);

}  // namespace ql
