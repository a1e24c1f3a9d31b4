#include "formats/signing.h"

#include <gcrypt.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <stdexcept>
#include <utility>

#include "platform/app_error.h"

namespace ql {
namespace {

constexpr std::size_t kSha256Size = 32;
constexpr std::size_t kEd25519KeySize = 32;
constexpr std::size_t kEd25519SignatureSize = 64;

AppError LibraryError(gcry_error_t err, const std::string& what) {
  return AppError(static_cast<int>(gcry_err_code(err)), what + ": " + gcry_strerror(err));
}

// The library wants to be set up by the application before any other call, once. This
// program keeps no secret that must stay out of swap more than the rest of its memory, so it
// does without the library's secure memory, as the library's manual advises for such a
// program. Should something else in the process have set the library up already, its
// choices stand.
void InitLibrary() {
  static const bool ready = [] {
    if (gcry_check_version(GCRYPT_VERSION) == nullptr) {
      throw AppError(GPG_ERR_NOT_SUPPORTED, std::string("libgcrypt ") + GCRYPT_VERSION +
                                                " or newer is needed, found " +
                                                gcry_check_version(nullptr));
    }
    if (gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P) == 0) {
      gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
      gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    }
    return true;
  }();
  (void)ready;
}

std::string Hex(const unsigned char* bytes, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0x0f]);
  }
  return out;
}

// An S-expression of the library, released when it goes.
class Sexp {
 public:
  Sexp() = default;
  explicit Sexp(gcry_sexp_t sexp) : sexp_(sexp) {}
  Sexp(Sexp&& other) noexcept : sexp_(std::exchange(other.sexp_, nullptr)) {}
  Sexp(const Sexp&) = delete;
  Sexp& operator=(const Sexp&) = delete;
  Sexp& operator=(Sexp&&) = delete;
  ~Sexp() { gcry_sexp_release(sexp_); }

  [[nodiscard]] gcry_sexp_t get() const { return sexp_; }
  gcry_sexp_t* out() { return &sexp_; }

 private:
  gcry_sexp_t sexp_ = nullptr;
};

// gcry_sexp_build's %b takes an int length.
int BuildLength(std::string_view bytes) {
  return static_cast<int>(bytes.size());
}

void CheckSeed(std::string_view seed32) {
  if (seed32.size() != kEd25519KeySize) {
    throw std::invalid_argument("an Ed25519 seed is 32 bytes, not " +
                                std::to_string(seed32.size()));
  }
}

// An Ed25519 key of the library from its 32 bytes, as format (with one %b) names them.
Sexp EccKey(const char* format, std::string_view bytes, const char* what) {
  Sexp key;
  gcry_error_t err = gcry_sexp_build(key.out(), nullptr, format, BuildLength(bytes), bytes.data());
  if (err != 0) throw LibraryError(err, std::string("cannot build an Ed25519 ") + what);
  return key;
}

Sexp PrivateKey(std::string_view seed32) {
  return EccKey("(private-key(ecc(curve Ed25519)(flags eddsa)(d %b)))", seed32, "private key");
}

// RFC 8032 signs the message itself (SHA-512 is part of the scheme, not a prehash).
bool MessageData(Sexp& data, std::string_view message) {
  if (message.size() > kEd25519MaxMessageSize) return false;
  return gcry_sexp_build(data.out(), nullptr, "(data(flags eddsa)(hash-algo sha512)(value %b))",
                         BuildLength(message), message.data()) == 0;
}

// One part ("r" or "s") of a signature the library made.
std::string SignaturePart(const Sexp& signature, const char* name) {
  Sexp token(gcry_sexp_find_token(signature.get(), name, 0));
  std::size_t size = 0;
  const char* data = token.get() ? gcry_sexp_nth_data(token.get(), 1, &size) : nullptr;
  if (data == nullptr || size != kEd25519KeySize) {
    throw AppError(GPG_ERR_INV_OBJ, std::string("the Ed25519 signature has no 32-byte ") + name);
  }
  return std::string(data, size);
}

