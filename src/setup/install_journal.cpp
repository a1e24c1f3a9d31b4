#include "setup/install_journal.h"

#include <algorithm>
#include <exception>

#include "formats/text.h"
#include "platform/app_error.h"
#include "platform/folder.h"
#include "platform/fs.h"
#include "run/run_files.h"
#include "run/vbshare.h"

namespace ql {

namespace {

const char* const kHeader = "QLSTEP1-JOURNAL 1";
const char* const kCommit = "commit";
const char* const kLineEnd = "\r\n";

// Fields are separated by tabs; a field's own %, tab, CR and LF are written as %XX.
std::string Escape(const std::string& field) {
  std::string out;
  for (const char c : field) {
    switch (c) {
      case '%':
        out += "%25";
        break;
      case '\t':
        out += "%09";
        break;
      case '\r':
        out += "%0D";
        break;
      case '\n':
        out += "%0A";
        break;
      default:
        out += c;
    }
  }
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string Unescape(const std::string& field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '%' && i + 2 < field.size() && HexDigit(field[i + 1]) >= 0 &&
        HexDigit(field[i + 2]) >= 0) {
      out += static_cast<char>(HexDigit(field[i + 1]) * 16 + HexDigit(field[i + 2]));
      i += 2;
    } else {
      out += field[i];
    }
  }
  return out;
}

std::vector<std::string> SplitFields(const std::string& line) {
  std::vector<std::string> fields;
  std::size_t from = 0;
  for (;;) {
    const std::size_t tab = line.find('\t', from);
    fields.push_back(Unescape(line.substr(from, tab - from)));
    if (tab == std::string::npos) return fields;
    from = tab + 1;
  }
}

AppError NotAJournal(const std::string& path) {
  return AppError(0, "not a journal of an installation pass: " + path);
}

// True when there was a file to remove (and it is gone).
bool RemoveIfThere(const std::string& path) {
  if (!fs::PathExists(path)) return false;
  fs::DeleteFile(path);
  return true;
}

std::string StampFields(const std::optional<fs::FileStamp>& stamp) {
  if (!stamp) return "\t\t";
  return "\t" + std::to_string(stamp->size) + "\t" + std::to_string(stamp->modified);
}

// A number field of the journal; throws NotAJournal when it is none.
std::int64_t NumberField(const std::string& field, const std::string& path) {
  std::size_t used = 0;
  try {
    const long long value = std::stoll(field, &used);
    if (used == field.size() && !field.empty()) return value;
  } catch (const std::exception&) {
    // As below.
  }
  throw NotAJournal(path);
}

const char* const kCopySuffix = ".qlstep1-part";

}  // namespace

std::string StagedName(const std::string& target) {
  return target + ".qlstep1-new";
}

std::string RestoringName(const std::string& target) {
  return target + ".qlstep1-old";
}

void LinkOrCopy(const std::string& from, const std::string& to) {
  // What is linked or copied is a plain file itself, never what a link points to.
  if (const std::string why = fs::UnexpectedEntry(from, false); !why.empty()) {
    throw AppError(0, why);
  }
  try {
    fs::LinkFile(from, to);
    return;
  } catch (const AppError&) {
    // Another volume, a file system without links, or a name already taken: copy instead.
  }
  const std::string part = to + kCopySuffix;
  try {
    fs::CopyFile(from, part);
    // The copy's bytes reach the disk before its name can.
    fs::SyncFile(part);
    fs::RenameFile(part, to);
  } catch (const AppError&) {
    try {
      RemoveIfThere(part);
    } catch (const AppError&) {
      // The name is ours; the next attempt replaces it.
    }
    throw;
  }
}

void InstallJournal::Begin() {
  fs::WriteNewFile(path_, "");
  fs::AppendDurably(path_, std::string(kHeader) + kLineEnd);
  // The journal's own name must survive a power cut with it.
  fs::SyncDirectory(fs::DirName(path_));
}

void InstallJournal::Record(const JournalChange& change) {
  std::string line = change.kind == JournalChange::Kind::kFile ? "file" : "ini";
  line += "\t" + Escape(change.target) + "\t" + Escape(change.original);
  if (change.kind == JournalChange::Kind::kFile) line += "\t" + Escape(change.staged);
  line += "\t" + std::to_string(change.attributes) + StampFields(change.stamp);
  fs::AppendDurably(path_, line + kLineEnd);
}

