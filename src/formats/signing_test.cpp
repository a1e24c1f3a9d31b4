/*
 * Checks the SHA-256, Ed25519 and Base64 functions against published answers, against one another
 * and against input they must refuse. Expected values are written as hexadecimal text: FromHex
 * turns them into the raw bytes the functions take, and ToHex turns results back so that a
 * mismatch can be read. The Ed25519 tests share one table of RFC vectors, both as known answers
 * and as a valid case to alter. Longer inputs come from a fixed generator, so a failure repeats
 * with the same bytes except where new random keys are drawn.
 */
#include "formats/signing.h"
#include "testing/hex.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace ql {
namespace {

using testing::FromHex;

std::string ToHex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (char c : bytes) {
    // Where char is signed, a byte such as 0xd7 is negative and its shift would index before
    // kDigits; as unsigned char it gives 0xd and 0x7.
    auto byte = static_cast<unsigned char>(c);
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 0x0f]);
  }
  return out;
}

// Bytes that look like a file's: every value, no pattern that lines up with 64-byte blocks.
std::string SomeBytes(std::size_t size) {
  std::string out(size, '\0');
  std::uint32_t x = 0x12345678;
  for (char& c : out) {
    // The arithmetic wraps modulo 2^32, and the output is the top byte because the low bits of
    // such a generator repeat after short periods. The start value is fixed, so a shorter result
    // is always a prefix of a longer one.
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

TEST(Sha256, KnownAnswers) {
  // The third message is 56 bytes long: the padding's marker byte and 8-byte length no longer fit
  // in its 64-byte block, so the digest needs a second one.
  const std::pair<std::string, std::string> cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& [message, digest] : cases) {
    // Cut to 20 characters, or a failure would print a million letters.
    SCOPED_TRACE(message.substr(0, 20));
    EXPECT_EQ(Sha256Hex(message), digest);
    Sha256 incremental;
    incremental.Update(message);
    EXPECT_EQ(incremental.HexDigest(), digest);
  }
}

TEST(Sha256, PiecesOfAnySizeGiveTheDigestOfTheWhole) {
  const std::string data = SomeBytes(200003);
  const std::string whole = Sha256Hex(data);
  // Sizes around the 64-byte block and larger than it, none dividing the length.
  for (std::size_t chunk : {1u, 7u, 63u, 64u, 65u, 1000u, 65537u}) {
    SCOPED_TRACE(chunk);
    Sha256 digest;
    for (std::size_t at = 0; at < data.size(); at += chunk) {
      // The last piece is what remains: with chunks of 64, 3125 pieces cover 200000 bytes and 3
      // are left.
      std::size_t n = std::min(chunk, data.size() - at);
      digest.Update(data.data() + at, n);
      digest.Update(nullptr, 0);  // an empty read of a download adds nothing
    }
    EXPECT_EQ(digest.HexDigest(), whole);
  }
}

TEST(Sha256, FinishedAndMovedFromObjectsSayWhatTheyAre) {
  Sha256 digest;
  digest.Update("ab");
  // The unfinished state moves along, "ab" included, so adding "c" must give the digest of "abc".
  // The source is left with neither a state nor a digest, which is how Sha256 tells a moved-from
  // object from a finished one.
  Sha256 moved = std::move(digest);
  moved.Update("c");
  EXPECT_THROW(digest.Update("x"), std::logic_error);  // NOLINT(bugprone-use-after-move)
  EXPECT_THROW((void)digest.HexDigest(), std::logic_error);

  const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  EXPECT_EQ(moved.HexDigest(), abc);
  EXPECT_EQ(moved.HexDigest(), abc) << "a second call gives the same digest";
  EXPECT_THROW(moved.Update("d"), std::logic_error);

  Sha256 assigned;
  // The target already holds an open digest of its own, which the assignment replaces.
  assigned = std::move(moved);
  EXPECT_EQ(assigned.HexDigest(), abc) << "a finished digest moves with its result";
}

// RFC 8032, section 7.1, tests 1 to 3.
struct Ed25519Vector {
  // All four fields are hexadecimal text; the signature is R followed by S, 64 digits each.
  const char* seed;
  const char* publicKey;
  const char* message;
  const char* signature;
};
// Other tests pick entries by index: the first as a different key, the third as the case to alter.
// That one needs a message of at least two bytes, because its byte 1 gets flipped.
const Ed25519Vector kRfc8032[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
     "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
     "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac"
     "18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
};

TEST(Ed25519, Rfc8032Vectors) {
  for (const Ed25519Vector& v : kRfc8032) {
    SCOPED_TRACE(v.seed);
    const std::string seed = FromHex(v.seed);
    const std::string message = FromHex(v.message);
    Ed25519Keys keys = Ed25519KeysFromSeed(seed);
    EXPECT_EQ(keys.seed, seed);
    EXPECT_EQ(ToHex(keys.publicKey), v.publicKey);
    // Ed25519 derives its nonce from the key and the message instead of drawing it, so the
    // signature can be compared byte for byte.
    const std::string signature = SignEd25519(seed, message);
    EXPECT_EQ(ToHex(signature), v.signature);
    EXPECT_TRUE(VerifyEd25519(keys.publicKey, message, signature));
  }
}

// Adds the group order L to the signature's S: the library's arithmetic would still accept
// it, RFC 8032 does not.
std::string WithSPlusL(std::string signature) {
  const std::string order =
      FromHex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    // Little-endian addition with carry. For the third vector, 0x18 + 0xed = 0x105 stores 0x05 and
    // carries 1, then 0xff + 0xd3 + 1 = 0x1d3 stores 0xd3 and carries 1. With S below L the sum
    // stays under 2^254, so no carry is lost after byte 31.
    unsigned sum = static_cast<unsigned char>(signature[32 + i]) +
                   static_cast<unsigned char>(order[i]) + carry;
    signature[32 + i] = static_cast<char>(sum & 0xff);
    carry = sum >> 8;
  }
  return signature;
}