// The order of the curve's base point, L = 2^252 + 27742317777372353535851937790883648493,
// little-endian as signatures carry S.
constexpr std::array<unsigned char, 32> kGroupOrder = {
    0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

// RFC 8032 accepts only S < L; the library would also take S + L, a second signature of the
// same message that nobody made.
bool BelowGroupOrder(std::string_view s) {
  for (std::size_t i = kGroupOrder.size(); i-- > 0;) {
    auto byte = static_cast<unsigned char>(s[i]);
    if (byte != kGroupOrder[i]) return byte < kGroupOrder[i];
  }
  return false;
}

Sexp PublicKey(std::string_view publicKey32) {
  return EccKey("(public-key(ecc(curve Ed25519)(flags eddsa)(q %b)))", publicKey32, "public key");
}

// The library computes on the public key's coordinates in whole machine words and, when one
// of them is short (a small x or y: the points of small order have one, and so do many
// encodings that are no point at all), stops the whole process with a message about
// "different sizes" instead of failing the call. A key made from a seed has such a
// coordinate with odds of about 2^-62; any key with one is refused before it gets there.
constexpr unsigned kShortCoordinateBits = 256 - 8 * sizeof(void*);

bool HasFullWidthCoordinates(const Sexp& publicKey) {
  gcry_ctx_t context = nullptr;
  if (gcry_mpi_ec_new(&context, publicKey.get(), nullptr) != 0) return false;
  // Decoding the point here takes the library's general arithmetic, which has no such limit.
  gcry_mpi_point_t point = gcry_mpi_ec_get_point("q", context, 1);
  gcry_ctx_release(context);
  if (point == nullptr) return false;
  gcry_mpi_t x = gcry_mpi_new(0);
  gcry_mpi_t y = gcry_mpi_new(0);
  gcry_mpi_point_get(x, y, nullptr, point);
  const bool fullWidth =
      gcry_mpi_get_nbits(x) > kShortCoordinateBits && gcry_mpi_get_nbits(y) > kShortCoordinateBits;
  gcry_mpi_release(x);
  gcry_mpi_release(y);
  gcry_mpi_point_release(point);
  return fullWidth;
}

}  // namespace

