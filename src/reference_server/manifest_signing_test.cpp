// The operator's key and manifest commands through the real qlupdate-server program, and
// the manifest checked against a second Ed25519 implementation (tools/manifest_tool.py on
// Python's cryptography package) in both directions.

#include "reference_server/manifest_signing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>

#include "formats/manifest.h"
#include "formats/signing.h"
#include "testing/child_process.h"
#include "testing/sandbox.h"
#include "testing/server_process.h"

#include <sys/stat.h>
#include <unistd.h>

namespace ql::reference_server {
namespace {

using ::ql::testing::Sandbox;
using testing::ExpectOneLineError;
using testing::Lines;
using testing::RunProgram;
using testing::RunResult;

// Bytes that look like a file's, different for each seed.
std::string SomeBytes(std::size_t size, std::uint32_t seed) {
  std::string out(size, '\0');
  for (char& c : out) {
    seed = seed * 1664525u + 1013904223u;
    c = static_cast<char>(seed >> 24);
  }
  return out;
}

unsigned ModeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The process's umask for the life of the object; children inherit it.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

// The files an update folder holds in these tests, by name.
// The update's seven files, one of them named in small letters (the wizard's file system
// takes either).
const std::vector<std::pair<std::string, std::string>> kUpdateFiles = {
    {"QLW20.EXE", SomeBytes((5 << 19) + 7, 1)},  // more than one read of 1 MiB
    {"KOVFTP.EXE", ""},
    {"QLUPDATE32.CFG", "Install with qlstep1.\r\n"},
    {"QLCOPY32.EXE", SomeBytes(4099, 2)},
    {"QLADMIN32.EXE", "admin"},
    {"QLUPDATE32.EXE", "update"},
    {"kovmail32.exe", "mail"},
};

class ManifestCommandsTest : public ::testing::Test {
 protected:
  RunResult Run(const std::vector<std::string>& args) { return RunProgram(args, box_.root()); }

  // A new key from keygen; its public half as printed.
  std::string MakeKey(const std::string& path) {
    RunResult r = Run({"keygen", "--out", path});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::string out = r.out;
    if (!out.empty() && out.back() == '\n') out.pop_back();
    std::optional<std::string> key = Base64Decode(out);
    EXPECT_TRUE(key && key->size() == 32) << r.out;
    return key.value_or("");
  }

  // A folder holding kUpdateFiles; its path.
  std::string UpdateFolder(const std::string& relative) {
    for (const auto& [name, bytes] : kUpdateFiles) box_.Write(relative + "/" + name, bytes);
    return box_.Path(relative);
  }

  // Checks a manifest against the folder's files and the key; the manifest.
  std::optional<Manifest> CheckManifest(const std::string& folder, const std::string& key) {
    std::string error;
    std::optional<Manifest> m = ParseManifest(box_.Read(folder + "/" + kManifestName), error);
    EXPECT_TRUE(m) << error;
    if (!m) return m;
    EXPECT_TRUE(ManifestSignedBy(*m, {key}));
    EXPECT_FALSE(ManifestSignedBy(*m, {GenerateEd25519Keys().publicKey}));
    std::vector<std::string> names;
    for (const auto& file : kUpdateFiles) names.push_back(file.first);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(m->files.size(), names.size());
    for (std::size_t i = 0; i < std::min(names.size(), m->files.size()); ++i) {
      SCOPED_TRACE(names[i]);
      const std::string bytes = box_.Read(folder + "/" + names[i]);
      EXPECT_EQ(m->files[i].name, names[i]);
      EXPECT_EQ(m->files[i].size, bytes.size());
      EXPECT_EQ(m->files[i].sha256, Sha256Hex(bytes));
    }
    return m;
  }

  testing::RunResult Python(const std::vector<std::string>& args) {
    std::vector<std::string> argv{QL_PYTHON3, QL_MANIFEST_TOOL};
    argv.insert(argv.end(), args.begin(), args.end());
    ::ql::testing::ChildResult done = ::ql::testing::Run(argv, {}, box_.root());
    return {done.exitCode, done.out, done.err};
  }

