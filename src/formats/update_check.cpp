/*
 * Holds the files of an update against a signed manifest and returns the problems as sentences, an
 * empty list meaning success. DecodeManifestKeys turns the configured keys into the raw bytes that
 * both checks take. Each check first goes through TrustedManifest, and a failure there is the one
 * problem returned. ManifestProblems then collects the listed sizes, while DownloadProblems
 * compares the size and hash of what arrived.
 */
#include "formats/update_check.h"

#include "formats/manifest.h"
#include "formats/signing.h"
#include "formats/text.h"

namespace ql {

std::optional<std::vector<std::string>> DecodeManifestKeys(
    const std::map<std::string, std::string>& keys, std::string& error) {
  std::vector<std::string> decoded;
  for (const auto& [name, value] : keys) {
    std::optional<std::string> key = Base64Decode(value);
    // Text can be valid Base64 and still have the wrong length, so both are tested. The map is
    // walked in name order, and the first bad key ends the whole decoding.
    if (!key || key->size() != kEd25519PublicKeyBytes) {
      error = name + " is not the Base64 of a 32-byte Ed25519 public key";
      return std::nullopt;
    }
    decoded.push_back(*key);
  }
  return decoded;
}

namespace {

// The manifest when it is one, signed by one of the keys and not expired; else nullopt and
// the problem.
std::optional<Manifest> TrustedManifest(const std::string& manifestText,
                                        const std::vector<std::string>& keys, std::int64_t now,
                                        std::string& problem) {
  const std::string name = kManifestName;
  std::string error;
  std::optional<Manifest> manifest = ParseManifest(manifestText, error);
  if (!manifest) {
    // The order matters: the signature test needs a parsed manifest, and the expiry is looked at
    // only once the signature holds.
    problem = name + " is not a manifest: " + error;
  } else if (!ManifestSignedBy(*manifest, keys)) {
    problem = name + " has a bad signature, or one made by a key not in the settings";
  } else if (manifest->expiresAt <= now) {
    // The expiry second itself is already too late: with expiresAt 1000, a now of 999 passes and
    // 1000 does not.
    problem = name + " expired at " + manifest->expires;
  } else {
    return manifest;
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> ManifestProblems(const std::string& manifestText,
                                          const std::vector<std::string>& keys, std::int64_t now,
                                          const std::vector<std::string>& expected,
                                          std::map<std::string, std::uint64_t>& sizes) {
  std::string problem;
  const std::optional<Manifest> manifest = TrustedManifest(manifestText, keys, now, problem);
  if (!manifest) return {problem};
  std::map<std::string, const ManifestFile*> listed;
  // The pointers lead into the local manifest, so the map must not outlive it. Of two names that
  // differ only in letter case, the later entry wins.
  for (const ManifestFile& file : manifest->files) listed[UCase(file.name)] = &file;
  std::vector<std::string> problems;
  for (const std::string& file : expected) {
    const auto entry = listed.find(UCase(file));
    if (entry == listed.end()) {
      problems.push_back(std::string(kManifestName) + " does not name " + file);
    } else {
      // Stored under the spelling used in expected, not the manifest's. Files that are found get
      // their size even when others are missing.
      sizes[file] = entry->second->size;
    }
  }
  return problems;
}

std::vector<std::string> DownloadProblems(const std::string& manifestText,
                                          const std::vector<std::string>& keys, std::int64_t now,
                                          const std::vector<std::string>& expected,
                                          const std::map<std::string, Digest>& arrived) {
  const std::string name = kManifestName;
  std::string problem;
  const std::optional<Manifest> manifest = TrustedManifest(manifestText, keys, now, problem);
  if (!manifest) return {problem};

  std::vector<std::string> problems;
  std::map<std::string, const ManifestFile*> listed;
  for (const ManifestFile& file : manifest->files) listed[UCase(file.name)] = &file;
  // Files the manifest lists beyond the update's own are none of this run's business: a
  // stray file in the vendor's signed folder must not fail every workstation. Only what is
  // installed has to be in it, and right.
  for (const std::string& file : expected) {
    const auto entry = listed.find(UCase(file));
    if (entry == listed.end()) {
      problems.push_back(name + " does not name " + file);
      continue;
    }
    // Unlike the manifest lookup, this one needs the exact spelling used in expected.
    const auto got = arrived.find(file);
    if (got == arrived.end()) {
      problems.push_back(file + " has no digest from the transfer");
    } else if (got->second.size != entry->second->size) {
      // Size is compared before the hash, so a file cut short is reported with both byte counts,
      // and each file adds at most one problem.
      problems.push_back(
          file + " differs from the manifest in its size: " + std::to_string(got->second.size) +
          " bytes arrived, the manifest says " + std::to_string(entry->second->size));
    } else if (got->second.sha256 != entry->second->sha256) {
      // The hashes are compared as strings, so the letter case of the hex digits counts.
      problems.push_back(file + " differs from the manifest in its SHA-256 hash");
    }
  }
  return problems;
}

}  // namespace ql
