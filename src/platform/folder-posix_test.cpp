// Folders held by their handle, and who else could change a folder, on POSIX: the owners and
// modes of the folder and of each one above it.
#include "platform/folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "platform/app_error.h"
#include "platform/fs.h"
#include "testing/sandbox.h"

namespace ql {
namespace {

using ::testing::HasSubstr;
using testing::Sandbox;

// Stands for another user: neither root nor, when root runs the tests, the caller. It serves as
// both user and group id.
constexpr uid_t kNobody = 65534;

// Reads the mode with lstat, so a link would show its own mode and not its target's. The mask
// drops the file type and keeps the permission, set-id and sticky bits.
mode_t LinkModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(OthersCanChange, LooksAtTheFolderAndEveryFolderAboveIt) {
  Sandbox box;
  const bool root = ::geteuid() == 0;
  const std::string own = box.MakeDir("own/setup");
  // The check starts at the root folder, so the sandbox's own parents have to pass first; a
  // problem up there would be reported in place of the ones set up below.
  EXPECT_EQ(fs::OthersCanChange(own), "");

  struct Case {
    const char* what;
    std::string folder;
    std::string problem;  // a part of the reason; "" when nobody else can change it
    bool needsRoot = false;
  };
  // Only root can give a file away; the cases that need it are skipped otherwise.
  auto giveAway = [root](const std::string& path, uid_t owner, gid_t group) {
    // lchown changes a link itself, where chown would give away the folder it leads to.
    if (root) {
      ASSERT_EQ(::lchown(path.c_str(), owner, group), 0) << path;
    }
  };
  const std::string open = box.MakeDir("open/setup");
  ::chmod(box.Path("open").c_str(), 0777);
  const std::string sticky = box.MakeDir("sticky/setup");
  ::chmod(box.Path("sticky").c_str(), 01777);
  const std::string writable = box.MakeDir("writable");
  ::chmod(writable.c_str(), 01777);  // sticky, but the folder itself is to be filled
  const std::string group = box.MakeDir("group/setup");
  ::chmod(box.Path("group").c_str(), 0770);
  // An owner of -1 leaves the owner as it is. The group only has to differ from 0, because write
  // permission for root's group is not counted as a problem.
  giveAway(box.Path("group"), static_cast<uid_t>(-1), 100);
  const std::string rootGroup = box.MakeDir("rootgroup/setup");
  ::chmod(box.Path("rootgroup").c_str(), 0770);
  giveAway(box.Path("rootgroup"), static_cast<uid_t>(-1), 0);
  const std::string theirs = box.MakeDir("sticky2/theirs");
  ::chmod(box.Path("sticky2").c_str(), 01777);
  // The sticky folder stays ours and only the entry changes hands: its owner may still rename it
  // there, so the sticky bit does not help.
  giveAway(theirs, kNobody, kNobody);
  const std::string target = box.MakeDir("target");
  // The target is our own and passes, so the reported problem can come only from the owner of the
  // link in the path as written.
  ASSERT_EQ(::symlink(target.c_str(), box.Path("sticky/link").c_str()), 0);
  giveAway(box.Path("sticky/link"), kNobody, kNobody);
  const Case cases[] = {
      {"a folder above that all may write", open, box.Path("open") + " may be written by all"},
      {"a sticky folder above, the entry ours", sticky, ""},
      {"the folder itself open to all, sticky or not", writable,
       writable + " may be written by all users"},
      {"a folder above that its group may write", group,
       box.Path("group") + " may be written by the users of its group", true},
      {"a folder above that root's group may write", rootGroup, "", true},
      {"an entry of another user's below a sticky folder", theirs,
       theirs + " belongs to another user", true},
      {"a link of another user's on the way", box.Path("sticky/link"),
       box.Path("sticky/link") + " belongs to another user", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needsRoot && !root) continue;  // only root can give a file away
    if (c.problem.empty()) {
      EXPECT_EQ(fs::OthersCanChange(c.folder), "");
    } else {
      EXPECT_THAT(fs::OthersCanChange(c.folder), HasSubstr(c.problem));
    }
  }
}

TEST(Folder, NeverFollowsOrReplacesWhatStandsUnderAName) {
  Sandbox box;
  const std::string outside = box.Write("outside/secret", "root's own\n");
  ::chmod(outside.c_str(), 0640);
  const std::string real = box.MakeDir("real");
  ASSERT_EQ(::symlink(real.c_str(), box.Path("link").c_str()), 0);
  // Open refuses the link even though a real folder lies behind it. Make fails on it too, since
  // mkdir takes no name that is already in use.
  EXPECT_THROW((void)fs::Folder::Open(box.Path("link")), AppError);
  EXPECT_THROW((void)fs::Folder::Open(outside), AppError);
  EXPECT_THROW((void)fs::Folder::Make(box.Path("link")), AppError);

  // With no umask, the 0700 checked below must come from Make itself. The umask belongs to the
  // whole process, so it is put back at once.
  const mode_t old = ::umask(0);
  fs::Folder made = fs::Folder::Make(box.Path("made"));
  ::umask(old);
  EXPECT_EQ(LinkModeOf(box.Path("made")), 0700u);
  EXPECT_EQ(made.NotOwnProblem(), "");
  EXPECT_TRUE(made.IsEmpty());
  const std::string program = box.Write("from/prog", "#!/bin/sh\n");
  // The same source is copied twice: the last argument alone decides between 0700 and 0600, not
  // the mode of the source.
  made.CopyIn(program, "prog", true);
  made.CopyIn(program, "settings", false);
  EXPECT_EQ(LinkModeOf(box.Path("made/prog")), 0700u);
  EXPECT_EQ(LinkModeOf(box.Path("made/settings")), 0600u);
  EXPECT_EQ(box.Read("made/prog"), "#!/bin/sh\n");
  EXPECT_FALSE(made.IsEmpty());

  // A link planted under a name: the copy is refused, and nothing outside changes.
  ASSERT_EQ(::symlink(outside.c_str(), box.Path("made/planted").c_str()), 0);
  EXPECT_THROW(made.CopyIn(program, "planted", false), AppError);
  EXPECT_THROW(made.CopyIn(program, "prog", false), AppError) << "nothing is replaced";
  // Removes the link and not the file it leads to, as the next two checks confirm.
  made.RemoveFile("planted");
  EXPECT_EQ(box.Read("outside/secret"), "root's own\n");
  // 0640 is neither of the modes CopyIn sets, so a change made through the link would show here.
  EXPECT_EQ(LinkModeOf(outside), 0640u);

  // The folder is taken back only while its name still names it.
  made.RemoveFile("prog");
  made.RemoveFile("settings");
  ASSERT_EQ(::rename(box.Path("made").c_str(), box.Path("moved").c_str()), 0);
  // A new folder takes the old name while the handle still holds the moved one. RemoveEmpty
  // compares device and inode, finds two different folders and removes neither.
  box.MakeDir("made");
  EXPECT_THROW(made.RemoveEmpty(), AppError);
  EXPECT_TRUE(box.Exists("made"));
  EXPECT_TRUE(box.Exists("moved"));

  // A handle opened now belongs to the folder that bears the name, so the removal goes through.
  fs::Folder again = fs::Folder::Open(box.Path("made"));
  again.RemoveEmpty();
  EXPECT_FALSE(box.Exists("made"));
}

TEST(Folder, AFolderOthersMayWriteOrOwnIsNotOurOwn) {
  Sandbox box;
  const std::string open = box.MakeDir("open");
  ::chmod(open.c_str(), 0777);
  EXPECT_THAT(fs::Folder::Open(open).NotOwnProblem(), HasSubstr("may be written by all users"));
  // Giving a folder away needs root, so the owner check is left out for other users.
  if (::geteuid() != 0) return;
  const std::string theirs = box.MakeDir("theirs");
  ASSERT_EQ(::chown(theirs.c_str(), kNobody, kNobody), 0);
  EXPECT_THAT(fs::Folder::Open(theirs).NotOwnProblem(), HasSubstr("belongs to another user"));
}

}  // namespace
}  // namespace ql
