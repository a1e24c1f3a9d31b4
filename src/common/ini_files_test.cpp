#include "common/ini_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "testing/sandbox.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ql {
namespace {

using namespace std::string_literals;

using testing::Sandbox;

constexpr char kFile[] = "app.ini";

template <typename Case>
std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
  return info.param.name;
}

struct ReadCase {
  const char* name;
  std::optional<std::string> file;  // nullopt: no file at all
  std::string section;
  std::string key;
  std::string expected;
};

class IniReadTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(IniReadTest, ReadsAsWindowsDoes) {
  const ReadCase& c = GetParam();
  Sandbox box;
  if (c.file) box.Write(kFile, *c.file);
  EXPECT_EQ(ReadIniString(box.Path(kFile), c.section, c.key), c.expected);
}

const std::string k300(300, 'x');

INSTANTIATE_TEST_SUITE_P(
    Rules, IniReadTest,
    ::testing::Values(
        ReadCase{"Plain", "[App]\r\nkey=value\r\n", "App", "key", "value"},
        ReadCase{"BlanksAroundKeyAndValueGo", "[App]\r\n \t\vkey \t= \t value\v \r\n", "App", "key",
                 "value"},
        ReadCase{"BlanksInsideValueStay", "[App]\nk=a \t b\n", "App", "k", "a \t b"},
        ReadCase{"SplitsAtFirstEquals", "[App]\nk=a=b\n", "App", "k", "a=b"},
        ReadCase{"EmptyValue", "[App]\nk=\nk2=x\n", "App", "k", ""},
        ReadCase{"DoubleQuotesGo", "[App]\nk=\" a b \"\n", "App", "k", " a b "},
        ReadCase{"SingleQuotesGo", "[App]\nk='x'\n", "App", "k", "x"},
        ReadCase{"QuotesGoAfterTrimming", "[App]\nk=  \"x\" \t\n", "App", "k", "x"},
        ReadCase{"OnlyOnePairGoes", "[App]\nk=\"\"x\"\"\n", "App", "k", "\"x\""},
        ReadCase{"PairOfQuotesAloneIsEmpty", "[App]\nk=\"\"\n", "App", "k", ""},
        ReadCase{"LoneQuoteStays", "[App]\nk=\"\n", "App", "k", "\""},
        ReadCase{"MismatchedQuotesStay", "[App]\nk=\"x'\n", "App", "k", "\"x'"},
        ReadCase{"OpeningQuoteOnlyStays", "[App]\nk=\"x\n", "App", "k", "\"x"},
        ReadCase{"InnerQuotesStay", "[App]\nk=a\"b\"\n", "App", "k", "a\"b\""},
        ReadCase{"CommentIsNoKey", "[App]\n;k=v\n", "App", "k", ""},
        ReadCase{"IndentedCommentIsNoKey", "[App]\n \t;k=v\n", "App", "k", ""},
        ReadCase{"KeyStartingWithSemicolonNeverMatches", "[App]\n;k=v\n", "App", ";k", ""},
        ReadCase{"HashIsNoComment", "[App]\n#k=v\n", "App", "#k", "v"},
        ReadCase{"NoInlineComment", "[App]\nk=diet ;gag\n", "App", "k", "diet ;gag"},
        ReadCase{"FirstSectionOfANameWins", "[App]\nother=1\n[B]\n[app]\nk=second\n", "App", "k",
                 ""},
        ReadCase{"FirstSectionValueWins", "[App]\nk=first\n[APP]\nk=second\n", "App", "k", "first"},
        ReadCase{"FirstKeyOfANameWins", "[App]\nk=1\nK=2\n", "App", "k", "1"},
        ReadCase{"NamesIgnoreCase", "[aPp]\nKeY=v\n", "APP", "kEy", "v"},
        ReadCase{"KeyOfAnotherSectionIsNotSeen", "[A]\nk=1\n[B]\nj=2\n", "B", "k", ""},
        ReadCase{"ValueCutTo254", "[App]\nk=" + k300 + "\n", "App", "k", k300.substr(0, 254)},
        ReadCase{"QuotedValueCutAfterQuotesGo", "[App]\nk=\"" + k300 + "\"\n", "App", "k",
                 k300.substr(0, 254)},
        ReadCase{"HeaderWithoutBracket", "[App\nk=v\n", "App", "k", "v"},
        ReadCase{"HeaderRestIgnored", "[App] junk]\nk=v\n", "App", "k", "v"},
        ReadCase{"HeaderNameTrimmed", "  [ \tApp \t] \nk=v\n", "App", "k", "v"},
        ReadCase{"EmptySectionName", "[]\nk=v\n", "", "k", "v"},
        ReadCase{"EmptyKeyName", "[App]\n=v\n", "App", "", "v"},
        ReadCase{"LineWithoutEqualsReadsEmpty", "[App]\nk\n", "App", "k", ""},
        ReadCase{"LineWithoutEqualsHidesLaterKey", "[App]\n k \nk=v\n", "App", "k", ""},
        ReadCase{"LinesBeforeFirstHeaderUnreadable", "k=v\n[App]\nx=1\n", "App", "k", ""},
        ReadCase{"LinesBeforeFirstHeaderNotInEmptySection", "k=v\n[App]\n", "", "k", ""},
        ReadCase{"ByteOrderMarkHidesFirstHeader", "\xEF\xBB\xBF[App]\r\nk=v\r\n", "App", "k", ""},
        ReadCase{"ByteOrderMarkLeavesLaterHeaders", "\xEF\xBB\xBF[A]\r\nk=1\r\n[B]\r\nk=2\r\n", "B",
                 "k", "2"},
        ReadCase{"CrEndings", "[App]\rk=v\rj=w\r", "App", "j", "w"},
        ReadCase{"LfEndings", "[App]\nk=v\nj=w\n", "App", "j", "w"},
        ReadCase{"CrLfEndingsLeaveNoCr", "[App]\r\nk=v\r\n", "App", "k", "v"},
        ReadCase{"MixedEndings", "[App]\rk=v\nj=w\r\ni=u", "App", "j", "w"},
        ReadCase{"LastLineWithoutEnding", "[App]\r\nk=v", "App", "k", "v"},
        ReadCase{"BlankLinesIgnored", "\n \t\n[App]\r\n\r\n\v\r\nk=v\r\n", "App", "k", "v"},
        ReadCase{"ArgumentSpacesTrimmed", "[App]\nk=v\n", "  App ", " k  ", "v"},
        ReadCase{"ArgumentTabsAreKept", "[App]\nk=v\n", "App", "\tk", ""},
        ReadCase{"MissingFile", std::nullopt, "App", "k", ""},
        ReadCase{"EmptyFile", "", "App", "k", ""},
        ReadCase{"MissingSection", "[App]\nk=v\n", "Other", "k", ""},
        ReadCase{"MissingKey", "[App]\nk=v\n", "App", "j", ""}),
    CaseName<ReadCase>);