void InstallJournal::Commit() {
  fs::AppendDurably(path_, std::string(kCommit) + kLineEnd);
}

std::optional<JournalContents> ReadJournal(const std::string& path) {
  if (!fs::PathExists(path)) return std::nullopt;
  const std::string text = fs::ReadFileOrThrow(path);
  JournalContents journal;
  std::size_t from = 0;
  bool first = true;
  // Only whole lines count: a record cut short by a crash was never acted on.
  for (std::size_t end; (end = text.find(kLineEnd, from)) != std::string::npos; from = end + 2) {
    const std::string line = text.substr(from, end - from);
    if (first) {
      if (line != kHeader) throw NotAJournal(path);
      first = false;
      continue;
    }
    if (line == kCommit) {
      journal.committed = true;
      continue;
    }
    const std::vector<std::string> f = SplitFields(line);
    JournalChange change;
    // A record of this version ends with the target's stamp (two empty fields when it had
    // none); one of the earlier version has no such fields.
    std::size_t attributesAt = 0;
    if ((f.size() == 5 || f.size() == 7) && f[0] == "file") {
      change.kind = JournalChange::Kind::kFile;
      change.staged = f[3];
      attributesAt = 4;
    } else if ((f.size() == 4 || f.size() == 6) && f[0] == "ini") {
      change.kind = JournalChange::Kind::kIni;
      attributesAt = 3;
    } else {
      throw NotAJournal(path);
    }
    const std::int64_t attributes = NumberField(f[attributesAt], path);
    if (attributes < 0 || attributes > 0xFFFFFFFFLL) throw NotAJournal(path);
    // Only what a file may be given back: never set-user-id and the like.
    change.attributes = fs::SettableAttributes(static_cast<std::uint32_t>(attributes));
    if (f.size() == attributesAt + 3 &&
        !(f[attributesAt + 1].empty() && f[attributesAt + 2].empty())) {
      change.stamp = fs::FileStamp{NumberField(f[attributesAt + 1], path),
                                   NumberField(f[attributesAt + 2], path)};
    }
    change.target = f[1];
    change.original = f[2];
    if (change.target.empty()) throw NotAJournal(path);
    journal.changes.push_back(std::move(change));
  }
  // A journal whose first line never reached the disk holds no change either.
  return journal;
}

namespace {

bool IsSeparator(char c) {
  return c == '/' || c == fs::kPathSep;
}

// A name that stays in the folder it is joined to: no separator, no drive, not "." or "..",
// no control character.
bool IsPlainName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (const char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (IsSeparator(c) || c == '\\' || c == ':' || u < 0x20 || u == 0x7F) return false;
  }
  return true;
}

std::string WithoutTrailingSeparators(std::string path) {
  while (path.size() > 1 && IsSeparator(path.back())) path.pop_back();
  return path;
}

// True when path is a plain name directly in folder.
bool DirectlyIn(const std::string& path, const std::string& folder) {
  if (!IsPlainName(fs::BaseName(path))) return false;
  const std::string dir = WithoutTrailingSeparators(fs::DirName(path));
  if (dir == WithoutTrailingSeparators(folder)) return true;
  // The same folder under another spelling (letter case, a resolved name).
  try {
    return fs::IsDirectory(dir) && fs::IsDirectory(folder) && fs::SameFile(dir, folder);
  } catch (const AppError&) {
    return false;
  }
}

bool EqualsNoCase(const std::string& a, const char* b) {
  return UCase(a) == b;
}

