#include "formats/ini_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "testing/sandbox.h"

// The same tables run against our own reader and writer on POSIX and against the system's
// private-profile calls on Windows. Wine's calls differ from Windows in some reading rules,
// and its writes rewrite the whole file (CR LF endings, no blank lines, blanks around "="
// gone) where Windows edits one line. The rows where Wine differs carry Wine's result in
// their `wine` column, and the comment above each names the Windows behaviour the row
// documents. Our POSIX code follows Windows, never Wine.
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
  std::optional<std::string> wine = std::nullopt;  // Wine's result where it differs
};

void PrintTo(const ReadCase& c, std::ostream* os) {
  *os << c.name;
}

class IniReadTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(IniReadTest, ReadsAsWindowsDoes) {
  const ReadCase& c = GetParam();
  Sandbox box;
  if (c.file) box.Write(kFile, *c.file);
  EXPECT_EQ(ReadIniString(box.Path(kFile), c.section, c.key),
            testing::WindowsOrWine(c.expected, c.wine));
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
        // Windows: a line whose first character is ";" is a comment, whatever key is asked for.
        ReadCase{"KeyStartingWithSemicolonNeverMatches", "[App]\n;k=v\n", "App", ";k", "", "v"},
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
        // Windows: a header without "]" runs to the end of its line.
        ReadCase{"HeaderWithoutBracket", "[App\nk=v\n", "App", "k", "v", ""},
        // Windows: the section name ends at the first "]".
        ReadCase{"HeaderRestIgnored", "[App] junk]\nk=v\n", "App", "k", "v", ""},
        ReadCase{"HeaderNameTrimmed", "  [ \tApp \t] \nk=v\n", "App", "k", "v"},
        // Windows: "[]" is a section named "".
        ReadCase{"EmptySectionName", "[]\nk=v\n", "", "k", "v", ""},
        ReadCase{"EmptyKeyName", "[App]\n=v\n", "App", "", "v"},
        ReadCase{"LineWithoutEqualsReadsEmpty", "[App]\nk\n", "App", "k", ""},
        ReadCase{"LineWithoutEqualsHidesLaterKey", "[App]\n k \nk=v\n", "App", "k", ""},
        ReadCase{"LinesBeforeFirstHeaderUnreadable", "k=v\n[App]\nx=1\n", "App", "k", ""},
        // Windows: lines before the first header belong to no section at all.
        ReadCase{"LinesBeforeFirstHeaderNotInEmptySection", "k=v\n[App]\n", "", "k", "", "v"},
        // Windows: a UTF-8 byte order mark is not recognised; it sticks to the first line.
        ReadCase{"ByteOrderMarkHidesFirstHeader", "\xEF\xBB\xBF[App]\r\nk=v\r\n", "App", "k", "",
                 "v"},
        ReadCase{"ByteOrderMarkLeavesLaterHeaders", "\xEF\xBB\xBF[A]\r\nk=1\r\n[B]\r\nk=2\r\n", "B",
                 "k", "2"},
        ReadCase{"CrEndings", "[App]\rk=v\rj=w\r", "App", "j", "w"},
        ReadCase{"LfEndings", "[App]\nk=v\nj=w\n", "App", "j", "w"},
        ReadCase{"CrLfEndingsLeaveNoCr", "[App]\r\nk=v\r\n", "App", "k", "v"},
        ReadCase{"MixedEndings", "[App]\rk=v\nj=w\r\ni=u", "App", "j", "w"},
        ReadCase{"LastLineWithoutEnding", "[App]\r\nk=v", "App", "k", "v"},
        ReadCase{"BlankLinesIgnored", "\n \t\n[App]\r\n\r\n\v\r\nk=v\r\n", "App", "k", "v"},
        ReadCase{"ArgumentSpacesTrimmed", "[App]\nk=v\n", "  App ", " k  ", "v"},
        // Windows: only spaces are trimmed from the section and key the caller passes.
        ReadCase{"ArgumentTabsAreKept", "[App]\nk=v\n", "App", "\tk", "", "v"},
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
  std::optional<std::string> wine = std::nullopt;  // Wine's result where it differs
  bool wineLeavesNoFile = false;                   // Wine creates no file at all
};

void PrintTo(const WriteCase& c, std::ostream* os) {
  *os << c.name;
}

class IniWriteTest : public ::testing::TestWithParam<WriteCase> {};

