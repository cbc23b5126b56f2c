// Replacing input.txt on POSIX, and what the file keeps: renamed into place
// where that keeps its owner, mode, ACL and attributes, written in place
// where a rename would lose them or cannot be done, and the new file that
// takes its place.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "FileChecks.h"
#include "Moments.h"
#include "ProgramRun.h"
#include "TestSupport.h"
#include "TreeTable.h"

namespace {

WORDGEN_TREE_TABLE(WordgenReplacingTable);

// The ACL and extended attributes of "input.txt" in "run", as the ACL and
// attribute tools show them.
const char kAttributes[] =
    "{ getfacl -p input.txt && getfattr -d -m - input.txt; }";

// Checks that "input.txt" in "run" has the ACL and attributes it had,
// which the setup kept in "../attributes".
void ExpectSameAttributes(const fs::path& run) {
  EXPECT_EQ(ShellOutputIn(run, kAttributes), ReadFile(run / "../attributes"));
}

const char kAclTools[] =
    "command -v setfacl && command -v setfattr && touch ../probe && "
    "setfacl -m u:1234:r ../probe && setfattr -n user.x -v 1 ../probe";

const char kAppendOnly[] =
    "mkdir ../probe && chattr +a ../probe && chattr -a ../probe";

const std::string kOneFreeDescriptor = WithFreeDescriptors(1);

// Lets "run" shrink again, so that the tree can go.  What the run leaves is
// compared after this, so the comparison sees it.
void LetItShrink(const fs::path& run) {
  EXPECT_TRUE(ShellSucceeds("chattr -a '" + run.string() + "'"));
}

// A run on a file of an XFS file system mounted on "run", with settings
// of XFS's own, which it keeps, `renamed` into place or else written in
// place; what the run left, as xfs_io shows it, is kept beside "run".
TreeCase XfsRow(std::string name, bool renamed) {
  // But for the flag that says whether it has extended attributes, which
  // XFS sets.
  const char kSettings[] =
      "{ echo xflags $(($(xfs_io -c stat input.txt | sed -n \"s/.*xflags = "
      "\\(0x[0-9a-f]*\\).*/\\1/p\") & 0x7fffffff)); xfs_io -c stat "
      "input.txt | grep -E \"extsize|projid\"; }";
  return TreeCase(std::move(name))
      .NeedsRoot()
      .Needs(
          "command -v mkfs.xfs && command -v xfs_io && "
          "truncate -s 300M ../xfs.img && mkfs.xfs -q ../xfs.img && "
          "unshare --mount true")
      .Under(std::string("unshare --mount sh -c 'mount -o loop ../xfs.img "
                         "\"$PWD\" && cd \"$PWD\" && touch input.txt && "
                         "xfs_io -c \"extsize 1m\" -c \"chattr +fS\" -c "
                         "\"chproj 42\" input.txt && echo old >input.txt && ") +
             kSettings +
             " >../before && stat -c %i input.txt >../inode && "
             "\"$0\" \"$@\"; s=$?; " +
             kSettings +
             " >../after; stat -c %i input.txt >../inode.after; "
             "wc -l <input.txt >../lines; ls -A >../entries; exit $s'")
      .Leaves({})
      .OutcomeShownBy("the inode numbers kept in its mount namespace")
      .Then([renamed](const fs::path& run) {
        EXPECT_EQ(ReadFile(run / "../lines"), "1500\n");
        EXPECT_EQ(ReadFile(run / "../entries"), "input.txt\n");
        EXPECT_EQ(ReadFile(run / "../after"), ReadFile(run / "../before"));
        EXPECT_EQ(
            ReadFile(run / "../inode.after") != ReadFile(run / "../inode"),
            renamed && !kEveryRunIsThePlainWrite);
      });
}

// A row: a file with the chattr flags `flags` keeps them, and is renamed
// into place.
TreeCase KeepsItsFlags(std::string name, const std::string& flags) {
  return TreeCase(std::move(name))
      .Setup("echo old >input.txt && chattr " + flags +
             " input.txt && lsattr input.txt >../flags")
      .Needs("touch ../probe && chattr " + flags + " ../probe")
      .Renamed("input.txt")
      .Then([](const fs::path& run) {
        EXPECT_EQ(ShellOutputIn(run, "lsattr input.txt"),
                  ReadFile(run / "../flags"));
      });
}

std::vector<TreeCase> ReplacingRows() {
  return {
      // A mode that no new file has: the new one is made 0600.
      TreeCase("a private file keeps its mode, owner and group")
          .Setup("echo old >input.txt && chown 65534:1234 input.txt && "
                 "chmod 0640 input.txt")
          .NeedsRoot()
          .Umask("022")
          .Renamed("input.txt")
          .Then([](const fs::path& run) {
            const FileStatus status = StatusOf(run / "input.txt");
            EXPECT_EQ(status.mode, 0640u);
            EXPECT_EQ(status.owner, 65534u);
            EXPECT_EQ(status.group, 1234u);
          }),
      TreeCase("set-id bits outlive the change of owner")
          .Setup("echo old >input.txt && chown 65534:65534 input.txt && "
                 "chmod 06755 input.txt")
          .NeedsRoot()
          .Renamed("input.txt")
          .Then(ModeIs("input.txt", 06755)),
      TreeCase("a read-only file is renamed for root")
          .Setup("echo old >input.txt && chmod 0444 input.txt")
          .NeedsRoot()
          .Renamed("input.txt")
          .Then(ModeIs("input.txt", 0444)),
      // A new file gets 0666 less the umask, a replaced one keeps its mode.
      TreeCase("a missing name is created with mode 0664 under umask 002")
          .Umask("002")
          .Created("input.txt")
          .Then(ModeIs("input.txt", 0664)),
      TreeCase("a replaced file keeps its mode under umask 002")
          .Setup("echo old >input.txt && chmod 0604 input.txt")
          .Umask("002")
          .Renamed("input.txt")
          .Then(ModeIs("input.txt", 0604)),
      TreeCase("a missing name is created read-only under umask 0222")
          .Setup("chown 65534 .")
          .NeedsRoot()
          .AsPlainUser()
          .Umask("0222")
          .Created("input.txt")
          .Then(ModeIs("input.txt", 0444)),
      TreeCase("an ACL and an extended attribute are kept")
          .Setup(std::string("echo old >input.txt && chmod 0640 input.txt && "
                             "setfacl -m u:1234:rw input.txt && "
                             "setfattr -n user.note -v kept input.txt && "
                             "setfattr -n user.long -v $(printf %0300d 0) "
                             "input.txt && ") +
                 kAttributes + " >../attributes")
          .Needs(kAclTools)
          .Renamed("input.txt")
          .Then(ExpectSameAttributes),
      TreeCase("no ACL is added from the directory's default ACL")
          .Setup(std::string("echo old >input.txt && "
                             "setfacl -d -m u:1234:rw . && ") +
                 kAttributes + " >../attributes")
          .Needs(kAclTools)
          .Renamed("input.txt")
          .Then(ExpectSameAttributes),
      KeepsItsFlags("the file's own chattr flags are kept", "+A +d"),
      KeepsItsFlags("the DAX flag is kept", "+x"),
      // The plain write keeps the access time; the modification time is
      // the run's.
      TreeCase("the access time is kept")
          .Setup("echo old >input.txt && "
                 "touch -a -d '2020-01-01 00:00:00.5' input.txt && "
                 "stat -c %x input.txt >../atime")
          .Renamed("input.txt")
          .Then([](const fs::path& run) {
            EXPECT_EQ(ShellOutputIn(run, "stat -c %x input.txt"),
                      ReadFile(run / "../atime"));
          }),
      // Its own files never take a closed standard stream's number, where
      // they would be taken for the run's own stream and written in place.
      TreeCase("closed standard streams still rename")
          .Setup("echo old >input.txt")
          .Under("sh -c 'exec \"$0\" <&- >&- 2>&-'")
          .Renamed("input.txt"),
      TreeCase("closed standard streams still rename through a link")
          .Setup("mkdir sub && echo old >sub/real.txt && "
                 "ln -s sub/real.txt input.txt")
          .Under("sh -c 'exec \"$0\" <&- >&- 2>&-'")
          .Kept("input.txt")
          .Renamed("sub/real.txt"),
      // A sandbox may let a run create and write files but never remove or
      // empty one: a missing name still gets the list, and nothing else.
      TreeCase("a sandbox that lets the run create, but not remove or empty")
          .Under(WORDGEN_SANDBOXED)
          .Needs(WORDGEN_SANDBOXED " true")
          .Created("input.txt"),
      // Nor is a file that the run creates in place emptied again, which
      // a sandbox may refuse as this one refuses to empty any file.
      TreeCase("a file created through a link to a missing file is not "
               "emptied again")
          .Setup("mkdir sub && ln -s sub/new.txt input.txt")
          .Traced("-e trace=ftruncate")
          .NeverShows("ftruncate(")
          .Created("sub/new.txt"),
      TreeCase("the Landlock sandbox, for a link to a missing file")
          .Setup("mkdir sub && ln -s sub/new.txt input.txt")
          .Under(WORDGEN_SANDBOXED)
          .Needs(WORDGEN_SANDBOXED " true")
          .Created("sub/new.txt"),
      // Over a file, where the rename is refused, as is the removal of any
      // name the run made for it, the file is written in place, as the
      // plain write writes it, and no name is made; where the sandbox
      // refuses to empty it too, the run fails as the plain write does.
      TreeCase("a sandbox that refuses to rename or remove, over a file")
          .Setup("echo old >input.txt")
          .Under(WORDGEN_SANDBOXED " --may-empty")
          .Needs(WORDGEN_SANDBOXED " true")
          .InPlace("input.txt"),
      TreeCase("a sandbox that refuses to rename, remove or empty, over a file")
          .Setup("echo old >input.txt")
          .Under(WORDGEN_SANDBOXED)
          .Needs(WORDGEN_SANDBOXED " true")
          .Fails("Permission denied")
          .Kept("input.txt"),
      // The plain write needs one descriptor: so does a run.
      TreeCase("one free descriptor writes a file in place")
          .Setup("echo old >input.txt")
          .Under(kOneFreeDescriptor)
          .InPlace("input.txt"),
      TreeCase("one free descriptor creates a missing name in place")
          .Under(kOneFreeDescriptor)
          .Umask("002")
          .Created("input.txt")
          .Then(ModeIs("input.txt", 0664)),
      TreeCase("one free descriptor writes a link's file in place")
          .Setup("ln -s ../victim.txt input.txt")
          .Under(kOneFreeDescriptor)
          .Kept("input.txt")
          .InPlace("../victim.txt"),
      // Where the rename would lose what the file had, or cannot be done,
      // the file is written in place.
      TreeCase("the run's own standard input is written in place")
          .Setup("echo old >input.txt")
          .Under("sh -c 'exec \"$0\" <input.txt'")
          .InPlace("input.txt"),
      // Open for reading alone, so that it is known by its device and
      // inode, not as a writer.
      TreeCase("the run's own standard error is written in place")
          .Setup("echo old >input.txt")
          .Under("sh -c 'exec \"$0\" 2<input.txt'")
          .InPlace("input.txt"),
      // A file under flock(1), whose lock a rename would leave on the old
      // file, is written in place, so that the jobs that take turns by it
      // still do.
      TreeCase("a file under flock(1) is written in place")
          .Setup("echo old >input.txt")
          .Under("timeout 5 flock input.txt")
          .InPlace("input.txt"),
      // flock(1), which holds its own lock on the file, does not keep a run
      // that writes it in place waiting: it takes no part in the runs' turns.
      TreeCase("a file with two links, under flock(1), is written in place")
          .Setup("echo old >input.txt && ln input.txt other.txt")
          .Under("timeout 5 flock input.txt")
          .InPlace("input.txt"),
      TreeCase(
          "the run's own standard output, under flock(1), is written in place")
          .Setup("echo old >input.txt")
          .Under("timeout 5 flock input.txt sh -c 'exec \"$0\" >>input.txt'")
          .InPlace("input.txt"),
      TreeCase("every hard link gets the new list, and no tail of the old "
               "one")
          .Setup("printf '%0100000d\\n' 0 >input.txt && "
                 "ln input.txt other.txt")
          .InPlace("input.txt")
          .Then([](const fs::path& run) {
            EXPECT_EQ(ReadFile(run / "other.txt"), ReadFile(run / "input.txt"));
            EXPECT_EQ(StatusOf(run / "input.txt").links, 2u);
          }),
      TreeCase(
          "a file in a directory the user may not write to is written in place")
          .Setup("echo old >input.txt && chown 65534 input.txt && "
                 "chmod 0555 .")
          .NeedsRoot()
          .AsPlainUser()
          .InPlace("input.txt"),
      TreeCase("a plain user writes another user's file in a sticky directory "
               "in place")
          .Setup("chmod 1777 . && echo old >input.txt && "
                 "chmod 0666 input.txt")
          .NeedsRoot()
          .AsPlainUser()
          .InPlace("input.txt")
          .Then(OwnerIs("input.txt", 0)),
      TreeCase("a file mounted in its place is written in place")
          .Setup("echo old >../bound.txt && touch input.txt")
          .NeedsRoot()
          .Under("unshare --mount sh -c "
                 "'mount --bind ../bound.txt input.txt && exec \"$0\"'")
          .Needs("unshare --mount true")
          .InPlace("../bound.txt")
          .Kept("input.txt"),
      TreeCase("a writable file mounted in a read-only directory is written in "
               "place")
          .Setup("echo old >../bound.txt && touch input.txt")
          .NeedsRoot()
          .Under("unshare --mount sh -c 'mount --bind \"$PWD\" \"$PWD\" && "
                 "mount -o remount,bind,ro \"$PWD\" && cd \"$PWD\" && "
                 "mount --bind ../bound.txt input.txt && exec \"$0\"'")
          .Needs("unshare --mount true")
          .InPlace("../bound.txt"),
      TreeCase("an owner the user namespace does not know writes in place")
          .Setup("echo old >input.txt && chown 1234:1234 input.txt && "
                 "chmod 0666 input.txt")
          .NeedsRoot()
          .Under("unshare --user --map-root-user")
          .Needs("unshare --user --map-root-user true")
          .InPlace("input.txt")
          .Then(OwnerIs("input.txt", 1234)),
      // Another that holds the file open for writing goes on writing to it
      // after the run, as with the plain write: the run's own descriptor,
      // another process's, and one that a link in /proc leads to.  So the
      // file is written in place, and what they write lands after the list.
      TreeCase("another writer, the run's own descriptor, keeps its writes")
          .Setup("echo old >input.txt")
          .Under("sh -c 'exec 3>>input.txt && \"$0\" \"$@\" && echo x >&3'")
          .InPlace("input.txt", "x"),
      TreeCase("another writer, another process, keeps its writes")
          .Setup("echo old >input.txt")
          .Under("sh -c 'mkfifo ../go ../ready || exit 1; (exec 4>>input.txt; "
                 "echo >../ready; read go <../go; echo x >&4) & read ready "
                 "<../ready; \"$0\" \"$@\"; s=$?; echo >../go; wait; exit $s'")
          .InPlace("input.txt", "x"),
      TreeCase(
          "another writer through a link to /proc/self/fd/3 keeps its writes")
          .Setup("echo old >held.txt && ln -s /proc/self/fd/3 input.txt")
          .Under("sh -c 'exec 3>>held.txt && \"$0\" \"$@\" && echo x >&3'")
          .Kept("input.txt")
          .InPlace("held.txt", "x"),
      // XFS's own settings of a file, its flags (here filestreams and no
      // defragmenting), extent size hint and project id, which only a
      // file with no data takes, are kept; where the new file cannot take
      // them, the file is written in place.  A file system of its own, in a
      // mount namespace of the run's own: what the run left there is
      // written to the tree beside it.
      XfsRow("XFS's settings are kept", true),
      XfsRow("XFS's settings that the new file cannot take write in place",
             false)
          .At(FailAt("setfsx", "@new", "EOPNOTSUPP")),
      XfsRow("XFS's settings that the new file does not keep write in place",
             false)
          .At(FailAt("setfsx", "@new", "0")),
      TreeCase("a directory that only grows writes in place")
          .Setup("echo old >input.txt && chattr +a .")
          .NeedsRoot()
          .Needs(kAppendOnly)
          .InPlace("input.txt")
          .Then(LetItShrink),
      // A free name there still gets the new file, linked in whole as the
      // name, never an empty file created in place first.
      TreeCase("a free name in a directory that only grows is linked in")
          .Setup("chattr +a .")
          .NeedsRoot()
          .Needs(kAppendOnly)
          .At(NeverAt("createnew", "input.txt"))
          .Created("input.txt")
          .Then(LetItShrink),
      // statx tells that the directory only grows, but glibc makes up a
      // statx with no attributes from fstatat where the kernel has none, a
      // sandbox may make up its success and fill nothing, and some
      // sandboxes refuse it: the run must find it out another way.
      TreeCase("a directory that only grows, where statx fills nothing, writes "
               "in place")
          .Setup("echo old >input.txt && chattr +a .")
          .NeedsRoot()
          .At(Every(FailAt("statx", ".", "0")))
          .Needs(kAppendOnly)
          .InPlace("input.txt")
          .Then(LetItShrink),
      // What such a statx did not fill is never read: a directory that
      // does not only grow is found so, and the file renamed.
      TreeCase("a directory that does not only grow, where statx fills "
               "nothing, renames")
          .Setup("echo old >input.txt")
          .At(Every(FailAt("statx", ".", "0")))
          .Renamed("input.txt"),
      TreeCase("a directory that only grows, where statx is refused, writes in "
               "place")
          .Setup("echo old >input.txt && chattr +a .")
          .NeedsRoot()
          .At(Every(FailAt("statx", ".", "EPERM")))
          .Needs(kAppendOnly)
          .InPlace("input.txt")
          .Then(LetItShrink),
      // A directory the user may not read, but statx tells what it is.
      TreeCase("a directory the user may not read still renames")
          .Setup("echo old >input.txt && chown 65534:65534 . input.txt && "
                 "chmod 0333 .")
          .NeedsRoot()
          .AsPlainUser()
          .Renamed("input.txt"),
      // Nor may a plain user read it: its flags cannot be read at all.
      TreeCase("a directory that cannot tell it only grows writes in place")
          .Setup("echo old >input.txt && chown 65534 input.txt && "
                 "chmod 0333 . && chattr +a .")
          .NeedsRoot()
          .AsPlainUser()
          .At(Every(FailAt("statx", ".", "EPERM")))
          .Needs(kAppendOnly)
          .InPlace("input.txt")
          .Then(LetItShrink)};
}

INSTANTIATE_TEST_SUITE_P(Replacing, WordgenReplacingTable,
                         ::testing::ValuesIn(ReplacingRows()), RowName());

// The run's own standard stream is known by device and inode: one on
// another file system, with the inode number of "input.txt", is another
// file, and "input.txt" is renamed into place.  Two new file systems of the
// same kind number their first files alike.
TEST(WordgenReplacingTest, AStreamWithAnEqualInodeNumberElsewhereIsAnother) {
  SKIP_UNLESS_THE_LINUX_WRITER("renames a file that is not its own stream");
  SKIP_UNLESS_IT_MAY_MOUNT();
  TempDir dir, scripts;
  const fs::path script = scripts.path() / "run.sh";
  WriteFile(script,
            "mkdir a b && mount -t tmpfs a a && mount -t tmpfs b b && "
            "echo old >a/input.txt && : >b/out && "
            "{ [ $(stat -c %i a/input.txt) = $(stat -c %i b/out) ] || exit 77; "
            "} && before=$(stat -c %i a/input.txt) && cd a && '" +
                std::string(WORDGEN_PATH) +
                "' >>../b/out && [ $(stat -c %i input.txt) != $before ] && "
                "wc -l <input.txt\n");
  const Result run =
      RunInShell(dir.path(), "", "unshare --mount sh", "", script.string());
  if (run.status == 77) GTEST_SKIP() << "the inode numbers differ";
  EXPECT_EQ(run.status, 0) << "not renamed " << run.err;
  EXPECT_EQ(run.out, "1500\n");
}

// The new file that replaces a private one is private from the start, not
// only once it has the old file's mode, nor before it has the old file's
// ACL, which may deny the group what the mode's group bits allow: no one
// but its owner may open it meanwhile.  The run is held as it gives the new
// file its owner, or its ACL, and the test looks at the file then, which
// has no name yet.
void ExpectPrivate(const HeldRun& held) {
  struct stat info {};
  ASSERT_EQ(stat(held.file.c_str(), &info), 0) << held.file;
  EXPECT_EQ(info.st_mode & 07777, 0600u);
}

std::vector<TreeCase> PrivateRows() {
  const std::string privateFile = "echo old >input.txt && chmod 0600 input.txt";
  return {TreeCase("the new file is private as it gets its owner")
              .Setup(privateFile)
              .Umask("022")
              .Holding(HoldAt("chown", "@new"), ExpectPrivate)
              .Renamed("input.txt"),
          TreeCase("the new file is private as it gets an ACL that denies the "
                   "group")
              .Setup("echo old >input.txt && chmod 0660 input.txt && "
                     "setfacl -m g::-,u:1234:rw input.txt")
              .Needs(kAclTools)
              .Umask("022")
              .Holding(HoldAt("setxattr", "@new"), ExpectPrivate)
              .Renamed("input.txt")};
}

INSTANTIATE_TEST_SUITE_P(Private, WordgenReplacingTable,
                         ::testing::ValuesIn(PrivateRows()), RowName());

// The names ".wordgen-" and ten letters or digits that `text`, a trace or
// a report of moments, shows, each once, in order.
std::vector<std::string> TemporaryNamesIn(const std::string& text) {
  std::vector<std::string> names;
  for (std::size_t at = text.find(".wordgen-"); at != std::string::npos;
       at = text.find(".wordgen-", at + 1)) {
    const std::string name = text.substr(at, 19);
    if (std::find(names.begin(), names.end(), name) == names.end())
      names.push_back(name);
  }
  return names;
}

// The temporary name under which the new file is renamed over the old one
// is ".wordgen-" and ten random letters and digits, so that no one can take
// it beforehand: two runs choose two such names, also where the system has
// no random bits to give and the clock stands still, as long as they are
// two processes.
class WordgenRandomNameTest : public ::testing::TestWithParam<bool> {};

TEST_P(WordgenRandomNameTest, TheNewFileHasARandomName) {
  SKIP_UNLESS_THE_LINUX_WRITER("names its new file at random");
  const bool fromTheClock = GetParam();
  std::string frozen;
  if (fromTheClock) {
    frozen = FrozenClock("2026-01-01 00:00:00");
    SKIP_IF_NO_FROZEN_CLOCK(frozen);
  }
  std::vector<std::string> names;
  for (int run = 0; run < 2; ++run) {
    TempDir dir, log;
    const fs::path trace = log.path() / "trace";
    // -f, to follow the run under libfaketime.
    const std::string strace = Strace("-f -e trace=linkat", trace);
    SKIP_IF_UNTRACED(strace);
    std::optional<PlacedMoments> noRandom;
    if (fromTheClock)
      noRandom.emplace(
          std::vector<Moment>{Every(FailAt("random", "-", "ENOSYS"))});
    WriteFile(dir.path() / "input.txt", "old\n");
    const Result result = RunInShell(
        dir.path(), "",
        strace + " " + (noRandom ? noRandom->Wrapper() : "") + " " + frozen);
    ASSERT_EQ(result.status, 0) << result.err;
    if (noRandom) noRandom->ExpectEachCame();
    const std::vector<std::string> used = TemporaryNamesIn(ReadFile(trace));
    ASSERT_EQ(used.size(), 1u) << ReadFile(trace);
    names.push_back(used[0].substr(9));
  }
  for (const std::string& name : names) {
    EXPECT_EQ(name.size(), 10u) << name;
    EXPECT_EQ(name.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz"),
              std::string::npos)
        << name;
    EXPECT_GE(std::set<char>(name.begin(), name.end()).size(), 4u) << name;
  }
  EXPECT_NE(names[0], names[1]);
}

INSTANTIATE_TEST_SUITE_P(Wordgen, WordgenRandomNameTest,
                         ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "FromAStoppedClock"
                                             : "FromTheSystem";
                         });