bool AllDigits(const std::string& s) {
  if (s.empty()) return false;
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The components of path after the folder prefix; nullopt when path does not start with it.
std::optional<std::vector<std::string>> ComponentsBelow(const std::string& path,
                                                        const std::string& folder) {
  const std::string prefix = WithoutTrailingSeparators(folder);
  if (path.size() <= prefix.size() + 1 || path.compare(0, prefix.size(), prefix) != 0 ||
      !IsSeparator(path[prefix.size()])) {
    return std::nullopt;
  }
  std::vector<std::string> parts;
  std::string part;
  for (std::size_t i = prefix.size() + 1; i <= path.size(); ++i) {
    if (i == path.size() || IsSeparator(path[i])) {
      parts.push_back(part);
      part.clear();
    } else {
      part += path[i];
    }
  }
  return parts;
}

// True when path is a backup of the product: UPDATE/SERVICE/<folder>/BACKUP[/<n>]/<name>.
bool InBackupTree(const std::string& path, const std::string& appDir) {
  std::optional<std::vector<std::string>> parts = ComponentsBelow(path, appDir);
  if (!parts) parts = ComponentsBelow(path, fs::Resolve(appDir));
  if (!parts || (parts->size() != 5 && parts->size() != 6)) return false;
  const std::vector<std::string>& p = *parts;
  for (const std::string& part : p) {
    if (!IsPlainName(part)) return false;
  }
  return EqualsNoCase(p[0], kUpdateFolder) && EqualsNoCase(p[1], kServiceFolder) &&
         EqualsNoCase(p[3], kBackupFolder) && (p.size() == 5 || AllDigits(p[4]));
}

}  // namespace

std::string UntrustedRecord(const JournalContents& journal, const std::string& appDir) {
  int number = 0;
  for (const JournalChange& change : journal.changes) {
    ++number;
    const std::string record = "record " + std::to_string(number);
    if (!DirectlyIn(change.target, appDir)) {
      return record + " names " + change.target + ", which is not a file directly in " + appDir;
    }
    if (!change.staged.empty() && !DirectlyIn(change.staged, appDir)) {
      return record + " names " + change.staged + ", which is not a file directly in " + appDir;
    }
    if (!change.original.empty() && !InBackupTree(change.original, appDir)) {
      return record + " names " + change.original + ", which is not a backup in " +
             UpdateServiceFolder(appDir);
    }
  }
  return "";
}

std::string UnsafeOnDisk(const JournalContents& journal, const std::string& appDir) {
  const std::string product = WithoutTrailingSeparators(appDir);
  std::vector<std::string> folders = {product};
  int number = 0;
  for (const JournalChange& change : journal.changes) {
    ++number;
    const std::string record = "record " + std::to_string(number) + ": ";
    for (const std::string& file : {change.target, change.original}) {
      if (file.empty()) continue;
      if (std::string why = fs::UnexpectedEntry(file, false); !why.empty()) return record + why;
    }
    if (change.original.empty()) continue;
    // Each folder from the product folder down to the backup is a folder, never a link.
    std::optional<std::vector<std::string>> parts = ComponentsBelow(change.original, appDir);
    if (!parts) parts = ComponentsBelow(change.original, fs::Resolve(appDir));
    std::string folder = product;
    for (std::size_t i = 0; parts && i + 1 < parts->size(); ++i) {
      folder += fs::kPathSep + (*parts)[i];
      if (std::string why = fs::UnexpectedEntry(folder, true); !why.empty()) return record + why;
    }
    if (std::find(folders.begin(), folders.end(), folder) == folders.end()) {
      folders.push_back(folder);
    }
  }
  // Run by root, nothing is settled in folders that another user could change meanwhile.
  if (fs::OthersCanChangeBlocks()) {
    for (const std::string& folder : folders) {
      if (!fs::PathExists(folder)) continue;
      if (std::string why = fs::OthersCanChange(folder); !why.empty()) {
        return "another user could change what the records name: " + why;
      }
    }
  }
  return "";
}

