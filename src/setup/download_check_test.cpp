// The check of the downloads against a signed manifest, on texts made here.
#include "setup/download_check.h"

#include <functional>

#include <gtest/gtest.h>

#include "formats/manifest.h"
#include "formats/signing.h"

namespace ql {
namespace {

// An Ed25519 seed is 32 bytes, and a fixed one gives the same key pair on every run. In the case
// table kSeed's public key is among the accepted keys and kOtherSeed's is not;
// AKeyOutsideTheSettingsVerifiesNothing turns this round and accepts only kOtherSeed's.
const std::string kSeed(32, '\x11');
const std::string kOtherSeed(32, '\x22');
// 2026-12-12T00:00:00Z
constexpr std::int64_t kNow = 1797033600;

// One update in which everything agrees: the names expected, the digests that arrived and the
// entries to be listed. Each case spoils one part of its own copy, so a reported problem can come
// only from that change.
struct Files {
  std::vector<std::string> names = {"A.EXE", "B.CFG", "C.EXE"};
  std::map<std::string, Digest> arrived;
  std::vector<ManifestFile> listed;

  Files() {
    for (const std::string& name : names) {
      // Each name has five characters, so each content is 9 + 5 = 14 bytes long. The cases below
      // rely on that 14.
      const std::string bytes = "bytes of " + name;
      arrived[name] = {bytes.size(), Sha256Hex(bytes)};
      listed.push_back({name, bytes.size(), Sha256Hex(bytes)});
    }
  }
};

// Runs DownloadProblems on one altered update per case and compares the complete list of messages,
// so an extra problem fails a case just as a missing one does.
TEST(DownloadProblems, NamesEachFault) {
  struct Case {
    const char* what;
    std::function<std::string(Files&)> manifest;  // may change the files too
    std::vector<std::string> problems;
    bool malformed = false;  // one problem: the text is not a manifest
  };
  const std::string m = kManifestName;
  // Fifty days after kNow, so expiry plays no part unless a case sets its own date. The two expiry
  // cases use the second before kNow and kNow itself: a manifest is valid only while the clock is
  // still before its expiry.
  const std::string good = "2027-01-31T00:00:00Z";
  const std::vector<Case> cases = {
      {"all as listed", [&](Files& f) { return ManifestText(good, f.listed, kSeed); }, {}},
      {"names listed in another letter case",
       [&](Files& f) {
         // Only the manifest's spelling changes, and it is signed afterwards, so the signature
         // holds and the names must match whatever their letter case.
         f.listed[0].name = "a.exe";
         f.listed[1].name = "b.cfg";
         f.listed[2].name = "c.EXE";
         return ManifestText(good, f.listed, kSeed);
       },
       {}},
      {"one file's bytes differ",
       [&](Files& f) {
         // The recorded size stays 14, which leaves the hash as the only difference.
         f.arrived["B.CFG"].sha256 = Sha256Hex("other bytes");
         return ManifestText(good, f.listed, kSeed);
       },
       {"B.CFG differs from the manifest in its SHA-256 hash"}},
      {"one file cut short",
       [&](Files& f) {
         // Size and hash are both wrong here, as in a real short transfer, yet one message is
         // expected: a size that differs is reported without the hash.
         f.arrived["C.EXE"].size -= 1;
         f.arrived["C.EXE"].sha256 = Sha256Hex("bytes of C.EX");
         return ManifestText(good, f.listed, kSeed);
       },
       {"C.EXE differs from the manifest in its size: 13 bytes arrived, the manifest says 14"}},
      {"signed by another key",
       [&](Files& f) { return ManifestText(good, f.listed, kOtherSeed); },
       {m + " has a bad signature, or one made by a key not in the settings"}},
      {"changed after signing",
       [&](Files& f) {
         std::string text = ManifestText(good, f.listed, kSeed);
         // Turns the signed size 14 into 15. If ManifestText laid its lines out differently, find
         // would give npos and replace would throw, so the case cannot pass with an unchanged
         // text. Only the signature is reported, not the size that no longer fits.
         const std::size_t at = text.find(" 14 C.EXE");
         text.replace(at, 3, " 15");
         return text;
       },
       {m + " has a bad signature, or one made by a key not in the settings"}},
      {"expired",
       [&](Files& f) { return ManifestText("2026-12-11T23:59:59Z", f.listed, kSeed); },
       {m + " expired at 2026-12-11T23:59:59Z"}},
      {"expiring this very second",
       [&](Files& f) { return ManifestText("2026-12-12T00:00:00Z", f.listed, kSeed); },
       {m + " expired at 2026-12-12T00:00:00Z"}},
      {"a file left out",
       [&](Files& f) {
         // C.EXE is still expected and has arrived; only its manifest entry is gone.
         f.listed.pop_back();
         return ManifestText(good, f.listed, kSeed);
       },
       {m + " does not name C.EXE"}},
      {"a file beyond the update's own, which is none of its business",
       [&](Files& f) {
         f.listed.push_back({"D.DLL", 1, Sha256Hex("d")});
         return ManifestText(good, f.listed, kSeed);
       },
       {}},
      {"a file that arrived without a digest",
       [&](Files& f) {
         // The manifest still lists A.EXE, so a listed file that the transfer did not report is a
         // problem and not skipped.
         f.arrived.erase("A.EXE");
         return ManifestText(good, f.listed, kSeed);
       },
       {"A.EXE has no digest from the transfer"}},
      {"not a manifest at all",
       [&](Files&) { return std::string("<html>Not found</html>"); },
       {},
       true},
      {"empty", [&](Files&) { return std::string(); }, {}, true},
  };
  // The second of the settings' keys is the one that signs.
  const std::vector<std::string> keys = {Ed25519KeysFromSeed(std::string(32, '\x33')).publicKey,
                                         Ed25519KeysFromSeed(kSeed).publicKey};
  for (const Case& c : cases) {
    Files files;
    // This must come before the call below, because the case may change the digests in files as
    // well as the manifest text.
    const std::string text = c.manifest(files);
    const std::vector<std::string> problems =
        DownloadProblems(text, keys, kNow, files.names, files.arrived);
    if (c.malformed) {
      // An ASSERT, since problems[0] is read next. Only the start of the message is compared; the
      // parser's own reason follows it.
      ASSERT_EQ(problems.size(), 1u) << c.what;
      EXPECT_EQ(problems[0].rfind(m + " is not a manifest: ", 0), 0u) << problems[0];
      continue;
    }
    EXPECT_EQ(problems, c.problems) << c.what;
  }
}

TEST(DownloadProblems, AKeyOutsideTheSettingsVerifiesNothing) {
  Files files;
  const std::string text = ManifestText("2027-01-31T00:00:00Z", files.listed, kSeed);
  EXPECT_EQ(DownloadProblems(text, {Ed25519KeysFromSeed(kOtherSeed).publicKey}, kNow, files.names,
                             files.arrived)
                .size(),
            1u);
  // With no keys at all the manifest is refused too; an empty list does not switch the signature
  // check off.
  EXPECT_EQ(DownloadProblems(text, {}, kNow, files.names, files.arrived).size(), 1u);
}

TEST(ParseTransferReport, ReadsTheLinesAndRefusesAnythingElse) {
  const std::string digest(64, 'a');
  std::string error;
  // The paths hold spaces, so a path has to run to the end of its line, or to the next tab in a
  // failed line. A size of 0 is valid.
  auto report =
      ParseTransferReport("sha256 " + digest + " 12 C:\\dl dir\\A.EXE\r\nsha256 " + digest +
                              " 0 /tmp/B\r\n" + "failed\t/tmp/dl dir/C\t530 Login denied\r\n" +
                              "stopped\tno [KOV] section\r\nstopped\tlater\r\n",
                          error);
  ASSERT_TRUE(report) << error;
  EXPECT_EQ(report->arrived.size(), 2u);
  EXPECT_EQ(report->arrived.at("C:\\dl dir\\A.EXE").size, 12u);
  EXPECT_EQ(report->arrived.at("/tmp/B").sha256, digest);
  EXPECT_EQ(report->failed,
            (std::map<std::string, std::string>{{"/tmp/dl dir/C", "530 Login denied"}}));
  EXPECT_EQ(report->stopped, "no [KOV] section");  // the first reason is the one
  // A report without lines is still a report, not an error.
  EXPECT_TRUE(ParseTransferReport("", error));

  // Each text breaks one rule, and one broken line refuses the whole report. The last two are
  // wrapped in std::string because the elements of the braced list must share one type.
  for (const std::string& bad : {
           "sha256 " + digest + " 12 /a\n",                                  // bare LF
           "sha256 " + digest + " 12 /a",                                    // no line end
           "sha1 " + digest + " 12 /a\r\n",                                  // another hash
           "sha256 " + std::string(63, 'a') + " 12 /a\r\n",                  // short digest
           "sha256 " + std::string(64, 'A') + " 12 /a\r\n",                  // upper case
           "sha256 " + digest + " -1 /a\r\n",                                // signed size
           "sha256 " + digest + " 12\r\n",                                   // no file
           "sha256 " + digest + " 12 /a\r\nsha256 " + digest + " 1 /a\r\n",  // twice
           std::string("failed\t/a\r\n"),                                    // no reason
           std::string("failed\t\twhy\r\n"),                                 // no file
       }) {
    // Cleared so that the message of the previous text cannot satisfy the check below.
    error.clear();
    EXPECT_FALSE(ParseTransferReport(bad, error)) << bad;
    EXPECT_FALSE(error.empty());
  }
}

TEST(DecodeManifestKeys, NamesTheKeyThatIsNotOne) {
  const std::string key = Base64Encode(Ed25519KeysFromSeed(kSeed).publicKey);
  std::string error;
  auto keys = DecodeManifestKeys({{"ManifestKey", key}}, error);
  ASSERT_TRUE(keys);
  EXPECT_EQ(*keys, std::vector<std::string>{Ed25519KeysFromSeed(kSeed).publicKey});
  // In order: 40 characters that decode to 29 bytes, characters outside the alphabet, valid Base64
  // of 31 bytes, and data after the padding.
  for (const std::string& bad : {key.substr(4), std::string("not base64!"),
                                 Base64Encode(std::string(31, 'k')), key + "AAAA"}) {
    // The first key is good, yet no keys are returned, and the error must name the second setting.
    EXPECT_FALSE(DecodeManifestKeys({{"ManifestKey", key}, {"ManifestKey2", bad}}, error));
    EXPECT_EQ(error, "ManifestKey2 is not the Base64 of a 32-byte Ed25519 public key") << bad;
  }
}

}  // namespace
}  // namespace ql