// Encodings of points of small order and of other keys no seed gives.
constexpr const char* kNeutral = "0100000000000000000000000000000000000000000000000000000000000000";
// y is 2^255 - 20, the field's -1, so it has full width; the short coordinate is x.
constexpr const char* kOrder2 = "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f";
constexpr const char* kOrder8 = "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a";
// An encoding holds y and just one sign bit of x, so the small x shows only once the point is
// decoded.
constexpr const char* kSmallX = "3126711e11ef574692935381d2cd2bbab5dd113c4010f91fd7c4dd7b12bf431a";
constexpr const char* kSmallY = "0500000000000000000000000000000000000000000000000000000000000000";

TEST(Ed25519, AnythingButTheSignedMessageUnderItsKeyIsRefused) {
  const Ed25519Vector& v = kRfc8032[2];
  const std::string key = FromHex(v.publicKey);
  const std::string message = FromHex(v.message);
  const std::string signature = FromHex(v.signature);
  // Takes its bytes by value, so the valid originals stay intact for the other cases. Offset 40 in
  // a signature is byte 8 of S; the top byte stays 0x0a, below the order's 0x10, so that case gets
  // past the range check and must fail in the verification itself.
  auto flipped = [](std::string bytes, std::size_t at) {
    bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
    return bytes;
  };
  struct Case {
    const char* what;
    std::string key;
    std::string message;
    std::string signature;
  };
  const Case cases[] = {
      {"another message", key, flipped(message, 1), signature},
      {"a longer message", key, message + '\0', signature},
      {"R changed", key, message, flipped(signature, 0)},
      {"S changed", key, message, flipped(signature, 40)},
      {"S + L", key, message, WithSPlusL(signature)},
      {"another key", FromHex(kRfc8032[0].publicKey), message, signature},
      {"a key with a bit changed", flipped(key, 5), message, signature},
      // Keys with a short coordinate, which the library cannot take (see signing.cpp).
      {"a key of zeros (y = 0)", std::string(32, '\0'), message, signature},
      {"the neutral point (x = 0, y = 1)", FromHex(kNeutral), message, signature},
      {"the point of order 2 (x = 0)", FromHex(kOrder2), message, signature},
      {"a point with x = 2", FromHex(kSmallX), message, signature},
      {"no point, small y", FromHex(kSmallY), message, signature},
      {"a point of order 8", FromHex(kOrder8), message, signature},
      {"a key of 0xff (y beyond the field)", std::string(32, '\xff'), message, signature},
      {"a short key", key.substr(0, 31), message, signature},
      {"a long key", key + "x", message, signature},
      {"no key", "", message, signature},
      {"a short signature", key, message, signature.substr(0, 63)},
      {"a long signature", key, message, signature + "x"},
      {"no signature", key, message, ""},
      {"a signature of zeros", key, message, std::string(64, '\0')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts as true so that a call that throws, and so assigns nothing, fails the second
    // expectation too.
    bool verified = true;
    EXPECT_NO_THROW(verified = VerifyEd25519(c.key, c.message, c.signature));
    EXPECT_FALSE(verified);
  }
  // Without this, a verifier that refuses everything would pass the whole table.
  EXPECT_TRUE(VerifyEd25519(key, message, signature)) << "the unchanged case";

  // A y that fits in fewer machine words, whatever its low bytes.
  for (std::size_t at = 0; at < 24; ++at) {
    std::string shortY(32, '\0');
    // At the last offset, 23, y has 23 * 8 + 7 = 191 bits, within the 192 that count as short
    // where pointers have 8 bytes. Offset 24 would give 199 bits and pass that limit.
    shortY[at] = '\x5a';
    EXPECT_FALSE(VerifyEd25519(shortY, message, signature)) << at;
  }
}

TEST(Ed25519, NewKeysSignAndEverySignatureHas64Bytes) {
  Ed25519Keys a = GenerateEd25519Keys();
  Ed25519Keys b = GenerateEd25519Keys();
  ASSERT_EQ(a.seed.size(), 32u);
  ASSERT_EQ(a.publicKey.size(), 32u);
  EXPECT_NE(a.seed, b.seed);
  EXPECT_NE(a.publicKey, b.publicKey);
  EXPECT_EQ(Ed25519KeysFromSeed(a.seed).publicKey, a.publicKey);
  // R and S are little-endian numbers; about one in 128 signatures starts or ends one of
  // them with a zero byte, which must not be lost.
  for (int i = 0; i < 600; ++i) {
    // Lengths run from 0 to 599, each message being the one before plus one byte.
    const std::string message = SomeBytes(static_cast<std::size_t>(i));
    const std::string signature = SignEd25519(a.seed, message);
    ASSERT_EQ(signature.size(), 64u) << i;
    ASSERT_TRUE(VerifyEd25519(a.publicKey, message, signature)) << i;
    ASSERT_FALSE(VerifyEd25519(b.publicKey, message, signature)) << i;
  }
}

TEST(Ed25519, MessagesUpToTheLimitAreSignedLongerOnesRefused) {
  const std::string seed = FromHex(kRfc8032[0].seed);
  const std::string key = FromHex(kRfc8032[0].publicKey);
  const std::string longest = SomeBytes(kEd25519MaxMessageSize);
  const std::string signature = SignEd25519(seed, longest);
  EXPECT_TRUE(VerifyEd25519(key, longest, signature));
  for (std::size_t size : {kEd25519MaxMessageSize + 1, std::size_t{65535}, std::size_t{1} << 20}) {
    SCOPED_TRACE(size);
    // The message begins with the one that was signed, so a verifier that silently cut its input
    // at the limit would wrongly accept it.
    const std::string message = longest + std::string(size - longest.size(), 'x');
    // The same excess length throws here, as the signer's own mistake, but only yields false
    // below, where the message may come from outside.
    EXPECT_THROW((void)SignEd25519(seed, message), std::invalid_argument);
    EXPECT_FALSE(VerifyEd25519(key, message, signature));
  }
}

TEST(Ed25519, ASeedOfAnotherSizeIsTheCallersMistake) {
  for (std::size_t size : {0u, 31u, 33u, 64u}) {
    SCOPED_TRACE(size);
    const std::string seed(size, 'k');
    EXPECT_THROW((void)Ed25519KeysFromSeed(seed), std::invalid_argument);
    // This message is well within the size limit, so the exception can only be about the seed.
    EXPECT_THROW((void)SignEd25519(seed, "message"), std::invalid_argument);
  }
}

TEST(Base64, Rfc4648VectorsAndEveryByte) {
  // Lengths 0 to 6 cover each remainder of three twice or more. "fo" gives the six-bit values 25,
  // 38 and 60, hence "Zm8" and one "=". The last case splits into 62, 63, 62, 63, the two symbols
  // of the alphabet, and has bytes above 0x7f that must not be sign-extended.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/"},
  };
  for (const auto& [bytes, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(Base64Encode(bytes), text);
    EXPECT_EQ(Base64Decode(text), bytes);
  }
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  for (std::size_t cut = 0; cut < 3; ++cut) {
    // Dropping 0, 1 or 2 bytes leaves 256, 255 or 254, so each kind of padding occurs and a byte
    // value moves through the positions of its three-byte group.
    const std::string bytes = all.substr(cut);
    EXPECT_EQ(Base64Decode(Base64Encode(bytes)), bytes);
  }
}

TEST(Base64, OnlyTheStrictFormDecodes) {
  // Some of these fail on length alone, others on a character or on leftover bits. In "Zh==" the
  // "h" is 33, binary 100001, and its low four bits belong to no byte; in "Zm9=" the "9" is 61,
  // binary 111101, with the low two bits left over.
  const char* const rejected[] = {
      "Zg",           // no padding
      "Zg=",          // too little padding
      "Zg===",        // too much
      "====",         // padding only
      "Z===",         // six bits are no byte
      "Zh==",         // unused bits set: "Zg==" is the one text of "f"
      "Zm9=",         // the same with two bytes
      "Zg==Zg==",     // padding inside
      "Zm9vYg=a",     // a character after the padding
      "Zm9v\n",       // a line break
      " Zm9v",        // a blank
      "Zm9v ",        // a trailing blank
      "Zm-v",         // the URL alphabet
      "Zm_v",         // the URL alphabet
      "Zm9v!A==",     // outside any alphabet
      "Zm9\xc3\xa9",  // not ASCII
  };
  for (const char* text : rejected) {
    SCOPED_TRACE(text);
    EXPECT_EQ(Base64Decode(text), std::nullopt);
  }
  // The explicit length keeps the NUL in the view; taken as a plain C string, the text would end
  // before it and decode to "f".
  EXPECT_EQ(Base64Decode(std::string_view("Zg==\0", 5)), std::nullopt) << "a NUL after it";
}

}  // namespace
}  // namespace ql
