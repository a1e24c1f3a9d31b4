/*
 * Exercises the reading, writing and signing of manifests, the timestamp conversions and the file
 * name rules. Texts to be refused are mostly put together with Join and Signed instead of
 * ManifestText, which would throw on them. Most tests are tables of cases run in a loop, with
 * SCOPED_TRACE naming the row that fails. The fixed seeds, the digests and Files() are shared
 * between the tests.
 */
#include "formats/manifest.h"

#include <gtest/gtest.h>

#include <cctype>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "formats/signing.h"
#include "testing/hex.h"

namespace ql {
namespace {

using testing::FromHex;

// The seeds of RFC 8032's tests 1 to 3: keys whose public halves are known.
const std::string kSeeds[] = {
    FromHex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"),
    FromHex("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb"),
    FromHex("c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7"),
};
// Must stay the second seed: the test with several keys expects index 1 to be the signer's and
// looks for it between two others.
const std::string& kSeed = kSeeds[1];

std::string PublicKey(const std::string& seed) {
  return Ed25519KeysFromSeed(seed).publicKey;
}

const std::string kDigestOne = Sha256Hex("one");
const std::string kDigestEmpty = Sha256Hex("");
const std::string kDigestLast = Sha256Hex("last");

std::vector<ManifestFile> Files() {
  // The sizes sit at both ends of the range, 0 and 2^64 - 1, and the last name contains spaces,
  // which the splitting of the line must leave alone.
  return {{"QLSTEP1.EXE", 1234, kDigestOne},
          {"kovftp.exe", 0, kDigestEmpty},
          {"Read me first.txt", std::numeric_limits<std::uint64_t>::max(), kDigestLast}};
}

// The lines of a manifest, joined with CR LF after each.
std::string Join(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\r\n";
  return text;
}

// Signs the lines as they are, without ManifestText's checks, so malformed lines still get a
// signature line of the right form and the intended fault is the one left for ParseManifest to
// report.
std::string Signed(const std::vector<std::string>& lines) {
  const std::string body = Join(lines);
  return body + "signature " + Base64Encode(SignEd25519(kSeed, body)) + "\r\n";
}

TEST(Manifest, TheTextIsTheDocumentedLinesSignedOverEveryByteBeforeTheSignature) {
  const std::string text = ManifestText("2027-01-31T00:00:00Z", Files(), kSeed);
  const std::string body =
      "QLSTEP1-MANIFEST 1\r\n"
      "expires 2027-01-31T00:00:00Z\r\n"
      "sha256 " +
      kDigestOne +
      " 1234 QLSTEP1.EXE\r\n"
      "sha256 " +
      kDigestEmpty +
      " 0 kovftp.exe\r\n"
      "sha256 " +
      kDigestLast + " 18446744073709551615 Read me first.txt\r\n";
  ASSERT_EQ(text.substr(0, body.size()), body);
  const std::string signatureLine = text.substr(body.size());
  ASSERT_EQ(signatureLine.substr(0, 10), "signature ");
  // Base64 writes 64 bytes as 22 groups of 4 characters, 88 with the padding. With "signature "
  // before them and CR LF after, the line has 100 bytes and its CR LF starts at 98.
  ASSERT_EQ(signatureLine.size(), 10u + 88u + 2u) << signatureLine;
  ASSERT_EQ(signatureLine.substr(98), "\r\n");
  std::optional<std::string> signature = Base64Decode(signatureLine.substr(10, 88));
  ASSERT_TRUE(signature);
  // Verified against the body written out in this test, not against a parsed signedText, so it
  // shows which bytes are signed independently of the reader.
  EXPECT_TRUE(VerifyEd25519(PublicKey(kSeed), body, *signature));

  std::string error;
  std::optional<Manifest> m = ParseManifest(text, error);
  ASSERT_TRUE(m) << error;
  EXPECT_EQ(error, "");
  EXPECT_EQ(m->expires, "2027-01-31T00:00:00Z");
  // 20849 days after 1970-01-01, at 86400 seconds each.
  EXPECT_EQ(m->expiresAt, 1801353600);
  ASSERT_EQ(m->files.size(), 3u);
  const std::vector<ManifestFile> files = Files();
  for (std::size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(m->files[i].name, files[i].name);
    EXPECT_EQ(m->files[i].size, files[i].size);
    EXPECT_EQ(m->files[i].sha256, files[i].sha256);
  }
  EXPECT_EQ(m->signedText, body);
  EXPECT_EQ(m->signature, *signature);
}

TEST(Manifest, EveryDeviationIsRefusedWithAReason) {
  const std::string header = "QLSTEP1-MANIFEST 1";
  const std::string expires = "expires 2027-01-31T00:00:00Z";
  const std::string f1 = "sha256 " + kDigestOne + " 1234 QLSTEP1.EXE";
  const std::string f2 = "sha256 " + kDigestEmpty + " 0 kovftp.exe";
  auto file = [](const std::string& digest, const std::string& size, const std::string& name) {
    return "sha256 " + digest + " " + size + " " + name;
  };
  auto withExpiry = [&](const std::string& when) {
    return Signed({header, "expires " + when, f1, f2});
  };
  auto withFile = [&](const std::string& line) { return Signed({header, expires, f1, line}); };
  const std::string good = Signed({header, expires, f1, f2});
  const std::string body = Join({header, expires, f1, f2});
  const std::string signatureLine = good.substr(body.size());
  const std::string signature = signatureLine.substr(10, 88);
  // Keeps a correct body, so that the parser reaches the signature line and only what follows its
  // keyword can be at fault.
  auto withSignature = [&](const std::string& base64) {
    return body + "signature " + base64 + "\r\n";
  };
  std::string bareLf;
  for (char c : good) {
    if (c != '\r') bareLf.push_back(c);
  }
  std::string upper = kDigestOne;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  struct Case {
    const char* what;
    std::string text;
    std::string error;  // a part of the message
  };
  // Many rows keep everything else right so that one rule is tested alone. The 86 underscores with
  // "==" have the 88 characters of a real signature and fail by their alphabet. The name with a
  // NUL states its length, since a plain literal would end at the NUL. 18446744073709551616 is
  // 2^64, one more than a size can hold. The last row pads the good text to 61441 bytes, and the
  // size check answers before a line is read.
  const Case cases[] = {
      {"empty", "", "the manifest is empty"},
      {"bare LF everywhere", bareLf, "line 1 ends with a bare LF"},
      {"bare LF on one line", Join({header, expires}) + f1 + "\n" + f2 + "\r\n" + signatureLine,
       "line 3 ends with a bare LF"},
      {"a CR inside a line", withFile(file(kDigestEmpty, "0", "kov\rftp.exe")),
       "line 4 holds a CR that is not followed by LF"},
      {"the last line without its end", good.substr(0, good.size() - 2),
       "line 5 does not end with CR LF"},
      {"only a CR at the end", good.substr(0, good.size() - 1), "line 5 does not end with CR LF"},
      {"no header", Signed({expires, f1, f2}), "line 1 is \"expires 2027"},
      {"another version", Signed({"QLSTEP1-MANIFEST 2", expires, f1, f2}), "line 1 is"},
      {"header in lower case", Signed({"qlstep1-manifest 1", expires, f1, f2}), "line 1 is"},
      {"only the header", Join({header}), "ends after its first line"},
      {"no expires line", Signed({header, f1, f2}), "line 2 is \"sha256"},
      {"two expires lines", Signed({header, expires, expires, f1, f2}),
       "line 3 is a second expires line"},
      {"an expires line among the files", Signed({header, expires, f1, expires, f2}),
       "line 4 is a second expires line"},
      {"month 13", withExpiry("2027-13-01T00:00:00Z"), "line 2: the expiry \"2027-13-01"},
      {"month 0", withExpiry("2027-00-10T00:00:00Z"), "line 2: the expiry"},
      {"day 0", withExpiry("2027-01-00T00:00:00Z"), "line 2: the expiry"},
      {"31 April", withExpiry("2027-04-31T00:00:00Z"), "line 2: the expiry"},
      {"29 February of a common year", withExpiry("2027-02-29T00:00:00Z"), "line 2: the expiry"},
      {"29 February 1900", withExpiry("1900-02-29T00:00:00Z"), "line 2: the expiry"},
      {"hour 24", withExpiry("2027-01-31T24:00:00Z"), "line 2: the expiry"},
      {"minute 60", withExpiry("2027-01-31T00:60:00Z"), "line 2: the expiry"},
      {"leap second", withExpiry("2016-12-31T23:59:60Z"), "line 2: the expiry"},
      {"no Z", withExpiry("2027-01-31T00:00:00"), "line 2: the expiry"},
      {"an offset", withExpiry("2027-01-31T00:00:00+00:00"), "line 2: the expiry"},
      {"lower-case t", withExpiry("2027-01-31t00:00:00Z"), "line 2: the expiry"},
      {"one-digit month", withExpiry("2027-1-31T00:00:00Z"), "line 2: the expiry"},
      {"a sign in the date", withExpiry("2027-+1-31T00:00:00Z"), "line 2: the expiry"},
      {"a date only", withExpiry("2027-01-31"), "line 2: the expiry"},
      {"a blank after the time", withExpiry("2027-01-31T00:00:00Z "), "line 2: the expiry"},
      {"not hex", withFile(file("g" + kDigestEmpty.substr(1), "0", "A")), "line 4 has the digest"},
      {"upper-case hex", withFile(file(upper, "0", "A")), "64 lower-case hexadecimal digits"},
      {"63 digits", withFile(file(kDigestEmpty.substr(1), "0", "A")), "line 4 has the digest"},
      {"65 digits", withFile(file(kDigestEmpty + "0", "0", "A")), "line 4 has the digest"},
      {"size with +", withFile(file(kDigestEmpty, "+12", "A")), "line 4 has the size \"+12\""},
      {"size with -", withFile(file(kDigestEmpty, "-12", "A")), "line 4 has the size"},
      {"size with a leading zero", withFile(file(kDigestEmpty, "012", "A")), "has the size"},
      {"size with junk after it", withFile(file(kDigestEmpty, "12k", "A")), "has the size"},
      {"size in hex", withFile(file(kDigestEmpty, "0x12", "A")), "has the size"},
      {"two blanks before the size", withFile(file(kDigestEmpty, " 12", "A")), "has the size"},
      {"size beyond 64 bits", withFile(file(kDigestEmpty, "18446744073709551616", "A")),
       "has the size"},
      {"no size", withFile("sha256 " + kDigestEmpty + " A"), "not \"sha256 DIGEST SIZE NAME\""},
      {"no name", withFile(file(kDigestEmpty, "0", "")), "which is empty"},
      {"sha256 in capitals", withFile("SHA256 " + kDigestEmpty + " 0 A"),
       "neither a sha256 line nor the signature line"},
      {"names differing only in case", withFile(file(kDigestEmpty, "0", "qlstep1.exe")),
       "line 4 lists the file \"qlstep1.exe\" again (line 3 has it"},
      {"the same name twice", withFile(f1), "line 4 lists the file \"QLSTEP1.EXE\" again"},
      {"a name with a slash", withFile(file(kDigestEmpty, "0", "sub/A.EXE")), "path separator"},
      {"a name with a backslash", withFile(file(kDigestEmpty, "0", "..\\A.EXE")), "path separator"},
      {"a name with a tab", withFile(file(kDigestEmpty, "0", "A\tB")), "control character"},
      {"a name with a NUL", withFile(file(kDigestEmpty, "0", std::string("A\0B", 3))),
       "control character"},
      {"a name with a stream", withFile(file(kDigestEmpty, "0", "A.EXE:x")), "holds :"},
      {"a comment", Signed({header, expires, "# files", f1, f2}),
       "line 3 is \"# files\", neither a sha256 line nor the signature line"},
      {"an empty line", Signed({header, expires, f1, "", f2}), "line 4 is \"\""},
      {"no files", Signed({header, expires}), "lists no files"},
      {"no signature line", body, "the manifest ends without a signature line"},
      {"the signature not last", Join({header, expires, f1}) + signatureLine + f2 + "\r\n",
       "text after the signature line (line 4)"},
      {"a line after the signature", good + f2 + "\r\n", "text after the signature line"},
      {"an empty line after the signature", good + "\r\n", "text after the signature line"},
      {"a byte after the signature", good + "x", "text after the signature line"},
      {"two signatures", good + signatureLine, "text after the signature line"},
      {"signature not Base64", withSignature("!" + signature.substr(1)), "not valid Base64"},
      {"signature in the URL alphabet", withSignature(std::string(86, '_') + "=="),
       "not valid Base64"},
      {"signature without padding", withSignature(signature.substr(0, 86)), "not valid Base64"},
      {"signature with a blank after it", withSignature(signature + " "), "not valid Base64"},
      {"signature of 63 bytes", withSignature(Base64Encode(std::string(63, 'x'))),
       "a signature of 63 bytes"},
      {"signature of 65 bytes", withSignature(Base64Encode(std::string(65, 'x'))),
       "a signature of 65 bytes"},
      {"an empty signature", withSignature(""), "a signature of 0 bytes"},
      {"too long", good + std::string(kManifestMaxSize + 1 - good.size(), 'x'),
       "the manifest has 61441 bytes, more than the 61440"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string error;
    std::optional<Manifest> m = ParseManifest(c.text, error);
    EXPECT_FALSE(m);
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
  // Starts with an old message to show that success clears it. The text the rows are derived from
  // must itself be accepted, or their refusals would prove nothing about the changes made to it.
  std::string error = "left over";
  EXPECT_TRUE(ParseManifest(good, error)) << error;
  EXPECT_EQ(error, "");
}

TEST(Manifest, WhatTheFormAllowsAtItsEdgesIsRead) {
  const std::string header = "QLSTEP1-MANIFEST 1";
  const std::string expires = "expires 2028-02-29T23:59:59Z";  // a leap day
  const std::string f1 = "sha256 " + kDigestOne + " 1234 QLSTEP1.EXE";
  // One file with a name as long as the size limit allows.
  const std::string shortText = Signed({header, expires, f1, "sha256 " + kDigestEmpty + " 0 "});
  // The signature line has 100 bytes whatever it signs, so the length with an empty name tells
  // exactly how much room is left: 61440 - 316 = 61124 characters.
  const std::string name(kManifestMaxSize - shortText.size(), 'N');
  const std::string longest =
      Signed({header, expires, f1, "sha256 " + kDigestEmpty + " 0 " + name});
  ASSERT_EQ(longest.size(), kManifestMaxSize);
  std::string error;
  std::optional<Manifest> m = ParseManifest(longest, error);
  ASSERT_TRUE(m) << error;
  // 2028-02-29 is day 21243, so this is 21243 * 86400 + 86399, the last second of the leap day.
  EXPECT_EQ(m->expiresAt, 1835481599);
  EXPECT_EQ(m->files.back().name, name);
  EXPECT_TRUE(ManifestSignedBy(*m, {PublicKey(kSeed)}));
}

TEST(Manifest, SignedByAnyOneOfTheKeysAndOnlyOverTheSignedBytes) {
  const std::string text = ManifestText("2027-01-31T00:00:00Z", Files(), kSeed);
  std::string error;
  std::optional<Manifest> m = ParseManifest(text, error);
  ASSERT_TRUE(m) << error;
  const std::string key0 = PublicKey(kSeeds[0]);
  const std::string key1 = PublicKey(kSeeds[1]);
  const std::string key2 = PublicKey(kSeeds[2]);
  struct Case {
    const char* what;
    std::vector<std::string> keys;
    bool signedBy;
  };
  // A key of 31 bytes must count as no match without ending the search: the row that puts a cut
  // key first still finds the right one after it.
  const Case cases[] = {
      {"the signer's key", {key1}, true},
      {"another key", {key0}, false},
      {"the second key of three", {key0, key1, key2}, true},
      {"two other keys", {key0, key2}, false},
      {"no keys", {}, false},
      {"a key of the wrong size before the right one", {key1.substr(1), key1}, true},
      {"the signer's key cut short", {key1.substr(0, 31)}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ManifestSignedBy(*m, c.keys), c.signedBy);
  }

  // Changes after signing that leave a well-formed manifest.
  auto changed = [&](const std::string& from, const std::string& to) {
    std::string t = text;
    const std::size_t at = t.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) t.replace(at, from.size(), to);
    return t;
  };
  // Signs the very same lines with a fresh key that is not among the three tried below, so the
  // signature is genuine but a stranger's. Only its signature line is kept, to be put under the
  // original body.
  std::string otherSignature =
      ManifestText("2027-01-31T00:00:00Z", Files(), GenerateEd25519Keys().seed);
  otherSignature = otherSignature.substr(otherSignature.find("signature "));
  // The spaces around 1234 keep the pattern from matching digits inside a digest. The new expiry
  // is a real date and the list of files does not become empty, so the altered texts can still be
  // read.
  const std::pair<const char*, std::string> altered[] = {
      {"a size", changed(" 1234 ", " 1235 ")},
      {"a digest", changed(kDigestOne, Sha256Hex("two"))},
      {"a name's letter case", changed("QLSTEP1.EXE", "qlstep1.exe")},
      {"the expiry", changed("2027-01-31", "2037-01-31")},
      {"a file left out", changed("sha256 " + kDigestEmpty + " 0 kovftp.exe\r\n", "")},
      {"another key's signature", text.substr(0, text.find("signature ")) + otherSignature},
  };
  for (const auto& [what, t] : altered) {
    SCOPED_TRACE(what);
    std::optional<Manifest> a = ParseManifest(t, error);
    // The parser has to accept the altered text; if it refused, the signature check below would
    // not be exercised at all.
    ASSERT_TRUE(a) << error;
    EXPECT_FALSE(ManifestSignedBy(*a, {key0, key1, key2}));
  }
}

TEST(Manifest, ManifestTextRefusesWhatWouldNotReadBack) {
  // Changes the middle file only, so the untouched "QLSTEP1.EXE" before it is there to collide
  // with "QLStep1.exe".
  auto with = [](std::string name, std::string digest) {
    std::vector<ManifestFile> files = Files();
    files[1].name = std::move(name);
    files[1].sha256 = std::move(digest);
    return files;
  };
  std::string upper = kDigestEmpty;
  // A capital E is outside the accepted a to f whichever character it replaces, so one letter is
  // enough.
  upper[0] = 'E';
  struct Case {
    const char* what;
    std::string expires;
    std::vector<ManifestFile> files;
    std::string seed;
  };
  // The name with a line break is built to read back as two correct sha256 lines, for A and for B,
  // so only the check made before the text is put together can refuse it. The row for too many
  // files reaches the limit with a single name of kManifestMaxSize bytes, which leaves no room for
  // the rest of the manifest.
  const Case cases[] = {
      {"a bad expiry", "2027-02-30T00:00:00Z", Files(), kSeed},
      {"a name with a line break", "2027-01-31T00:00:00Z",
       with("A\r\nsha256 " + kDigestEmpty + " 0 B", kDigestEmpty), kSeed},
      {"a name with a slash", "2027-01-31T00:00:00Z", with("a/b", kDigestEmpty), kSeed},
      {"an upper-case digest", "2027-01-31T00:00:00Z", with("B", upper), kSeed},
      {"two names of one file", "2027-01-31T00:00:00Z", with("QLStep1.exe", kDigestEmpty), kSeed},
      {"no files", "2027-01-31T00:00:00Z", {}, kSeed},
      {"too many files", "2027-01-31T00:00:00Z",
       std::vector<ManifestFile>(1, {std::string(kManifestMaxSize, 'N'), 1, kDigestEmpty}), kSeed},
      {"a short seed", "2027-01-31T00:00:00Z", Files(), kSeed.substr(1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_THROW((void)ManifestText(c.expires, c.files, c.seed), std::invalid_argument);
  }
}

TEST(UtcTime, KnownMomentsBothWays) {
  // The rows sit where the arithmetic turns: either side of the epoch, a leap day in a year
  // divisible by 400, the first value beyond a signed 32-bit integer, and both ends of the
  // four-digit years. For 2000-02-29T12:34:56Z the sum is 11016 * 86400 + 45296 = 951827696.
  const std::pair<const char*, std::int64_t> cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"1969-12-31T23:59:59Z", -1},
      {"2000-02-29T12:34:56Z", 951827696},
      {"2027-01-31T00:00:00Z", 1801353600},
      {"2038-01-19T03:14:08Z", 2147483648},
      {"0000-01-01T00:00:00Z", -62167219200},
      {"9999-12-31T23:59:59Z", 253402300799},
  };
  for (const auto& [text, seconds] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(UtcTimestamp(seconds), text);
    EXPECT_EQ(ParseUtcTimestamp(text), seconds);
  }
  EXPECT_THROW((void)UtcTimestamp(-62167219201), std::out_of_range);
  EXPECT_THROW((void)UtcTimestamp(253402300800), std::out_of_range);
}

TEST(UtcTime, EveryDayOfTwoCenturiesReadsBackAsWritten) {
  std::int64_t previous = std::numeric_limits<std::int64_t>::min();
  // 1900-01-01 to 2100-12-31, at a time of day that moves through the day.
  for (std::int64_t day = -25567; day <= 47846; ++day) {
    // The remainder takes the sign of day, so before 1970 it runs from -86399 to 0, and adding
    // 86399 brings it back to 0 to 86399. Day 1 gets 02:11:59; day -1 gets -7919 + 86399 = 78480,
    // which is 21:48:00.
    const std::int64_t seconds = day * 86400 + (day * 7919) % 86400 + (day < 0 ? 86399 : 0);
    const std::string text = UtcTimestamp(seconds);
    ASSERT_EQ(ParseUtcTimestamp(text), seconds) << text;
    ASSERT_GT(seconds, previous);
    previous = seconds;
  }
  // A round trip alone would miss an error that both conversions share; fixed texts at the two
  // ends tie them to the calendar. The range takes in 1900 and 2100, which are not leap years, and
  // 2000, which is one.
  EXPECT_EQ(UtcTimestamp(std::int64_t{-25567} * 86400), "1900-01-01T00:00:00Z");
  EXPECT_EQ(UtcTimestamp(std::int64_t{47846} * 86400), "2100-12-31T00:00:00Z");
}

TEST(ManifestFileName, PlainNamesOfOneFileOnly) {
  // The last name strings together punctuation that is allowed, to show that the refusal does not
  // spread beyond the characters it is meant for.
  for (const char* name : {"QLSTEP1.EXE", "kovftp.ini", "A", "Read me.txt", "a.b.c", "x~y-z_1+2",
                           "#1 (copy) [2] {3} ;=,'!@$%^&`"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ManifestFileNameProblem(name), "");
  }
  // The accented letter appears as two bytes of UTF-8 and as the single byte of an older code
  // page; both hold a byte above 0x7f. The names "." and ".." need no rule of their own, as the
  // one about a final dot covers them.
  const std::pair<std::string, std::string> refused[] = {
      {"", "is empty"},
      {"a/b", "holds a path separator"},
      {"a\\b", "holds a path separator"},
      {"a\nb", "holds a control character"},
      {"a\x7f", "holds a control character"},
      {"caf\xc3\xa9", "holds a character outside printable ASCII"},
      {"caf\xe9", "holds a character outside printable ASCII"},
      {"C:A.EXE", "holds :"},
      {"a*", "holds *"},
      {"a?", "holds ?"},
      {"\"a\"", "holds \""},
      {"<a>", "holds <"},
      {"a|b", "holds |"},
      {" A.EXE", "starts with a space"},
      {"A.EXE ", "ends with a space or a dot"},
      {"A.EXE.", "ends with a space or a dot"},
      {".", "ends with a space or a dot"},
      {"..", "ends with a space or a dot"},
  };
  for (const auto& [name, problem] : refused) {
    SCOPED_TRACE(name);
    // rfind with position 0 can match only at the start, so the problem must begin with the
    // expected phrase while the rest of it may vary.
    EXPECT_EQ(ManifestFileNameProblem(name).rfind(problem, 0), 0u) << ManifestFileNameProblem(name);
  }
}

}  // namespace
}  // namespace ql