TEST_P(IniWriteTest, ChangesOnlyItsLine) {
  const WriteCase& c = GetParam();
  Sandbox box;
  const std::string path = box.Path(kFile);
  testing::FileStamp old;
  if (c.before) {
    box.Write(kFile, *c.before);
    testing::SetOldWriteTime(path);
    old = testing::StampOf(path);
  }

  WriteIniString(path, c.section, c.key, c.value);

  if (c.wineLeavesNoFile && testing::RunningUnderWine()) {
    EXPECT_FALSE(box.Exists(kFile));
    return;
  }
  ASSERT_TRUE(box.Exists(kFile));
  const std::string after = testing::WindowsOrWine(c.after, c.wine);
  EXPECT_EQ(box.Read(kFile), after);
  if (c.before && *c.before == after) {
    testing::FileStamp now = testing::StampOf(path);
    EXPECT_EQ(now.identity, old.identity) << "the file was replaced";
    EXPECT_EQ(now.writeTime, old.writeTime) << "the file was rewritten";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rules, IniWriteTest,
    ::testing::Values(
        // Windows: blank lines, indentation and the blanks around "=" of other lines stay.
        WriteCase{"ChangeKeepsEveryOtherByte",
                  "; head\r\n\r\n[App]\r\n\r\n  ; note\r\nkey=old\r\nnext = 1 \r\n", "App", "key",
                  "new", "; head\r\n\r\n[App]\r\n\r\n  ; note\r\nkey=new\r\nnext = 1 \r\n",
                  "; head\r\n[App]\r\n; note\r\nkey=new\r\nnext=1\r\n"},
        // Windows: LF-only line endings and other lines' indentation stay.
        WriteCase{"ChangeDropsIndentKeepsSpellingAndLf", "[App]\n  other = 1\n\tKey = old \n",
                  "App", "key", "new", "[App]\n  other = 1\nKey=new\n",
                  "[App]\r\nother=1\r\nKey=new\r\n"},
        // Windows: the changed line keeps its own ending.
        WriteCase{"ChangeKeepsTheLinesOwnEnding", "[App]\r\nk=1\nj=2\r\n", "App", "k", "x",
                  "[App]\r\nk=x\nj=2\r\n", "[App]\r\nk=x\r\nj=2\r\n"},
        // Windows: a last line without an ending gets none.
        WriteCase{"ChangeOfLastLineWithoutEnding", "[App]\r\nk=1", "App", "k", "2", "[App]\r\nk=2",
                  "[App]\r\nk=2\r\n"},
        // Windows: NUL bytes stay, in other lines and after the changed one.
        WriteCase{"ChangeKeepsBytesBeforeFirstSectionAndNuls",
                  "k=0\x01\0\r\n\0\r\n[App]\r\nk=1\0\r\nj=\0\r\n"s, "App", "k", "2",
                  "k=0\x01\0\r\n\0\r\n[App]\r\nk=2\r\nj=\0\r\n"s,
                  "k=0\x01\r\n\r\n[App]\r\nk=2\r\nj=\r\n"s},
        // Windows: the value is written as given, leading blank included.
        WriteCase{"ValueWrittenAsGiven", "[App]\nk=1\n", "App", "k", " \"q\" ;x\t",
                  "[App]\nk= \"q\" ;x\t\n", "[App]\r\nk=\"q\" ;x\t\r\n"},
        // Windows: LF-only line endings stay.
        WriteCase{"EmptyValueKeepsKey", "[App]\nk=1\n", "App", "k", "", "[App]\nk=\n",
                  "[App]\r\nk=\r\n"},
        // Windows: LF-only line endings stay.
        WriteCase{"ValueDifferingOnlyInCase", "[App]\nk=abc\n", "App", "k", "ABC", "[App]\nk=ABC\n",
                  "[App]\r\nk=ABC\r\n"},
        // Windows: LF-only line endings stay.
        WriteCase{"FirstKeyOfANameChanged", "[App]\nk=1\nK=2\n", "App", "K", "3",
                  "[App]\nk=3\nK=2\n", "[App]\r\nk=3\r\nK=2\r\n"},
        // Windows: the blank line after the key stays.
        WriteCase{"LineWithoutEqualsIsTheKey", "[App]\r\nflag\r\n\r\n", "App", "FLAG", "on",
                  "[App]\r\nflag=on\r\n\r\n", "[App]\r\nflag=on\r\n"},
        // Windows: a new key goes right after the section's last key, before comments and blank
        // lines.
        WriteCase{"NewKeyBeforeTrailingCommentsAndBlanks",
                  "[App]\r\na=1\r\n; c\r\n\r\n[B]\r\nx=1\r\n", "App", "b", "2",
                  "[App]\r\na=1\r\nb=2\r\n; c\r\n\r\n[B]\r\nx=1\r\n",
                  "[App]\r\na=1\r\n; c\r\nb=2\r\n[B]\r\nx=1\r\n"},
        // Windows: LF-only line endings and the blank line at the end stay.
        WriteCase{"NewKeyAfterLastKeyPastInnerComment", "[App]\na=1\n;c\nb=2\n\n", "App", "c", "3",
                  "[App]\na=1\n;c\nb=2\nc=3\n\n", "[App]\r\na=1\r\n;c\r\nb=2\r\nc=3\r\n"},
        // Windows: LF-only line endings and the blank line at the end stay.
        WriteCase{"NewKeyAfterLineWithoutEquals", "[App]\nflag\n\n", "App", "k", "v",
                  "[App]\nflag\nk=v\n\n", "[App]\r\nflag\r\nk=v\r\n"},
        // Windows: a section without keys gets the new key right after its header.
        WriteCase{"NewKeyAfterHeaderWithoutKeys", "[App]\r\n; k=1\r\n[B]\r\n", "App", "k", "v",
                  "[App]\r\nk=v\r\n; k=1\r\n[B]\r\n", "[App]\r\n; k=1\r\nk=v\r\n[B]\r\n"},
        // Windows: LF-only line endings stay.
        WriteCase{"NewKeyAfterHeaderOnLastLine", "x=1\n[App]", "App", "k", "v", "x=1\n[App]\nk=v\n",
                  "x=1\r\n[App]\r\nk=v\r\n"},
        // Windows: an inserted line takes the file's CR-only ending.
        WriteCase{"NewKeyAfterLastKeyWithoutEnding", "[App]\ra=1", "App", "b", "2",
                  "[App]\ra=1\rb=2\r", "[App]\r\na=1\r\nb=2\r\n"},
        // Windows: LF-only line endings stay.
        WriteCase{"NewKeyGoesToFirstSectionOfAName", "[App]\na=1\n[B]\n[app]\nk=1\n", "APP", "k",
                  "2", "[App]\na=1\nk=2\n[B]\n[app]\nk=1\n",
                  "[App]\r\na=1\r\nk=2\r\n[B]\r\n[app]\r\nk=1\r\n"},
        // Windows: LF-only line endings stay.
        WriteCase{"KeyBeforeFirstHeaderIsNotTheKey", "k=1\n[App]\n", "App", "k", "2",
                  "k=1\n[App]\nk=2\n", "k=1\r\n[App]\r\nk=2\r\n"},
        // Windows: the blank line before the new section stays.
        WriteCase{"NewSectionAtEndWithoutBlankLine", "[A]\r\nx=1\r\n\r\n", "B", "k", "v",
                  "[A]\r\nx=1\r\n\r\n[B]\r\nk=v\r\n", "[A]\r\nx=1\r\n[B]\r\nk=v\r\n"},
        // Windows: LF-only line endings stay.
        WriteCase{"NewSectionAfterLastLineWithoutEnding", "[A]\nx=1", "B", "k", "v",
                  "[A]\nx=1\n[B]\nk=v\n", "[A]\r\nx=1\r\n[B]\r\nk=v\r\n"},
        // Windows: each line keeps its ending; new lines take the first one found.
        WriteCase{"NewSectionUsesFirstEndingFound", "[A]\nx=1\r\ny=2\r", "B", "k", "v",
                  "[A]\nx=1\r\ny=2\r[B]\nk=v\n", "[A]\r\nx=1\r\ny=2\r\n[B]\r\nk=v\r\n"},
        WriteCase{"NewSectionInFileWithoutEndingUsesCrLf", "x=1", "B", "k", "v",
                  "x=1\r\n[B]\r\nk=v\r\n"},
        // Windows: a byte order mark is not recognised, so the header after it is not the section.
        WriteCase{"ByteOrderMarkHeaderIsNotTheSection", "\xEF\xBB\xBF[App]\r\nk=1\r\n", "App", "k",
                  "2", "\xEF\xBB\xBF[App]\r\nk=1\r\n[App]\r\nk=2\r\n",
                  "\xEF\xBB\xBF[App]\r\nk=2\r\n"},
        // Windows: LF-only line endings stay.
        WriteCase{"NamesLoseSpaces", "[App]\nk=1\n", " App  ", "  k ", "2", "[App]\nk=2\n",
                  "[App]\r\nk=2\r\n"},
        // Windows: trailing spaces of the names go too.
        WriteCase{"NewNamesWrittenWithoutSpaces", std::nullopt, " App ", " k ", "v",
                  "[App]\r\nk=v\r\n", "[App ]\r\nk =v\r\n"},
        WriteCase{"MissingFileCreated", std::nullopt, "App", "key", "", "[App]\r\nkey=\r\n"},
        WriteCase{"EmptyFileFilled", "", "App", "key", "", "[App]\r\nkey=\r\n"},
        WriteCase{"RemoveDropsOnlyTheLine", "[App]\r\na=1\r\nK=1\r\n; c\r\nb=2\r\n", "App", "k",
                  std::nullopt, "[App]\r\na=1\r\n; c\r\nb=2\r\n"},
        // Windows: LF-only line endings stay.
        WriteCase{"RemoveLastKeyKeepsHeader", "[App]\nk=1\n[B]\n", "App", "k", std::nullopt,
                  "[App]\n[B]\n", "[App]\r\n[B]\r\n"},
        // Windows: LF-only line endings stay.
        WriteCase{"RemoveFirstKeyOfAName", "[App]\nk=1\nk=2\n", "App", "k", std::nullopt,
                  "[App]\nk=2\n", "[App]\r\nk=2\r\n"},
        WriteCase{"RemoveLastLineWithoutEnding", "[App]\r\nj=0\r\nk=1", "App", "k", std::nullopt,
                  "[App]\r\nj=0\r\n"},
        // Windows: LF-only line endings stay.
        WriteCase{"RemoveLineWithoutEquals", "[App]\n  k \nj=1\n", "App", "k", std::nullopt,
                  "[App]\nj=1\n", "[App]\r\nj=1\r\n"},
        WriteCase{"RemoveAbsentKeyLeavesFile", "[App]\r\nj=1\r\n", "App", "k", std::nullopt,
                  "[App]\r\nj=1\r\n"},
        WriteCase{"RemoveFromAbsentSectionLeavesFile", "[App]\nk=1", "B", "k", std::nullopt,
                  "[App]\nk=1"},
        WriteCase{"RemoveCommentedKeyLeavesFile", "[App]\n;k=1\n", "App", "k", std::nullopt,
                  "[App]\n;k=1\n"},
        // Windows: only the first section of a name is searched.
        WriteCase{"RemoveKeyOfLaterSameNamedSectionLeavesFile", "[App]\n[B]\n[App]\nk=1\n", "App",
                  "k", std::nullopt, "[App]\n[B]\n[App]\nk=1\n", "[App]\r\n[B]\r\n[App]\r\n"},
        // Windows: removing a key from a missing file creates an empty file.
        WriteCase{"RemoveFromMissingFileCreatesEmptyFile", std::nullopt, "App", "k", std::nullopt,
                  "", std::nullopt, true}),
    CaseName<WriteCase>);

TEST(IniWriteFileTest, NameDifferingInCaseReachesTheSameFile) {
  Sandbox box;
  box.Write("kovftp.ini", "[Ftp]\r\nUser=a\r\n");

  WriteIniString(box.Path("KOVFTP.INI"), "Ftp", "User", "b");
  WriteIniString(box.Path("KovFtp.Ini"), "Ftp", "Port", "21");

  EXPECT_EQ(box.Read("kovftp.ini"), "[Ftp]\r\nUser=b\r\nPort=21\r\n");
  EXPECT_EQ(ReadIniString(box.Path("KOVFTP.ini"), "Ftp", "Port"), "21");
  // Neither a second spelling nor a left-over temporary file.
  EXPECT_EQ(box.List(), std::vector<std::string>{"kovftp.ini"});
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
  testing::MakeReadOnly(path);
  // Wine leaves the read-only attribute to the file's Unix permissions, which do not bind
  // root; Windows refuses the write whoever asks.
  if (testing::RunningUnderWine()) GTEST_SKIP() << "Wine writes read-only files for root";

  WriteIniString(path, "App", "k", "2");
  WriteIniString(path, "App", "k", std::nullopt);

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
  // Wine rewrites the whole file with CR LF endings.
  EXPECT_EQ(box.Read(kFile),
            testing::WindowsOrWine("[App]\nk=3\nj=x\n", "[App]\r\nk=3\r\nj=x\r\n"));
}

TEST(IniWriteTest, AValueOrNameWithALineBreakIsRefused) {
  testing::Sandbox box;
  const std::string path = box.Write("QLGLOBAL.INI", "[config]\r\nStation=22\r\n");
  EXPECT_FALSE(WriteIniString(path, "config", "UQ", "7\r\n[Quillon For Windows]\r\nX=1"));
  EXPECT_FALSE(WriteIniString(path, "config\n[x]", "UQ", "7"));
  EXPECT_FALSE(WriteIniString(path, "config", "U\rQ", "7"));
  EXPECT_EQ(box.Read("QLGLOBAL.INI"), "[config]\r\nStation=22\r\n");
  EXPECT_TRUE(WriteIniString(path, "config", "UQ", "7"));
}

}  // namespace
}  // namespace ql
