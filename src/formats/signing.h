// Digests, signatures and their text form for the update service's signed manifest:
// SHA-256, Ed25519 (RFC 8032, the plain variant without context or prehash) and Base64
// (RFC 4648, standard alphabet, padded). The cryptography is libgcrypt's; it is set up once,
// on the first call of any function here, from whichever thread comes first.
//
// Failures of the library throw ql::AppError (its gpg-error code and text); arguments a
// caller should never pass (a seed that is not 32 bytes) throw std::invalid_argument; input
// that comes from outside (keys, signatures, Base64 text) is checked and never throws.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ql {

/// SHA-256 over bytes that arrive in pieces, as a file being downloaded does.
class Sha256 {
 public:
  /// A fresh digest. Throws AppError when the library cannot provide one.
  Sha256();
  Sha256(Sha256&& other) noexcept;
  Sha256& operator=(Sha256&& other) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  ~Sha256();

  /// Adds bytes. Throws std::logic_error once HexDigest has been called, and on an object
  /// that has been moved from.
  void Update(const void* data, std::size_t size);
  void Update(std::string_view bytes) { Update(bytes.data(), bytes.size()); }

  /// The digest of every byte added so far: 64 lower-case hexadecimal digits. It finishes
  /// the object: further calls of HexDigest return the same digest, Update throws
  /// std::logic_error. Throws std::logic_error on an object that has been moved from.
  [[nodiscard]] std::string HexDigest();

 private:
  struct State;  // the library's handle
  std::unique_ptr<State> state_;
  std::string digest_;  // set by the first HexDigest
};

/// The SHA-256 digest of the bytes as 64 lower-case hexadecimal digits.
[[nodiscard]] std::string Sha256Hex(std::string_view bytes);

/// The longest message SignEd25519 and VerifyEd25519 take. The library holds the message in
/// an S-expression, whose items cannot reach 64 KiB, and it stops the process (rather than
/// failing the call) when one is too long; 60 KiB leaves its bookkeeping room.
inline constexpr std::size_t kEd25519MaxMessageSize = 60 * 1024;

/// The length of an Ed25519 public key in bytes.
inline constexpr std::size_t kEd25519PublicKeyBytes = 32;

/// An Ed25519 key pair: the 32-byte secret seed (RFC 8032's private key) and the 32-byte
/// public key, raw bytes each.
struct Ed25519Keys {
  std::string seed;
  std::string publicKey;
};

/// A new key pair from the library's strongest random numbers.
[[nodiscard]] Ed25519Keys GenerateEd25519Keys();

/// The key pair of a seed. Throws std::invalid_argument when the seed is not 32 bytes.
[[nodiscard]] Ed25519Keys Ed25519KeysFromSeed(std::string_view seed32);

/// The 64-byte signature (R then S, as RFC 8032 encodes them) of the message under the
/// seed's key. Throws std::invalid_argument when the seed is not 32 bytes or the message is
/// longer than kEd25519MaxMessageSize.
[[nodiscard]] std::string SignEd25519(std::string_view seed32, std::string_view message);

/// True when signature64 is a valid signature of the message under publicKey32. False for
/// anything else: a key or signature of the wrong size, a key that is no point of the curve
/// or one no seed gives (a point of small order), a signature whose S is not below the group
/// order (the one form RFC 8032 accepts), a message longer than kEd25519MaxMessageSize.
[[nodiscard]] bool VerifyEd25519(std::string_view publicKey32, std::string_view message,
                                 std::string_view signature64);

/// The bytes in Base64: standard alphabet, padded with "=" to a multiple of 4 characters.
[[nodiscard]] std::string Base64Encode(std::string_view bytes);

/// The bytes of Base64 text in exactly the form Base64Encode writes: the standard alphabet,
/// padding to a multiple of 4 characters, nothing else (no blanks or line breaks, no unused
/// bits set in the last character). nullopt for any other text. "" decodes to "".
[[nodiscard]] std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace ql
