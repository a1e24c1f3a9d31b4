// The operator's side of the signed manifest: the private key in a file of its own, and the
// manifest of a folder of update files signed with it (qlupdate-server keygen and
// sign-manifest).
//
// The private-key file is one line, ended by LF (CR LF is read too), nothing else:
//
//   QLSTEP1-ED25519-SEED <Base64 of the key's 32-byte seed>
//
// The seed is RFC 8032's private key, so the key can be moved to and from any Ed25519 tool.
// The file is readable and writable by its owner only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "formats/manifest.h"
#include "formats/signing.h"

namespace ql::reference_server {

/// The word that starts a private-key file.
inline constexpr const char* kKeyFileWord = "QLSTEP1-ED25519-SEED";

/// The text of a private-key file for the seed.
[[nodiscard]] std::string KeyFileText(const std::string& seed);

/// Makes a new key and writes its private-key file at path, created readable and writable
/// by its owner only (whatever the umask) and flushed to the disk. Refuses a path that
/// exists in any form (a file, a folder, a link). Throws std::runtime_error saying why.
[[nodiscard]] Ed25519Keys CreateKeyFile(const std::string& path);

/// The seed in a private-key file, read strictly: exactly the one line above. Throws
/// std::runtime_error saying what is wrong.
[[nodiscard]] std::string ReadKeyFile(const std::string& path);

/// What SignFolder did.
struct SignedFolder {
  std::string manifestPath;
  std::string expires;
  std::vector<ManifestFile> files;   // as listed, sorted by name
  std::vector<std::string> skipped;  // entries that are no regular files, "NAME (why)"
};

/// Writes folder/QLSTEP1.MANIFEST listing every regular file of the folder (sorted by name,
/// byte by byte), expiring at expiresAt, signed with the seed. Left out: entries that are
/// not regular files (folders, links, devices), reported in `skipped`, and every name that
/// starts with QLSTEP1.MANIFEST in any letter case (the manifest, and its temporary copies
/// should a run have been killed). The manifest is written under a temporary name, flushed,
/// and renamed into place, so a reader finds the old manifest or the new one. Refuses a
/// folder with no files to list, a name the manifest cannot carry, two names that differ
/// only in letter case, and a file that changes while it is read. Throws std::runtime_error
/// saying why; the old manifest then stays as it was.
SignedFolder SignFolder(const std::string& folder, const std::string& seed, std::int64_t expiresAt);

}  // namespace ql::reference_server
