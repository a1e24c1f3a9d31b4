// The signed manifest of the update service's files (QLSTEP1.MANIFEST): what each file the
// wizard downloads must be, signed by the vendor with Ed25519. Its text, CR LF after every
// line, nothing else:
//
//   QLSTEP1-MANIFEST 1
//   expires 2027-01-31T00:00:00Z
//   sha256 <64 lower-case hex digits> <size in bytes> <FILE NAME>
//   ... one sha256 line per file ...
//   signature <Base64 of the 64-byte Ed25519 signature>
//
// The signature covers every byte before the signature line, line ends included, so any
// Ed25519 tool can make it. The reader is strict: a manifest that deviates in any way is
// refused, with a sentence for the run log saying why.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "formats/signing.h"

namespace ql {

/// The manifest's file name, beside the files it describes.
inline constexpr const char* kManifestName = "QLSTEP1.MANIFEST";

/// The most bytes a manifest may have; a longer text is refused unread. Room for hundreds
/// of files, and what is signed stays within what Ed25519 signs here.
inline constexpr std::size_t kManifestMaxSize = kEd25519MaxMessageSize;

/// One sha256 line.
struct ManifestFile {
  std::string name;
  std::uint64_t size = 0;
  std::string sha256;  // 64 lower-case hexadecimal digits
};

/// A manifest as read: well formed, but its signature not yet checked (ManifestSignedBy).
struct Manifest {
  std::string expires;              // as written: "2027-01-31T00:00:00Z"
  std::int64_t expiresAt = 0;       // the same moment in seconds since the Unix epoch, UTC
  std::vector<ManifestFile> files;  // in the manifest's order
  std::string signedText;           // every byte before the signature line
  std::string signature;            // 64 raw bytes
};

/// The manifest in the text, or nullopt with `error` saying in plain words what is wrong
/// (which line, and how). Refused: a text over kManifestMaxSize bytes; a line not ended by
/// CR LF (a bare LF or CR included); a first line other than "QLSTEP1-MANIFEST 1"; a second
/// line other than one "expires" with a valid UTC time in exactly the form above; a sha256
/// line whose digest is not 64 lower-case hexadecimal digits, whose size is not plain decimal
/// digits (no sign, no leading zero, within 64 bits), whose name ManifestFileNameProblem
/// finds fault with, or whose name another line has already, in any letter case; no sha256
/// line at all; any other line; a missing signature line, one whose Base64 is not strict or
/// does not hold 64 bytes, and anything after the signature line's CR LF.
[[nodiscard]] std::optional<Manifest> ParseManifest(const std::string& text, std::string& error);

/// True when one of the public keys (32 raw bytes each; other sizes never match) verifies
/// the manifest's signature over its signedText.
[[nodiscard]] bool ManifestSignedBy(const Manifest& m, const std::vector<std::string>& publicKeys);

/// The text of a manifest of the files, in the order given, expiring at `expires` (the form
/// "2027-01-31T00:00:00Z"), signed with the Ed25519 seed. Throws std::invalid_argument when
/// the result would not be a manifest ParseManifest accepts (a bad name, digest or time, two
/// names for one file, no files, too many) or the seed is not 32 bytes.
[[nodiscard]] std::string ManifestText(const std::string& expires,
                                       const std::vector<ManifestFile>& files,
                                       std::string_view seed32);

/// The moment in the manifest's form, "2027-01-31T00:00:00Z". Throws std::out_of_range for
/// a moment outside the years 0000 to 9999, which the form cannot write.
[[nodiscard]] std::string UtcTimestamp(std::int64_t unixSeconds);

/// The seconds since the Unix epoch of a time in exactly the form UtcTimestamp writes, with
/// a date that exists; nullopt for any other text.
[[nodiscard]] std::optional<std::int64_t> ParseUtcTimestamp(std::string_view text);

/// What is wrong with a file name for a manifest, as a phrase for a message ("holds a path
/// separator"); "" when it may stand in one. A name is one file beside the manifest, in
/// printable ASCII (its letter case is then the same in every code page, so two names of one
/// file can be told apart), with none of the characters Windows refuses in a file name
/// (/ \ : * ? " < > |), and neither starting with a space nor ending with a space or a dot
/// (Windows drops those, so the name would stand for another).
[[nodiscard]] std::string ManifestFileNameProblem(std::string_view name);

}  // namespace ql
