/*
 * Reads the required-file list whole, then walks its entries in order, resolving each folder,
 * looking for the file and comparing its length. Missing files and wrong lengths are counted and
 * do not end the walk by themselves, while a blank folder or file name ends it at once. An
 * exception from converting a size or reading a length skips the remaining entries and reaches the
 * handler at the bottom, which returns false.
 */
#include "checks/check_required.h"

#include <cstdint>
#include <exception>
#include <optional>

#include "formats/text.h"
#include "platform/app_error.h"
#include "platform/fs.h"
#include "run/qlglobal.h"
#include "run/run_context.h"
#include "run/vbshare.h"

namespace ql {

bool Check_Required(RunContext& run, const std::string& listPath, const std::string& logFileName) {
  auto log = [&](const std::string& text) { run.log.WriteLog(text, logFileName); };
  try {
    log(" ");
    log("----- Start file check routine at " + run.Now() + " for " + listPath);
    std::optional<std::string> list = fs::ReadWholeFile(listPath);
    if (!list) {
      log("** Required input file: " + listPath + " not found.");
      run.NoteCause(listPath + " not found");
      return false;
    }

    int errors = 0;
    bool malformed = false;
    for (const std::string& line : SplitLines(*list)) {
      // Remarks and blank lines hold no semicolon and are skipped, so a list without entries
      // passes.
      if (line.find(';') == std::string::npos) continue;
      std::string rest = line;
      std::string folder = NextToken(rest, ";");
      if (IsBlank(folder)) {
        malformed = true;
        break;
      }
      std::string fileName = NextToken(rest, ";");
      if (IsBlank(fileName)) {
        malformed = true;
        break;
      }
      // Everything after the second semicolon is the size, so "5;extra" reaches CLng whole and
      // throws there.
      std::string size = IsBlank(rest) ? "0" : rest;

      // Only the lookup key is upper-cased; a folder that is no placeholder is used as written.
      std::string dir = FolderOfPlaceholder(UCase(folder), run.app.folder).value_or(folder);
      std::string fullPath = WithTrailingSep(dir) + fileName;
      log(" ");
      log("- Checking for file " + fullPath);
      if (FileCanBeOpened(fullPath)) {
        log("   Found " + fullPath);
      } else {
        ++errors;
        log("** ERROR ** file not found: " + fullPath);
        run.NoteCause(fullPath + " not found");
      }

      // The text is compared, not the number: "0" skips the size check, but "00" demands an empty
      // file.
      if (size == "0") {
        log("   * Bypass file size check for " + fullPath);
        continue;
      }
      std::int32_t expected = CLng(size);
      log("   Verifying file size of " + std::to_string(expected) + " for " + fullPath);
      // A missing file with a size gets here too; its length cannot be read, so FileLen throws.
      std::int64_t length = FileLen(fullPath);
      if (length == expected) {
        log("   File Size: " + std::to_string(length));
      } else {
        log("** ERROR ** File size does not match for " + fullPath);
        log("   Looking for " + std::to_string(expected) + ", but found actual size of " +
            std::to_string(length));
        run.NoteCause(fullPath + " holds " + std::to_string(length) + " bytes, not " +
                      std::to_string(expected));
        ++errors;
      }
    }

    // Tested before errors, so a malformed list is reported as such even when earlier entries
    // failed.
    if (malformed) {
      log("** ERROR ** File format is incorrect for " + listPath);
      run.NoteCause("the format of " + listPath + " is incorrect");
      return false;
    }
    if (errors != 0) {
      log(" ");
      log("-- ** ERRORS discovered during file check routine at " + run.Now() + " for " + listPath);
      log(" ");
      return false;
    }
    log(" ");
    log("----- Finish file check routine at " + run.Now() + " for " + listPath);
    return true;
  } catch (const std::exception&) {
    // A size that is no number, a file whose length cannot be read: the check stops here.
    // Say why in the log, since the person is sent there for the details.
    CaughtError error = CurrentError();
    run.NoteCause(error.description);
    try {
      log("** ERROR ** inside Check_Required routine: (" + std::to_string(error.number) + ") " +
          error.description);
    } catch (const std::exception&) {
      // The log itself cannot be written; the result says enough.
    }
    return false;
  }
}

}  // namespace ql
