#include "setup/install_journal.h"

#include <exception>

#include "common/text.h"
#include "common/vbshare.h"
#include "platform/app_error.h"
#include "platform/fs.h"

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

void RemoveIfThere(const std::string& path) {
  if (fs::PathExists(path)) fs::DeleteFile(path);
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
  try {
    fs::LinkFile(from, to);
    return;
  } catch (const AppError&) {
    // Another volume, a file system without links, or a name already taken: copy instead.
  }
  const std::string part = to + kCopySuffix;
  try {
    fs::CopyFile(from, part);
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
  line += "\t" + std::to_string(change.attributes);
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
    if (f.size() == 5 && f[0] == "file") {
      change.kind = JournalChange::Kind::kFile;
      change.staged = f[3];
    } else if (f.size() == 4 && f[0] == "ini") {
      change.kind = JournalChange::Kind::kIni;
    } else {
      throw NotAJournal(path);
    }
    try {
      change.attributes = static_cast<std::uint32_t>(std::stoul(f.back()));
    } catch (const std::exception&) {
      throw NotAJournal(path);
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

// Puts the original file back in the target's place: a second name of it (a copy for a
// settings file, which its own writer changes in place) renamed over the target, or where
// the disk has no room even for that, the original itself moved back. False when it could
// not.
bool PutBack(const JournalChange& change, const std::function<void(const std::string&)>& log) {
  const std::string& target = change.target;
  const std::string& original = change.original;
  if (!fs::PathExists(original)) {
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
  for (const JournalChange& change : journal.changes) {
    try {
      const std::string replacement =
          change.kind == JournalChange::Kind::kIni ? fs::ReplacementName(change.target) : "";
      for (const std::string& stray : {change.staged, change.staged + kCopySuffix, replacement}) {
        if (stray.empty() || stray == kCopySuffix) continue;
        try {
          RemoveIfThere(stray);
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
  return allRestored;
}

void ClearStagedNames(const JournalContents& journal) {
  for (const JournalChange& change : journal.changes) {
    if (change.kind != JournalChange::Kind::kFile) {
      try {
        RemoveIfThere(fs::ReplacementName(change.target));
      } catch (const AppError&) {
        // As below.
      }
      continue;
    }
    for (const std::string& stray :
         {change.staged, change.staged + kCopySuffix, RestoringName(change.target),
          RestoringName(change.target) + kCopySuffix}) {
      try {
        RemoveIfThere(stray);
      } catch (const AppError&) {
        // A stray temporary name harms nothing; the next pass replaces it.
      }
    }
  }
}

}  // namespace ql