struct WriteCase {
  const char* name;
  std::optional<std::string> before;  // nullopt: no file at all
  std::string section;
  std::string key;
  std::optional<std::string> value;  // nullopt: remove the key
  std::string after;
};

class IniWriteTest : public ::testing::TestWithParam<WriteCase> {};

struct stat StatOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

TEST_P(IniWriteTest, ChangesOnlyItsLine) {
  const WriteCase& c = GetParam();
  Sandbox box;
  const std::string path = box.Path(kFile);
  struct stat old {};
  if (c.before) {
    box.Write(kFile, *c.before);
    // An old time stamp, so that a rewrite shows even within the file system's resolution.
    const timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    old = StatOf(path);
  }

  WriteIniString(path, c.section, c.key, c.value);

  ASSERT_TRUE(box.Exists(kFile));
  EXPECT_EQ(box.Read(kFile), c.after);
  if (c.before && *c.before == c.after) {
    struct stat now = StatOf(path);
    EXPECT_EQ(now.st_ino, old.st_ino) << "the file was replaced";
    EXPECT_EQ(now.st_mtim.tv_sec, old.st_mtim.tv_sec) << "the file was rewritten";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rules, IniWriteTest,
    ::testing::Values(
        WriteCase{"ChangeKeepsEveryOtherByte",
                  "; head\r\n\r\n[App]\r\n\r\n  ; note\r\nkey=old\r\nnext = 1 \r\n", "App", "key",
                  "new", "; head\r\n\r\n[App]\r\n\r\n  ; note\r\nkey=new\r\nnext = 1 \r\n"},
        WriteCase{"ChangeDropsIndentKeepsSpellingAndLf", "[App]\n  other = 1\n\tKey = old \n",
                  "App", "key", "new", "[App]\n  other = 1\nKey=new\n"},
        WriteCase{"ChangeKeepsTheLinesOwnEnding", "[App]\r\nk=1\nj=2\r\n", "App", "k", "x",
                  "[App]\r\nk=x\nj=2\r\n"},
        WriteCase{"ChangeOfLastLineWithoutEnding", "[App]\r\nk=1", "App", "k", "2", "[App]\r\nk=2"},
        WriteCase{"ChangeKeepsBytesBeforeFirstSectionAndNuls",
                  "k=0\x01\0\r\n\0\r\n[App]\r\nk=1\0\r\nj=\0\r\n"s, "App", "k", "2",
                  "k=0\x01\0\r\n\0\r\n[App]\r\nk=2\r\nj=\0\r\n"s},
        WriteCase{"ValueWrittenAsGiven", "[App]\nk=1\n", "App", "k", " \"q\" ;x\t",
                  "[App]\nk= \"q\" ;x\t\n"},
        WriteCase{"EmptyValueKeepsKey", "[App]\nk=1\n", "App", "k", "", "[App]\nk=\n"},
        WriteCase{"ValueDifferingOnlyInCase", "[App]\nk=abc\n", "App", "k", "ABC",
                  "[App]\nk=ABC\n"},
        WriteCase{"FirstKeyOfANameChanged", "[App]\nk=1\nK=2\n", "App", "K", "3",
                  "[App]\nk=3\nK=2\n"},
        WriteCase{"LineWithoutEqualsIsTheKey", "[App]\r\nflag\r\n\r\n", "App", "FLAG", "on",
                  "[App]\r\nflag=on\r\n\r\n"},
        WriteCase{"NewKeyBeforeTrailingCommentsAndBlanks",
                  "[App]\r\na=1\r\n; c\r\n\r\n[B]\r\nx=1\r\n", "App", "b", "2",
                  "[App]\r\na=1\r\nb=2\r\n; c\r\n\r\n[B]\r\nx=1\r\n"},
        WriteCase{"NewKeyAfterLastKeyPastInnerComment", "[App]\na=1\n;c\nb=2\n\n", "App", "c", "3",
                  "[App]\na=1\n;c\nb=2\nc=3\n\n"},
        WriteCase{"NewKeyAfterLineWithoutEquals", "[App]\nflag\n\n", "App", "k", "v",
                  "[App]\nflag\nk=v\n\n"},
        WriteCase{"NewKeyAfterHeaderWithoutKeys", "[App]\r\n; k=1\r\n[B]\r\n", "App", "k", "v",
                  "[App]\r\nk=v\r\n; k=1\r\n[B]\r\n"},
        WriteCase{"NewKeyAfterHeaderOnLastLine", "x=1\n[App]", "App", "k", "v",
                  "x=1\n[App]\nk=v\n"},
        WriteCase{"NewKeyAfterLastKeyWithoutEnding", "[App]\ra=1", "App", "b", "2",
                  "[App]\ra=1\rb=2\r"},
        WriteCase{"NewKeyGoesToFirstSectionOfAName", "[App]\na=1\n[B]\n[app]\nk=1\n", "APP", "k",
                  "2", "[App]\na=1\nk=2\n[B]\n[app]\nk=1\n"},
        WriteCase{"KeyBeforeFirstHeaderIsNotTheKey", "k=1\n[App]\n", "App", "k", "2",
                  "k=1\n[App]\nk=2\n"},
        WriteCase{"NewSectionAtEndWithoutBlankLine", "[A]\r\nx=1\r\n\r\n", "B", "k", "v",
                  "[A]\r\nx=1\r\n\r\n[B]\r\nk=v\r\n"},
        WriteCase{"NewSectionAfterLastLineWithoutEnding", "[A]\nx=1", "B", "k", "v",
                  "[A]\nx=1\n[B]\nk=v\n"},
        WriteCase{"NewSectionUsesFirstEndingFound", "[A]\nx=1\r\ny=2\r", "B", "k", "v",
                  "[A]\nx=1\r\ny=2\r[B]\nk=v\n"},
        WriteCase{"NewSectionInFileWithoutEndingUsesCrLf", "x=1", "B", "k", "v",
                  "x=1\r\n[B]\r\nk=v\r\n"},
        WriteCase{"ByteOrderMarkHeaderIsNotTheSection", "\xEF\xBB\xBF[App]\r\nk=1\r\n", "App", "k",
                  "2", "\xEF\xBB\xBF[App]\r\nk=1\r\n[App]\r\nk=2\r\n"},
        WriteCase{"NamesLoseSpaces", "[App]\nk=1\n", " App  ", "  k ", "2", "[App]\nk=2\n"},
        WriteCase{"NewNamesWrittenWithoutSpaces", std::nullopt, " App ", " k ", "v",
                  "[App]\r\nk=v\r\n"},
        WriteCase{"MissingFileCreated", std::nullopt, "App", "key", "", "[App]\r\nkey=\r\n"},
        WriteCase{"EmptyFileFilled", "", "App", "key", "", "[App]\r\nkey=\r\n"},
        WriteCase{"RemoveDropsOnlyTheLine", "[App]\r\na=1\r\nK=1\r\n; c\r\nb=2\r\n", "App", "k",
                  std::nullopt, "[App]\r\na=1\r\n; c\r\nb=2\r\n"},
        WriteCase{"RemoveLastKeyKeepsHeader", "[App]\nk=1\n[B]\n", "App", "k", std::nullopt,
                  "[App]\n[B]\n"},
        WriteCase{"RemoveFirstKeyOfAName", "[App]\nk=1\nk=2\n", "App", "k", std::nullopt,
                  "[App]\nk=2\n"},
        WriteCase{"RemoveLastLineWithoutEnding", "[App]\r\nj=0\r\nk=1", "App", "k", std::nullopt,
                  "[App]\r\nj=0\r\n"},
        WriteCase{"RemoveLineWithoutEquals", "[App]\n  k \nj=1\n", "App", "k", std::nullopt,
                  "[App]\nj=1\n"},
        WriteCase{"RemoveAbsentKeyLeavesFile", "[App]\r\nj=1\r\n", "App", "k", std::nullopt,
                  "[App]\r\nj=1\r\n"},
        WriteCase{"RemoveFromAbsentSectionLeavesFile", "[App]\nk=1", "B", "k", std::nullopt,
                  "[App]\nk=1"},
        WriteCase{"RemoveCommentedKeyLeavesFile", "[App]\n;k=1\n", "App", "k", std::nullopt,
                  "[App]\n;k=1\n"},
        WriteCase{"RemoveKeyOfLaterSameNamedSectionLeavesFile", "[App]\n[B]\n[App]\nk=1\n", "App",
                  "k", std::nullopt, "[App]\n[B]\n[App]\nk=1\n"},
        WriteCase{"RemoveFromMissingFileCreatesEmptyFile", std::nullopt, "App", "k", std::nullopt,
                  ""}),
    CaseName<WriteCase>);

TEST(IniWriteFileTest, KeepsPermissions) {
  Sandbox box;
  const std::string path = box.Write(kFile, "[App]\nk=1\n");
  // A mode that no usual umask gives a new file, so a lost mode cannot pass unnoticed.
  ASSERT_EQ(::chmod(path.c_str(), 0604), 0);

  WriteIniString(path, "App", "k", "2");
  WriteIniString(path, "App", "j", std::nullopt);

  EXPECT_EQ(box.Read(kFile), "[App]\nk=2\n");
  EXPECT_EQ(StatOf(path).st_mode & 07777, 0604u);
}

TEST(IniWriteFileTest, NameDifferingInCaseReachesTheSameFile) {
  Sandbox box;
  box.Write("kovftp.ini", "[Ftp]\r\nUser=a\r\n");

  WriteIniString(box.Path("KOVFTP.INI"), "Ftp", "User", "b");
  WriteIniString(box.Path("KovFtp.Ini"), "Ftp", "Port", "21");

  EXPECT_EQ(box.Read("kovftp.ini"), "[Ftp]\r\nUser=b\r\nPort=21\r\n");
  EXPECT_EQ(ReadIniString(box.Path("KOVFTP.ini"), "Ftp", "Port"), "21");
  // Neither a second spelling nor a left-over temporary file.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(box.root())) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"kovftp.ini"});
}

TEST(IniWriteFileTest, FailsSilentlyWhenItCannotWrite) {
  Sandbox box;

  EXPECT_NO_THROW(WriteIniString(box.Path("missing/app.ini"), "App", "k", "v"));
  EXPECT_NO_THROW(WriteIniString(box.Path("missing/app.ini"), "App", "k", std::nullopt));
  EXPECT_FALSE(box.Exists("missing"));

  // A folder where the file should be must not be replaced by a new file.
  box.MakeDir("dir.ini/inside");
  EXPECT_NO_THROW(WriteIniString(box.Path("dir.ini"), "App", "k", "v"));
  EXPECT_TRUE(std::filesystem::is_directory(box.Path("dir.ini/inside")));
}

TEST(IniWriteFileTest, LeavesReadOnlyFileAlone) {
  Sandbox box;
  const std::string path = box.Write(kFile, "[App]\nk=1\n");
  ASSERT_EQ(::chmod(path.c_str(), 0444), 0);

  WriteIniString(path, "App", "k", "2");
  WriteIniString(path, "App", "k", std::nullopt);

  EXPECT_EQ(box.Read(kFile), "[App]\nk=1\n");
}

TEST(IniWriteFileTest, LeavesUnreadableFileAlone) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  Sandbox box;
  const std::string path = box.Write(kFile, "[App]\nk=1\n");
  ASSERT_EQ(::chmod(path.c_str(), 0200), 0);

  WriteIniString(path, "App", "j", "2");

  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  EXPECT_EQ(box.Read(kFile), "[App]\nk=1\n");
}

TEST(IniFileTest, SeesChangesMadeByOthersAtEveryCall) {
  Sandbox box;
  const std::string path = box.Write(kFile, "[App]\nk=1\n");
  EXPECT_EQ(ReadIniString(path, "App", "k"), "1");

  box.Write(kFile, "[App]\nk=2\nj=x\n");
  EXPECT_EQ(ReadIniString(path, "App", "k"), "2");

  // A write starts from the file as it is now, not as an earlier call saw it.
  WriteIniString(path, "App", "k", "3");
  EXPECT_EQ(box.Read(kFile), "[App]\nk=3\nj=x\n");
}

}  // namespace
}  // namespace ql
