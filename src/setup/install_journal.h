// The journal of an installation pass. Each change to the product folder is recorded on the
// disk before it is made, and a commit mark ends the pass, so that a pass cut short by a
// failure, a kill or a power cut can always be settled: undone without the mark, finished
// with it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/fs.h"

namespace ql {

/// A change the pass makes (or is about to make) in the product folder.
struct JournalChange {
  enum class Kind {
    kFile,  // a product file replaced, or added where there was none
    kIni,   // a settings file of the product written into
  };
  Kind kind = Kind::kFile;
  /// The product file, named as it is on disk.
  std::string target;
  /// Its earlier version (the backup, or for a settings file a copy of it); empty when the
  /// target did not exist before.
  std::string original;
  /// The temporary name beside the target that a new file arrives under (files only).
  std::string staged;
  /// The earlier version's attributes, given back on undo.
  std::uint32_t attributes = 0;
  /// The target's stamp before the change; unknown for a target that did not exist, and in
  /// journals of earlier versions. Where the backup is lost, a target that still has it was
  /// never replaced.
  std::optional<fs::FileStamp> stamp;
};

/// What a journal on disk holds. A record cut short by a crash is not part of it: its
/// change was never made.
struct JournalContents {
  std::vector<JournalChange> changes;  // in the order they were made
  bool committed = false;
};

/// Writes a journal. Every record is on the disk when the call returns.
class InstallJournal {
 public:
  explicit InstallJournal(std::string path) : path_(std::move(path)) {}

  [[nodiscard]] const std::string& path() const { return path_; }

  /// Starts a new, empty journal in place of any earlier one. Throws AppError.
  void Begin();
  /// Records a change before it is made. Throws AppError; the change must not be made then.
  void Record(const JournalChange& change);
  /// Marks the pass as complete: from here on it is finished, never undone. Throws AppError.
  void Commit();

 private:
  std::string path_;
};

/// The journal at path; nullopt when there is none. Throws AppError when one is there but
/// cannot be read, or is not a journal. Attributes are limited to those a file may be given
/// back (fs::SettableAttributes).
[[nodiscard]] std::optional<JournalContents> ReadJournal(const std::string& path);

/// Why the journal must not be acted on for the product folder appDir (ending in a
/// separator), naming the first record at fault; "" when every record may be. A record may
/// name as its target and temporary name only plain names directly in the product folder,
/// and as the earlier version only a file of the product's UPDATE/SERVICE/<folder>/BACKUP
/// tree (or a numbered folder in BACKUP): a journal copied from elsewhere, restored from a
/// backup or corrupt must never touch anything else.
[[nodiscard]] std::string UntrustedRecord(const JournalContents& journal,
                                          const std::string& appDir);

/// Why the files and folders the journal names must not be acted on as they are on the disk,
/// naming the first record at fault; "" when they may. Each target and original that is there
/// must be a plain file, and each folder from the product folder down to an original a
/// folder, none of them a link; run by root (POSIX), no folder of theirs may be one that
/// another user could change (fs::OthersCanChange). Changes nothing.
[[nodiscard]] std::string UnsafeOnDisk(const JournalContents& journal, const std::string& appDir);

/// Takes the recorded changes back, in the order they were made (each concerns its own
/// file, so the order is free; this one reads best in the log): each original is put back in its
/// place by a rename over the target (never by deleting first), with its attributes; a file
/// that was new is removed; temporary names are cleared. Where an original is missing, a
/// target that still has its recorded stamp was never replaced and needs nothing. The
/// folders of the targets are flushed at the end, so that what was put back is on the disk
/// before the journal may go. Running it again changes nothing more. Writes one line per
/// change and per file removed through log, which must not throw. True when every change
/// was taken back.
[[nodiscard]] bool UndoChanges(const JournalContents& journal,
                               const std::function<void(const std::string&)>& log);

/// Removes the temporary names a committed pass may have left, writing a line through log
/// for each file removed. Never throws.
void ClearStagedNames(const JournalContents& journal,
                      const std::function<void(const std::string&)>& log);

/// The temporary names used beside a product file.
[[nodiscard]] std::string StagedName(const std::string& target);
[[nodiscard]] std::string RestoringName(const std::string& target);

/// Makes `to` a second name of `from` where the file system allows it, else a copy (through
/// a temporary name whose data is on the disk before it is renamed, so `to` is never half
/// written). Throws AppError when neither works.
void LinkOrCopy(const std::string& from, const std::string& to);

}  // namespace ql
