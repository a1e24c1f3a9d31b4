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

/// The size and SHA-256 of folder/name, a regular file read without following a link.
/// Throws std::runtime_error when it cannot be read or changes while it is read.
[[nodiscard]] ManifestFile HashFolderFile(const std::string& folder, const std::string& name);

/// What SignFolder did.
struct SignedFolder {
  std::string manifestPath;
  std::string expires;
  std::vector<ManifestFile> files;   // as listed, sorted by name
  std::vector<std::string> skipped;  // entries that are no regular files, "NAME (why)"
  std::vector<std::string> missing;  // files of the update (kDownloadList) it does not list
};

/// Writes folder/QLSTEP1.MANIFEST listing the files named in `only`, or when it is empty the
/// update's files (kDownloadList) in the folder, sorted by name, byte by byte; expiring at
/// expiresAt, signed with the seed. Without `only`, a folder that holds any other regular
/// file is refused: a stray file signed along would be served as the vendor's. A named file
/// must be a regular file of the folder, named as the folder has it. Left out: entries that
/// are not regular files (folders, links, devices), reported in `skipped`, and every name
/// that starts with QLSTEP1.MANIFEST in any letter case (the manifest, and its temporary
/// copies should a run have been killed). The update's files it does not list are in
/// `missing`: the wizard refuses such a manifest. The manifest is written under a temporary
/// name, flushed, and renamed into place, so a reader finds the old manifest or the new one.
/// Refuses a folder with no files to list, a name the manifest cannot carry, two names that
/// differ only in letter case, and a file that changes while it is read. Throws
/// std::runtime_error saying why; the old manifest then stays as it was.
SignedFolder SignFolder(const std::string& folder, const std::string& seed, std::int64_t expiresAt,
                        const std::vector<std::string>& only = {});

}  // namespace ql::reference_server