namespace {

// Puts the original file back in the target's place: a second name of it (a copy for a
// settings file, which its own writer changes in place) renamed over the target, or where
// the disk has no room even for that, the original itself moved back. False when it could
// not.
bool PutBack(const JournalChange& change, const std::function<void(const std::string&)>& log) {
  const std::string& target = change.target;
  const std::string& original = change.original;
  if (!fs::PathExists(original)) {
    // The backup is gone (its name never reached the disk, or someone removed it): what the
    // disk holds decides. A target that still is the version the journal saw was never
    // replaced and needs nothing but its attributes.
    if (change.stamp && fs::StampOf(target) == change.stamp) {
      fs::SetAttributes(target, change.attributes);
      log("- " + target + " was never replaced; nothing to restore");
      return true;
    }
    // Nothing to put back with: what is in place stays.
    log("- restore UNSUCCESSFUL for " + target);
    return false;
  }
  if (change.kind == JournalChange::Kind::kIni) {
    if (fs::ReadWholeFile(target) == fs::ReadWholeFile(original)) return true;
  } else if (fs::PathExists(target) && fs::SameFile(original, target)) {
    // Never replaced: only its attributes may have been reset.
    fs::SetAttributes(target, change.attributes);
    return true;
  }
  const std::string restoring = RestoringName(target);
  bool secondName = true;
  try {
    RemoveIfThere(restoring);
    if (change.kind == JournalChange::Kind::kIni) {
      fs::CopyFile(original, restoring);
      fs::SyncFile(restoring);
    } else {
      LinkOrCopy(original, restoring);
    }
  } catch (const AppError&) {
    try {
      RemoveIfThere(restoring);
    } catch (const AppError&) {
      // Taken over by the next attempt.
    }
    secondName = false;
  }
  if (secondName) {
    try {
      fs::RenameFile(restoring, target);
    } catch (const AppError&) {
      try {
        RemoveIfThere(restoring);
      } catch (const AppError&) {
        // Cleared by the next settling; the target's own trouble is what is reported.
      }
      throw;
    }
  } else {
    // No room for a second name or a copy: move the backup itself back into place.
    fs::RenameFile(original, target);
  }
  fs::SetAttributes(target, change.attributes);
  if (!FileExists(target)) {
    log("- restore UNSUCCESSFUL for " + target);
    return false;
  }
  log("- restore successful for " + target);
  return true;
}

bool RemoveNew(const std::string& target, const std::function<void(const std::string&)>& log) {
  if (!fs::PathExists(target)) return true;
  try {
    fs::DeleteFile(target);
  } catch (const AppError&) {
    log("- restore INCOMPLETE, unable to delete this file: " + target);
    return false;
  }
  log("- restore removed new file " + target);
  return true;
}

}  // namespace

bool UndoChanges(const JournalContents& journal,
                 const std::function<void(const std::string&)>& log) {
  bool allRestored = true;
  std::vector<std::string> folders;
  for (const JournalChange& change : journal.changes) {
    const std::string folder = fs::DirName(change.target);
    if (std::find(folders.begin(), folders.end(), folder) == folders.end()) {
      folders.push_back(folder);
    }
    try {
      const std::string replacement =
          change.kind == JournalChange::Kind::kIni ? fs::ReplacementName(change.target) : "";
      for (const std::string& stray : {change.staged, change.staged + kCopySuffix, replacement}) {
        if (stray.empty() || stray == kCopySuffix) continue;
        try {
          if (RemoveIfThere(stray)) log("- removed temporary file " + stray);
        } catch (const AppError&) {
          log("- restore INCOMPLETE, unable to delete this file: " + stray);
          allRestored = false;
        }
      }
      allRestored =
          (change.original.empty() ? RemoveNew(change.target, log) : PutBack(change, log)) &&
          allRestored;
    } catch (const std::exception&) {
      log("- restore UNSUCCESSFUL for " + change.target);
      log("   " + CurrentError().description);
      allRestored = false;
    }
  }
  // What was put back, and what was removed, is on the disk only once its folder is: before
  // that, the journal that could take it back again must stay.
  for (const std::string& folder : folders) {
    try {
      if (fs::IsDirectory(folder)) fs::SyncDirectory(folder);
    } catch (const AppError&) {
      log("- restore INCOMPLETE, unable to flush the folder " + folder);
      allRestored = false;
    }
  }
  return allRestored;
}

void ClearStagedNames(const JournalContents& journal,
                      const std::function<void(const std::string&)>& log) {
  for (const JournalChange& change : journal.changes) {
    std::vector<std::string> strays;
    if (change.kind == JournalChange::Kind::kFile) {
      strays = {RestoringName(change.target), RestoringName(change.target) + kCopySuffix};
      if (!change.staged.empty()) {
        strays.insert(strays.end(), {change.staged, change.staged + kCopySuffix});
      }
    } else {
      strays = {fs::ReplacementName(change.target)};
    }
    for (const std::string& stray : strays) {
      try {
        if (RemoveIfThere(stray)) log("- removed temporary file " + stray);
      } catch (const AppError&) {
        // A stray temporary name harms nothing; the next pass replaces it.
      }
    }
  }
}

}  // namespace ql
