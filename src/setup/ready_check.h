// Before a run changes anything: everything that would make it fail, found at once and
// without a change, so that the person hears of all of it before a file moves.
#pragma once

#include <string>
#include <vector>

namespace ql {

struct RunContext;

/// One thing that stands in the way of the run.
struct Blocker {
  std::string problem;  // what it concerns (the file, the folder, the server) and what is wrong
  std::string remedy;   // what the person can do about it
};

/// Every reason the run would fail that can be found without changing anything:
/// - the settings require a manifest but name no key to check it with;
/// - the temporary folder takes no run log;
/// - the product folder, or a product file the run replaces, cannot be changed by this user
///   (rights, a read-only attribute that cannot be reset, an immutable file, a file in use);
/// - the FTP server cannot be reached, refuses the account, or lacks a file of the update
///   (the FTP program's check, given the account on its standard input: nothing is written
///   into its settings);
/// - with a manifest key, the manifest is missing, not signed by a known key, expired, or
///   does not name every file;
/// - the disk of the product folder has no room for the downloads and, where they cannot
///   be second names of the files, the backups.
/// - run as root on POSIX, the program or product folder could be changed by another user.
/// Logs nothing and shows nothing: the caller says what was found. Throws nothing.
[[nodiscard]] std::vector<Blocker> FindBlockers(RunContext& run);

/// The same, and in `warnings` what the person should know but need not deal with first:
/// on Windows, a program or product folder that another user could change.
[[nodiscard]] std::vector<Blocker> FindBlockers(RunContext& run, std::vector<Blocker>& warnings);

/// The message that lists the blockers for the person, remedies and all.
[[nodiscard]] std::string BlockersMessage(const std::vector<Blocker>& blockers);

}  // namespace ql