  Sandbox box_;
};

TEST_F(ManifestCommandsTest, KeygenWritesAnOwnerOnlyKeyAndNeverReplacesOne) {
  // With no umask at all, the file is still its owner's only: it never depends on one.
  ScopedUmask noMask(0);
  box_.MakeDir("keys");
  const std::string path = box_.Path("keys/signing.key");
  RunResult r = Run({"keygen", "--out", path});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  ASSERT_EQ(Lines(r.out).size(), 1u) << r.out;
  ASSERT_EQ(r.out.back(), '\n');
  const std::string printed = r.out.substr(0, r.out.size() - 1);
  std::optional<std::string> publicKey = Base64Decode(printed);
  ASSERT_TRUE(publicKey && publicKey->size() == 32) << printed;
  EXPECT_NE(r.err.find("ManifestKey"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("[Service]"), std::string::npos) << r.err;

  EXPECT_EQ(ModeOf(path), 0600u);
  const std::string text = box_.Read("keys/signing.key");
  const std::string seed = ReadKeyFile(path);
  EXPECT_EQ(text, "QLSTEP1-ED25519-SEED " + Base64Encode(seed) + "\n");
  EXPECT_EQ(Ed25519KeysFromSeed(seed).publicKey, *publicKey);

  // Neither the file nor a link in its place is ever written over.
  ASSERT_EQ(::symlink(path.c_str(), box_.Path("keys/link.key").c_str()), 0);
  ASSERT_EQ(
      ::symlink(box_.Path("keys/nowhere.key").c_str(), box_.Path("keys/dangling.key").c_str()), 0);
  for (const char* name : {"signing.key", "link.key", "dangling.key"}) {
    SCOPED_TRACE(name);
    RunResult again = Run({"keygen", "--out", box_.Path(std::string("keys/") + name)});
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_NE(again.err.find("exists already; keygen never replaces a key file"), std::string::npos)
        << again.err;
    EXPECT_EQ(again.out, "");
  }
  EXPECT_EQ(box_.Read("keys/signing.key"), text);
  EXPECT_FALSE(box_.Exists("keys/nowhere.key"));

  // Another run makes another key.
  EXPECT_NE(MakeKey(box_.Path("keys/second.key")), *publicKey);
}

TEST_F(ManifestCommandsTest, SignManifestListsEveryRegularFileSignedWithTheKey) {
  const std::string key = MakeKey(box_.Path("signing.key"));
  const std::string folder = UpdateFolder("update");
  box_.MakeDir("update/sub");
  ASSERT_EQ(::symlink(box_.Path("update/QLW20.EXE").c_str(), box_.Path("update/link.exe").c_str()),
            0);
  box_.Write("update/QLSTEP1.MANIFEST", "an older manifest");
  box_.Write("update/qlstep1.manifest.a1B2c3", "left by a killed run");

  const std::int64_t before = Now();
  RunResult r = Run({"sign-manifest", "--key", box_.Path("signing.key"), "--dir", folder + "/",
                     "--expires-days", "7"});
  const std::int64_t after = Now() + 1;
  ASSERT_EQ(r.exitCode, 0) << r.err;

  std::optional<Manifest> m = CheckManifest("update", key);
  ASSERT_TRUE(m);
  EXPECT_GE(m->expiresAt, before + 7 * 86400);
  EXPECT_LE(m->expiresAt, after + 7 * 86400);

  // What it signed, one line a file in the manifest's order, then where it went.
  std::vector<std::string> expected;
  for (const ManifestFile& file : m->files) {
    expected.push_back(file.name + "\t" + std::to_string(file.size) + "\t" + file.sha256);
  }
  expected.push_back("signed 7 files into " + folder + "/QLSTEP1.MANIFEST, valid until " +
                     m->expires);
  EXPECT_EQ(Lines(r.out), expected);
  EXPECT_EQ(Lines(r.err),
            (std::vector<std::string>{"qlupdate-server: left out \"link.exe\" (a symbolic link)",
                                      "qlupdate-server: left out \"sub\" (a folder)"}));

  // The manifest is for anyone to read, and nothing but it is left behind.
  EXPECT_EQ(ModeOf(box_.Path("update/QLSTEP1.MANIFEST")), 0644u);
  EXPECT_EQ(
      box_.List("update"),
      (std::vector<std::string>{"KOVFTP.EXE", "QLADMIN32.EXE", "QLCOPY32.EXE", "QLSTEP1.MANIFEST",
                                "QLUPDATE32.CFG", "QLUPDATE32.EXE", "QLW20.EXE", "kovmail32.exe",
                                "link.exe", "qlstep1.manifest.a1B2c3", "sub"}));

  // The default validity is 30 days.
  const std::int64_t again = Now();
  r = Run({"sign-manifest", "--key", box_.Path("signing.key"), "--dir", folder});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  m = CheckManifest("update", key);
  ASSERT_TRUE(m);
  EXPECT_GE(m->expiresAt, again + 30 * 86400);
  EXPECT_LE(m->expiresAt, Now() + 1 + 30 * 86400);
}

TEST_F(ManifestCommandsTest, NamedFilesAreSignedAloneAndMissingUpdateFilesAreWarnedOf) {
  const std::string key = MakeKey(box_.Path("signing.key"));
  box_.Write("mixed/QLW20.EXE", "new program");
  box_.Write("mixed/notes.txt", "not to be served");
  RunResult r = Run({"sign-manifest", "--key", box_.Path("signing.key"), "--dir",
                     box_.Path("mixed"), "QLW20.EXE", "QLW20.EXE"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::string error;
  std::optional<Manifest> m = ParseManifest(box_.Read("mixed/QLSTEP1.MANIFEST"), error);
  ASSERT_TRUE(m) << error;
  ASSERT_EQ(m->files.size(), 1u);
  EXPECT_EQ(m->files[0].name, "QLW20.EXE");
  // Each of the update's files the manifest leaves out is named: the wizard would refuse it.
  std::vector<std::string> warned;
  for (const std::string& line : Lines(r.err)) {
    if (line.find("warning: the manifest does not list ") != std::string::npos) {
      warned.push_back(
          line.substr(line.find("list ") + 5, line.find(',') - line.find("list ") - 5));
    }
  }
  EXPECT_EQ(warned, (std::vector<std::string>{"QLADMIN32.EXE", "QLUPDATE32.EXE", "QLUPDATE32.CFG",
                                              "QLCOPY32.EXE", "KOVMAIL32.EXE", "KOVFTP.EXE"}))
      << r.err;
}

TEST_F(ManifestCommandsTest, VerifyManifestChecksAFolderAsTheWizardChecksItsDownloads) {
  const std::string key = Base64Encode(MakeKey(box_.Path("signing.key")));
  const std::string other = Base64Encode(GenerateEd25519Keys().publicKey);
  const std::string folder = UpdateFolder("update");
  ASSERT_EQ(Run({"sign-manifest", "--key", box_.Path("signing.key"), "--dir", folder}).exitCode, 0);
  RunResult ok = Run({"verify-manifest", "--dir", folder, "--key-public", other + "," + key});
  EXPECT_EQ(ok.exitCode, 0) << ok.err;
  EXPECT_EQ(ok.out, folder + "/QLSTEP1.MANIFEST verifies: the update's 7 files are as it says\n");

  struct Case {
    const char* what;
    std::function<void()> change;
    std::string key;
    std::vector<std::string> problems;
  };
  const std::string p = "qlupdate-server: ";
  const std::string manifest = box_.Read("update/QLSTEP1.MANIFEST");
  const Case cases[] = {
      {"another key",
       [] {},
       other,
       {p + "QLSTEP1.MANIFEST has a bad signature, or one made by a key not in the settings"}},
      {"a file changed after signing",
       [&] { box_.Write("update/QLADMIN32.EXE", "admiN"); },
       key,
       {p + "QLADMIN32.EXE differs from the manifest in its SHA-256 hash"}},
      {"a file grown after signing",
       [&] { box_.Write("update/QLADMIN32.EXE", "admin!"); },
       key,
       {p + "QLADMIN32.EXE differs from the manifest in its size: 6 bytes arrived, the "
            "manifest says 5"}},
      {"a file missing",
       [&] { ::unlink(box_.Path("update/QLUPDATE32.EXE").c_str()); },
       key,
       {p + "cannot read " + folder + "/QLUPDATE32.EXE: No such file or directory"}},
      {"a manifest changed after signing",
       [&] {
         std::string text = manifest;
         text[text.find("expires 2") + 8] = '3';
         box_.Write("update/QLSTEP1.MANIFEST", text);
       },
       key,
       {p + "QLSTEP1.MANIFEST has a bad signature"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UpdateFolder("update");
    box_.Write("update/QLSTEP1.MANIFEST", manifest);
    c.change();
    RunResult r = Run({"verify-manifest", "--dir", folder, "--key-public", c.key});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    std::vector<std::string> lines = Lines(r.err);
    ASSERT_EQ(lines.size(), c.problems.size()) << r.err;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i].rfind(c.problems[i], 0), 0u) << lines[i];
    }
  }
  ExpectOneLineError(Run({"verify-manifest", "--dir", folder, "--key-public", "c2hvcnQ="}), 2,
                     p + "verify-manifest: --key-public 1 (c2hvcnQ=) is not the Base64 of a "
                         "32-byte Ed25519 public key");
  ExpectOneLineError(Run({"verify-manifest", "--dir", box_.Path("none"), "--key-public", key}), 1,
                     p + "cannot read " + box_.Path("none") + "/QLSTEP1.MANIFEST: ");
}

TEST_F(ManifestCommandsTest, PubkeyPrintsThePublicHalfOfAKeyFile) {
  const std::string key = MakeKey(box_.Path("signing.key"));
  RunResult r = Run({"pubkey", "--key", box_.Path("signing.key")});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, Base64Encode(key) + "\n");
  ExpectOneLineError(Run({"pubkey", "--key", box_.Path("none.key")}), 1,
                     "qlupdate-server: cannot read the key file " + box_.Path("none.key"));
}

TEST_F(ManifestCommandsTest, WhatCannotBeSignedIsRefusedAndTheOldManifestStays) {
  MakeKey(box_.Path("signing.key"));
  const std::string key = box_.Path("signing.key");
  const std::string seed = ReadKeyFile(key);
  const std::string goodKey = "QLSTEP1-ED25519-SEED " + Base64Encode(seed);
  const std::string good = UpdateFolder("good");
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;  // beside the key, with folders
    std::vector<std::string> args;
    int exitCode;
    std::string error;  // how the one line on stderr starts
  };
  const std::string p = "qlupdate-server: ";
  const Case cases[] = {
      {"no key", {}, {"sign-manifest", "--dir", good}, 2, p + "sign-manifest needs --key"},
      {"no folder", {}, {"sign-manifest", "--key", key}, 2, p + "sign-manifest needs --dir"},
      {"no days",
       {},
       {"sign-manifest", "--key", key, "--dir", good, "--expires-days", "0"},
       2,
       p + "sign-manifest: --expires-days takes a number from 1 to 3650, not 0"},
      {"too many days",
       {},
       {"sign-manifest", "--key", key, "--dir", good, "--expires-days", "3651"},
       2,
       p + "sign-manifest: --expires-days takes"},
      {"days not a number",
       {},
       {"sign-manifest", "--key", key, "--dir", good, "--expires-days", "7d"},
       2,
       p + "sign-manifest: --expires-days takes"},
      {"negative days",
       {},
       {"sign-manifest", "--key", key, "--dir", good, "--expires-days", "-7"},
       2,
       p + "sign-manifest: --expires-days takes"},
      {"an unknown option",
       {},
       {"sign-manifest", "--key", key, "--dir", good, "--force", "yes"},
       2,
       p + "sign-manifest: unknown option --force"},
      {"a named file that is not there",
       {},
       {"sign-manifest", "--key", key, "--dir", good, "QLW20.EXE", "extra"},
       1,
       p + "the folder " + good + " holds no regular file \"extra\""},
      {"a file that is not the update's",
       {{"stray/QLW20.EXE", "a"}, {"stray/notes.txt", "b"}, {"stray/QLSTEP1.MANIFEST", "old"}},
       {"sign-manifest", "--key", key, "--dir", box_.Path("stray")},
       1,
       p + "the folder " + box_.Path("stray") +
           " holds files that are not the update's (\"notes.txt\"); name the files to sign "
           "after the options"},
      {"keygen without a file", {}, {"keygen"}, 2, p + "keygen needs --out"},
      {"keygen into a missing folder",
       {},
       {"keygen", "--out", box_.Path("missing/new.key")},
       1,
       p + "cannot create " + box_.Path("missing/new.key") + ": No such file or directory"},
      {"a missing key file",
       {},
       {"sign-manifest", "--key", box_.Path("none.key"), "--dir", good},
       1,
       p + "cannot read the key file " + box_.Path("none.key") + ": No such file or directory"},
      {"a key file of another kind",
       {{"bad.key", "-----BEGIN PRIVATE KEY-----\n"}},
       {"sign-manifest", "--key", box_.Path("bad.key"), "--dir", good},
       1,
       p + "the key file " + box_.Path("bad.key") +
           " is not one line \"QLSTEP1-ED25519-SEED <Base64 of a 32-byte seed>\": it does not "
           "start so"},
      {"a key without its line end",
       {{"bad.key", goodKey}},
       {"sign-manifest", "--key", box_.Path("bad.key"), "--dir", good},
       1,
       p + "the key file " + box_.Path("bad.key") + " is not one line"},
      {"a key with a bare CR",
       {{"bad.key", goodKey + "\r"}},
       {"sign-manifest", "--key", box_.Path("bad.key"), "--dir", good},
       1,
       p + "the key file " + box_.Path("bad.key") + " is not one line"},
      {"a key with a second line",
       {{"bad.key", goodKey + "\n\n"}},
       {"sign-manifest", "--key", box_.Path("bad.key"), "--dir", good},
       1,
       p + "the key file " + box_.Path("bad.key") + " is not one line"},
      {"a key with a blank after it",
       {{"bad.key", goodKey + " \n"}},
       {"sign-manifest", "--key", box_.Path("bad.key"), "--dir", good},
       1,
       p + "the key file " + box_.Path("bad.key") + " is not one line"},
      {"a key in the URL alphabet",
       {{"bad.key", "QLSTEP1-ED25519-SEED " + std::string(43, '_') + "=\n"}},
       {"sign-manifest", "--key", box_.Path("bad.key"), "--dir", good},
       1,
       p + "the key file " + box_.Path("bad.key") + " is not one line"},
      {"a key of 31 bytes",
       {{"bad.key", "QLSTEP1-ED25519-SEED " + Base64Encode(seed.substr(1)) + "\n"}},
       {"sign-manifest", "--key", box_.Path("bad.key"), "--dir", good},
       1,
       p + "the key file " + box_.Path("bad.key") +
           " is not one line \"QLSTEP1-ED25519-SEED <Base64 of a 32-byte seed>\": the key has 31 "
           "bytes, not 32"},
      {"a missing folder",
       {},
       {"sign-manifest", "--key", key, "--dir", box_.Path("none")},
       1,
       p + "cannot read the folder " + box_.Path("none") + ": No such file or directory"},
      {"a folder with no files",
       {{"empty/sub/x", "x"}, {"empty/QLSTEP1.MANIFEST", "old"}},
       {"sign-manifest", "--key", key, "--dir", box_.Path("empty")},
       1,
       p + "the folder " + box_.Path("empty") + " holds no files to sign"},
      {"two names of one file",
       {{"case/A.EXE", "a"}, {"case/a.exe", "b"}, {"case/QLSTEP1.MANIFEST", "old"}},
       {"sign-manifest", "--key", key, "--dir", box_.Path("case"), "A.EXE", "a.exe"},
       1,
       p + "the files \"A.EXE\" and \"a.exe\" in " + box_.Path("case") +
           " differ only in letter case"},
      {"a backslash in a name",
       {{"slash/a\\b.exe", "a"}, {"slash/QLSTEP1.MANIFEST", "old"}},
       {"sign-manifest", "--key", key, "--dir", box_.Path("slash"), "a\\b.exe"},
       1,
       p + "cannot list the file \"a\\b.exe\" in " + box_.Path("slash") +
           " in a manifest: its name holds a path separator"},
      {"a line break in a name",
       {{"break/a\nb.exe", "a"}, {"break/QLSTEP1.MANIFEST", "old"}},
       {"sign-manifest", "--key", key, "--dir", box_.Path("break"), "a\nb.exe"},
       1,
       p + "cannot list the file \"a\\x0Ab.exe\" in " + box_.Path("break") +
           " in a manifest: its name holds a control character"},
      {"a name Windows would shorten",
       {{"dot/SETUP.", "a"}, {"dot/QLSTEP1.MANIFEST", "old"}},
       {"sign-manifest", "--key", key, "--dir", box_.Path("dot"), "SETUP."},
       1,
       p + "cannot list the file \"SETUP.\" in " + box_.Path("dot") +
           " in a manifest: its name ends with a space or a dot"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& [name, bytes] : c.files) box_.Write(name, bytes);
    ExpectOneLineError(Run(c.args), c.exitCode, c.error);
    for (const auto& [name, bytes] : c.files) {
      if (name.find(kManifestName) != std::string::npos) {
        EXPECT_EQ(box_.Read(name), "old");
      }
    }
  }
  EXPECT_FALSE(box_.Exists("good/QLSTEP1.MANIFEST"));
  EXPECT_FALSE(box_.Exists("missing"));
}

TEST_F(ManifestCommandsTest, AManifestAnotherEd25519ToolMadeIsAccepted) {
  UpdateFolder("update");
  testing::RunResult made =
      Python({"sign", "--dir", box_.Path("update"), "--expires", "2027-01-31T00:00:00Z"});
  ASSERT_EQ(made.exitCode, 0) << made.err;
  std::string printed = made.out;
  if (!printed.empty() && printed.back() == '\n') printed.pop_back();
  std::optional<std::string> key = Base64Decode(printed);
  ASSERT_TRUE(key && key->size() == 32) << made.out;
  std::optional<Manifest> m = CheckManifest("update", *key);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->expires, "2027-01-31T00:00:00Z");
  EXPECT_EQ(m->expiresAt, 1801353600);
}

TEST_F(ManifestCommandsTest, OurManifestVerifiesInAnotherEd25519Tool) {
  const std::string key = Base64Encode(MakeKey(box_.Path("signing.key")));
  const std::string folder = UpdateFolder("update");
  RunResult r = Run({"sign-manifest", "--key", box_.Path("signing.key"), "--dir", folder});
  ASSERT_EQ(r.exitCode, 0) << r.err;

  testing::RunResult checked = Python({"verify", "--dir", folder, "--key", key});
  EXPECT_EQ(checked.exitCode, 0) << checked.out << checked.err;
  EXPECT_EQ(checked.out, "verified 7 files\n");

  // The other tool does check: a manifest changed after signing fails there too.
  std::string text = box_.Read("update/QLSTEP1.MANIFEST");
  const std::size_t at = text.find("expires 2");
  ASSERT_NE(at, std::string::npos);
  text[at + 8] = '3';
  box_.Write("update/QLSTEP1.MANIFEST", text);
  checked = Python({"verify", "--dir", folder, "--key", key});
  EXPECT_EQ(checked.exitCode, 1) << checked.out << checked.err;
  EXPECT_EQ(checked.out.rfind("the signature does not verify", 0), 0u) << checked.out;
}

}  // namespace
}  // namespace ql::reference_server