struct Sha256::State {
  gcry_md_hd_t handle = nullptr;
  ~State() { gcry_md_close(handle); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  InitLibrary();
  gcry_error_t err = gcry_md_open(&state_->handle, GCRY_MD_SHA256, 0);
  if (err != 0) throw LibraryError(err, "cannot start a SHA-256 digest");
}

Sha256::Sha256(Sha256&& other) noexcept
    : state_(std::move(other.state_)), digest_(std::exchange(other.digest_, {})) {}

Sha256& Sha256::operator=(Sha256&& other) noexcept {
  state_ = std::move(other.state_);
  digest_ = std::exchange(other.digest_, {});
  return *this;
}

Sha256::~Sha256() = default;

void Sha256::Update(const void* data, std::size_t size) {
  if (!state_) {
    throw std::logic_error(digest_.empty() ? "Sha256::Update on a moved-from digest"
                                           : "Sha256::Update after HexDigest");
  }
  if (size > 0) gcry_md_write(state_->handle, data, size);
}

std::string Sha256::HexDigest() {
  if (!state_) {
    if (digest_.empty()) throw std::logic_error("Sha256::HexDigest on a moved-from digest");
    return digest_;
  }
  const unsigned char* bytes = gcry_md_read(state_->handle, GCRY_MD_SHA256);
  if (bytes == nullptr) throw AppError(GPG_ERR_DIGEST_ALGO, "cannot read the SHA-256 digest");
  digest_ = Hex(bytes, kSha256Size);
  state_.reset();
  return digest_;
}

std::string Sha256Hex(std::string_view bytes) {
  InitLibrary();
  std::array<unsigned char, kSha256Size> digest{};
  gcry_md_hash_buffer(GCRY_MD_SHA256, digest.data(), bytes.data(), bytes.size());
  return Hex(digest.data(), digest.size());
}

Ed25519Keys GenerateEd25519Keys() {
  InitLibrary();
  std::string seed(kEd25519KeySize, '\0');
  while (true) {
    // A key that lives for years: the strongest random numbers the library has.
    gcry_randomize(seed.data(), seed.size(), GCRY_VERY_STRONG_RANDOM);
    Ed25519Keys keys = Ed25519KeysFromSeed(seed);
    // A key VerifyEd25519 would refuse is drawn again (see HasFullWidthCoordinates).
    if (HasFullWidthCoordinates(PublicKey(keys.publicKey))) return keys;
  }
}

Ed25519Keys Ed25519KeysFromSeed(std::string_view seed32) {
  CheckSeed(seed32);
  InitLibrary();
  Sexp key = PrivateKey(seed32);
  gcry_ctx_t context = nullptr;
  gcry_error_t err = gcry_mpi_ec_new(&context, key.get(), nullptr);
  if (err != 0) throw LibraryError(err, "cannot load an Ed25519 key");
  // "q@eddsa": the public point, computed from the seed, in RFC 8032's 32-byte encoding.
  gcry_mpi_t q = gcry_mpi_ec_get_mpi("q@eddsa", context, 1);
  gcry_ctx_release(context);
  unsigned int bits = 0;
  const void* bytes = q != nullptr && gcry_mpi_get_flag(q, GCRYMPI_FLAG_OPAQUE) != 0
                          ? gcry_mpi_get_opaque(q, &bits)
                          : nullptr;
  if (bytes == nullptr || bits != kEd25519KeySize * 8) {
    gcry_mpi_release(q);
    throw AppError(GPG_ERR_INV_OBJ, "cannot compute the Ed25519 public key");
  }
  Ed25519Keys keys{std::string(seed32), std::string(static_cast<const char*>(bytes), bits / 8)};
  gcry_mpi_release(q);
  return keys;
}

std::string SignEd25519(std::string_view seed32, std::string_view message) {
  CheckSeed(seed32);
  InitLibrary();
  Sexp key = PrivateKey(seed32);
  Sexp data;
  if (!MessageData(data, message)) {
    throw std::invalid_argument("the message is too long for an Ed25519 signature");
  }
  Sexp signature;
  gcry_error_t err = gcry_pk_sign(signature.out(), data.get(), key.get());
  if (err != 0) throw LibraryError(err, "cannot make an Ed25519 signature");
  return SignaturePart(signature, "r") + SignaturePart(signature, "s");
}

bool VerifyEd25519(std::string_view publicKey32, std::string_view message,
                   std::string_view signature64) {
  if (publicKey32.size() != kEd25519KeySize || signature64.size() != kEd25519SignatureSize) {
    return false;
  }
  std::string_view r = signature64.substr(0, kEd25519KeySize);
  std::string_view s = signature64.substr(kEd25519KeySize);
  if (!BelowGroupOrder(s)) return false;
  try {
    InitLibrary();
    Sexp key = PublicKey(publicKey32);
    if (!HasFullWidthCoordinates(key)) return false;
    Sexp data;
    Sexp signature;
    if (!MessageData(data, message) ||
        gcry_sexp_build(signature.out(), nullptr, "(sig-val(eddsa(r %b)(s %b)))", BuildLength(r),
                        r.data(), BuildLength(s), s.data()) != 0) {
      return false;
    }
    return gcry_pk_verify(signature.get(), data.get(), key.get()) == 0;
  } catch (const std::exception&) {
    return false;
  }
}

namespace {

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The value of a Base64 character; -1 for anything outside the alphabet.
int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 3; ++k) {
      group = (group << 8) | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    }
    for (std::size_t k = 0; k < 4; ++k) {
      out.push_back(k <= n ? kBase64Alphabet[(group >> (18 - 6 * k)) & 0x3f] : '=');
    }
  }
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    // Padding only at the very end: "xx==" carries one byte, "xxx=" two.
    std::size_t chars = 4;
    if (last && text[i + 3] == '=') chars = text[i + 2] == '=' ? 2 : 3;
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      int value = 0;
      if (k < chars) {
        value = Base64Value(text[i + k]);
        if (value < 0) return std::nullopt;
      }
      group = (group << 6) | static_cast<std::uint32_t>(value);
    }
    const std::size_t bytes = chars - 1;
    // The bits past the last byte must be zero, or two texts would decode to one value.
    if ((group & ((1u << (8 * (3 - bytes))) - 1)) != 0) return std::nullopt;
    for (std::size_t k = 0; k < bytes; ++k) {
      out.push_back(static_cast<char>((group >> (16 - 8 * k)) & 0xff));
    }
  }
  return out;
}

}  // namespace ql
