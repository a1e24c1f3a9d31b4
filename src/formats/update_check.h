// What the update service installs, and the check of its files against the vendor's signed
// manifest (formats/manifest.h): the wizard's check of its downloads, and the operator's
// check of a folder before it is served (qlupdate-server verify-manifest).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ql {

/// The seven files of the update service, in the order they are fetched and installed.
inline constexpr std::array<const char*, 7> kDownloadList = {
    "QLADMIN32.EXE", "QLUPDATE32.EXE", "QLUPDATE32.CFG", "QLCOPY32.EXE",
    "KOVMAIL32.EXE", "KOVFTP.EXE",     "QLW20.EXE"};

/// A file's size and SHA-256, as kovftp reports a download or a reader finds it on disk.
struct Digest {
  std::uint64_t size = 0;
  std::string sha256;  // 64 lower-case hexadecimal digits
};

/// The public keys of the settings (Base64 of 32 bytes each, by their settings key), as raw
/// bytes. nullopt, with `error` naming the key, when one of them is not such a key.
[[nodiscard]] std::optional<std::vector<std::string>> DecodeManifestKeys(
    const std::map<std::string, std::string>& keys, std::string& error);

/// What is wrong with the downloads, one sentence per fault for the run log; none when the
/// manifest is well formed, signed by one of the keys, not expired at `now` (seconds since
/// the Unix epoch), names every file of `expected` (without regard to letter case; further
/// files it names are ignored) and each file's
/// size and SHA-256 in `arrived` (by file name) are the manifest's. The signature is
/// checked before anything the manifest says is believed.
[[nodiscard]] std::vector<std::string> DownloadProblems(
    const std::string& manifestText, const std::vector<std::string>& keys, std::int64_t now,
    const std::vector<std::string>& expected, const std::map<std::string, Digest>& arrived);

/// What is wrong with the manifest alone, before anything is downloaded: none when it is
/// well formed, signed by one of the keys, not expired at `now` and names every file of
/// `expected`; `sizes` receives the size it gives each file of `expected` it names.
[[nodiscard]] std::vector<std::string> ManifestProblems(
    const std::string& manifestText, const std::vector<std::string>& keys, std::int64_t now,
    const std::vector<std::string>& expected, std::map<std::string, std::uint64_t>& sizes);

}  // namespace ql