// Where the system has no random bits to give and the clock stands still,
// the temporary name still differs on every call: a name that is taken
// (every link of the new file fails so) is followed by another, and where
// none can be had the list is written in place.
TEST(WordgenReplacingTest, ATakenNameIsFollowedByAnother) {
  SKIP_UNLESS_THE_LINUX_WRITER("names its new file at random");
  const std::string frozen = FrozenClock("2026-01-01 00:00:00");
  SKIP_IF_NO_FROZEN_CLOCK(frozen);
  TempDir dir;
  const fs::path input = dir.path() / "input.txt";
  // None of the names is the run's, to remove.
  const PlacedMoments placed({Every(FailAt("random", "-", "ENOSYS")),
                              Every(FailAt("link", "@new", "EEXIST")),
                              NeverAt("unlink", "@new")});
  WriteFile(input, "old\n");
  const ino_t before = InodeOf(input);
  const Result run =
      RunInShell(dir.path(), "", placed.Wrapper() + " " + frozen);
  placed.ExpectEachCame();
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(IsWholeList(ReadFile(input)));
  EXPECT_EQ(InodeOf(input), before) << "not written in place";
  EXPECT_EQ(dir.Entries(), Names{"input.txt"});
  EXPECT_EQ(TemporaryNamesIn(placed.Report()).size(), 100u);
}

// Once renamed, the temporary name is no longer the run's: a file that
// another makes under it just after the rename is not removed.  The run is
// held just after its rename, and the test makes that file.
TEST(WordgenReplacingTest, ATemporaryNameIsTheRunsOnlyUntilItIsRenamed) {
  SKIP_UNLESS_THE_LINUX_WRITER("names its new file for an instant");
  TempDir dir;
  WriteFile(dir.path() / "input.txt", "old\n");
  const PlacedMoments placed({HoldAfter("rename", "@new")});
  BackgroundRun run(dir.path(), "", placed.Wrapper());
  std::vector<std::string> names;
  if (placed.WaitUntilHeld(run, 0)) {
    names = TemporaryNamesIn(placed.Report());
    for (const std::string& name : names)
      WriteFile(dir.path() / name, "theirs\n");
  }
  placed.Release(run, 0);
  const Result result = run.Finish();
  placed.ExpectEachCame();
  EXPECT_EQ(result.status, 0) << result.err;
  ASSERT_EQ(names.size(), 1u) << placed.Report();
  EXPECT_EQ(ReadFile(dir.path() / names[0]), "theirs\n");
  EXPECT_TRUE(IsWholeList(ReadFile(dir.path() / "input.txt")));
}

}  // namespace
