// Links, devices and what a run refuses on POSIX: the kernel follows links,
// but for the program's one rule of its own in sticky directories; a device
// or FIFO is written through; and what a plain open for writing refuses is
// refused with its reason.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

#include "FileChecks.h"
#include "Moments.h"
#include "ProgramRun.h"
#include "TestSupport.h"
#include "TreeTable.h"

namespace {

WORDGEN_TREE_TABLE(WordgenLinksTable);

// Runs the program with "../fake" in place of its /proc/self/fd, where the
// kernel tells where each open file is.
const char kFakeFds[] =
    "unshare --mount sh -c "
    "'mount --bind ../fake /proc/$$/fd && exec \"$0\"'";

// The shell command that makes a device `name` in the tree with the numbers
// of `device`: a fault must not replace the system's.
std::string MakeDevice(const std::string& name,
                       const std::string& device = "/dev/null") {
  return "mknod " + name + " c $((0x$(stat -c %t " + device +
         "))) $((0x$(stat -c %T " + device + ")))";
}

// The program's own rule, whatever the system's settings, as a table of
// its factors: what has the name, whose it is, and what its directory
// allows.  Only another user's link or file in a sticky directory that
// others may write is refused; every other is followed by the run itself,
// not left to the plain write, and renamed.  One's own is in a directory
// of another user's.
std::vector<TreeCase> StickyRuleRows() {
  struct Factor {
    const char* words;
    std::string setup;
  };
  const Factor kinds[] = {
      {"link", "ln -s ../victim.txt input.txt"},
      {"file", "echo old >input.txt && chmod 0666 input.txt"}};
  const Factor owners[] = {
      {"another user's", "chown -h 65534:65534 input.txt"},
      {"one's own", "chown 65534 ."},
      {"the directory owner's", "chown 65534 . && chown -h 65534 input.txt"}};
  const Factor dirs[] = {{"sticky and writable by others", "chmod 1777 ."},
                         {"sticky, not writable by others", "chmod 1755 ."},
                         {"writable by others, not sticky", "chmod 0777 ."}};
  std::vector<TreeCase> rows;
  for (const Factor& kind : kinds) {
    for (const Factor& owner : owners) {
      for (const Factor& dir : dirs) {
        const bool refused = &owner == &owners[0] && &dir == &dirs[0];
        const bool link = &kind == &kinds[0];
        TreeCase row(std::string(owner.words) + " " + kind.words +
                     " in a directory " + dir.words +
                     (refused ? " is refused" : " is renamed"));
        row.Setup(dir.setup).Setup(kind.setup).Setup(owner.setup).NeedsRoot();
        if (refused) {
          row.Fails("Permission denied").Kept("input.txt");
        } else if (link) {
          row.Kept("input.txt").Renamed("../victim.txt");
        } else {
          row.Renamed("input.txt");
        }
        rows.push_back(std::move(row));
      }
    }
  }
  return rows;
}

std::vector<TreeCase> LinkRows() {
  return {
      // What a plain open refuses is refused with its reason.
      TreeCase("a directory is refused with its reason")
          .Setup("mkdir input.txt")
          .Fails("Is a directory")
          .Kept("input.txt"),
      TreeCase("a file the user may not write is refused with its reason")
          .Setup("chown 65534 . && echo old >input.txt && "
                 "chown 65534:65534 input.txt && chmod 0444 input.txt")
          .NeedsRoot()
          .AsPlainUser()
          .Fails("Permission denied")
          .Kept("input.txt"),
      // An append-only file, which the plain write's open refuses, is
      // refused, with no new file linked in beside it.
      TreeCase("an append-only file is refused with its reason")
          .Setup("echo old >input.txt && chattr +a input.txt")
          .NeedsRoot()
          .Needs("touch ../probe && chattr +a ../probe && chattr -a ../probe")
          .At(NeverAt("link", "@new"))
          .Fails("Operation not permitted")
          .Kept("input.txt")
          .Then([](const fs::path& run) {
            EXPECT_TRUE(ShellSucceedsIn(run, "chattr -a input.txt"));
          }),
      // A device is written through, never replaced.
      TreeCase("a device node is written through")
          .Setup(MakeDevice("input.txt"))
          .NeedsRoot()
          .InPlace("input.txt")
          .Then([](const fs::path& run) {
            EXPECT_TRUE(
                fs::is_character_file(fs::symlink_status(run / "input.txt")));
          }),
      TreeCase("a link to a device node is written through")
          .Setup(MakeDevice("null") + " && ln -s null input.txt")
          .NeedsRoot()
          .Kept("input.txt")
          .InPlace("null")
          .Then([](const fs::path& run) {
            EXPECT_TRUE(
                fs::is_character_file(fs::symlink_status(run / "null")));
          }),
      TreeCase("a link to a device that is always full fails with its reason")
          .Setup(MakeDevice("full", "/dev/full") + " && ln -s full input.txt")
          .NeedsRoot()
          .Fails("No space left on device")
          .Kept("input.txt"),
      // Through a link too, a file with two names is written in place, so
      // that both get the list.
      TreeCase("a link to a file with two names writes it in place")
          .Setup("ln ../victim.txt ../second.txt && ln -s ../victim.txt "
                 "input.txt")
          .InPlace("../victim.txt")
          .Then([](const fs::path& run) {
            EXPECT_EQ(ReadFile(run / "../second.txt"),
                      ReadFile(run / "../victim.txt"));
          }),
      // A file that the plain open creates through a link gets the
      // permissions of any new file.
      TreeCase("a link to a missing file creates it, under umask 002")
          .Setup("ln -s ../new.txt input.txt")
          .Umask("002")
          .Created("../new.txt")
          .Then(ModeIs("../new.txt", 0664)),
      TreeCase("a link to a name of the longest length renames its file")
          .Setup("echo old >" + std::string(255, 'n') + " && ln -s " +
                 std::string(255, 'n') + " input.txt")
          .Kept("input.txt")
          .Renamed(std::string(255, 'n')),
      // A FIFO is refused without waiting for a reader; the rule holds
      // for the file a link leads to too, in its own directory.
      TreeCase("another user's FIFO in a sticky directory, with no reader, is "
               "refused at once")
          .OnlyTheLinuxWriter("judges a FIFO without waiting for its reader")
          .Setup("chmod 1777 . && mkfifo -m 0666 input.txt && "
                 "chown 65534 input.txt")
          .NeedsRoot()
          .Under("timeout 20")
          .Fails("Permission denied")
          .Kept("input.txt"),
      // Elsewhere the system cannot tell where the file a link leads to is,
      // and the rule is the name's alone.
      TreeCase("another user's file that a link leads to, in a sticky "
               "directory, is refused")
          .OnOtherSystems(TreeCase("not judged there")
                              .Kept("input.txt")
                              .InPlace("../shared/file"))
          .Setup("mkdir -m 1777 ../shared && echo old >../shared/file && "
                 "chown 65534 ../shared/file && ln -s ../shared/file input.txt")
          .NeedsRoot()
          .Fails("Permission denied")
          .Kept("../shared/file"),
      TreeCase("another user's FIFO that a link leads to, in a sticky "
               "directory, with no reader, is refused at once")
          .OnlyTheLinuxWriter("judges the FIFO a link leads to")
          .Setup("mkdir -m 1777 ../shared && mkfifo ../shared/fifo && "
                 "chown 65534 ../shared/fifo && ln -s ../shared/fifo input.txt")
          .NeedsRoot()
          .Under("timeout 20")
          .Fails("Permission denied")
          .Kept("input.txt"),
      // The last attempt, the plain write, and a run out of descriptors,
      // which turns to it, hold to the rule too.
      // Elsewhere the first open of the directory is the plain write's
      // own, and where it fails, the open decides.
      TreeCase("another user's link in a sticky directory is refused where the "
               "directory's open finds no descriptor free")
          .OnOtherSystems(TreeCase("not judged there")
                              .Kept("input.txt")
                              .InPlace("../victim.txt"))
          .Setup("chmod 1777 . && ln -s ../victim.txt input.txt && "
                 "chown -h 65534:65534 input.txt")
          .NeedsRoot()
          .At(FailAt("read", ".", "EMFILE"))
          .At(FailAt("look", ".", "EMFILE"))
          .Fails("Permission denied")
          .Kept("input.txt"),
      TreeCase("another user's file in a sticky directory is refused where the "
               "directory's open finds no descriptor free")
          .OnOtherSystems(TreeCase("not judged there").InPlace("input.txt"))
          .Setup("chmod 1777 . && echo old >input.txt && "
                 "chown 65534:65534 input.txt && chmod 0666 input.txt")
          .NeedsRoot()
          .At(FailAt("read", ".", "EMFILE"))
          .At(FailAt("look", ".", "EMFILE"))
          .Fails("Permission denied")
          .Kept("input.txt"),
      TreeCase(
          "another user's FIFO that a link leads to, in a sticky directory, "
          "with no reader and one descriptor free, is refused at once")
          .OnlyTheLinuxWriter("judges the FIFO a link leads to")
          .Setup("mkdir -m 1777 ../shared && mkfifo ../shared/fifo && "
                 "chown 65534 ../shared/fifo && ln -s ../shared/fifo input.txt")
          .NeedsRoot()
          .Under("timeout 20 " + WithFreeDescriptors(1))
          .Fails("Permission denied")
          .Kept("input.txt"),
      // The plain write judges what it opened too: here another user's file
      // that a link to a missing file finds, where the run could not look
      // input.txt up, and so took it for no link.
      TreeCase("another user's file that the plain write finds through a link "
               "to a missing file is refused")
          .OnOtherSystems(TreeCase("not judged there").InPlace("../shared/f"))
          .Setup("mkdir -m 1777 ../shared && ln -s ../shared/f input.txt")
          .NeedsRoot()
          .At(Every(FailAt("stat", "input.txt", "ENOENT")))
          .Holding(HoldAt("create", "input.txt"),
                   AnotherUsersFile("../shared/f"))
          .Fails("Permission denied")
          .Kept("../shared/f"),
      TreeCase("another user's file that a link leads to, in a sticky "
               "directory, with one descriptor free, is refused")
          .OnOtherSystems(TreeCase("not judged there")
                              .Kept("input.txt")
                              .InPlace("../shared/file"))
          .Setup("mkdir -m 1777 ../shared && echo old >../shared/file && "
                 "chown 65534 ../shared/file && ln -s ../shared/file input.txt")
          .NeedsRoot()
          .Under(WithFreeDescriptors(1))
          .Fails("Permission denied")
          .Kept("../shared/file"),
      TreeCase("a plain user's own file in root's sticky directory is written "
               "in place")
          .Setup("chmod 1777 . && echo old >input.txt && "
                 "chown 65534 input.txt")
          .NeedsRoot()
          .AsPlainUser()
          .InPlace("input.txt"),
      TreeCase("another user's file in root's sticky directory is refused to a "
               "plain user")
          .Setup("chmod 1777 . && echo old >input.txt && "
                 "chown 1234 input.txt && chmod 0666 input.txt")
          .NeedsRoot()
          .AsPlainUser()
          .Fails("Permission denied")
          .Kept("input.txt"),
      TreeCase("a plain user's own link in root's sticky directory is followed")
          .Setup("chmod 1777 . && chmod 0666 ../victim.txt && "
                 "ln -s ../victim.txt input.txt && chown -h 65534 input.txt")
          .NeedsRoot()
          .AsPlainUser()
          .Kept("input.txt")
          .InPlace("../victim.txt"),
      // Links past the first are the kernel's to judge, by the system's
      // setting, and a path that the kernel refuses is refused with its
      // reason: these rows expect what the plain open gives.
      TreeCase("another user's link further on in a chain does what the plain "
               "open does")
          .Setup("mkdir -m 1777 shared && ln -s ../../victim.txt shared/hop "
                 "&& chown -h 65534 shared/hop && ln -s shared/hop input.txt")
          .NeedsRoot()
          .AsThePlainOpen()
          .Kept("input.txt"),
      TreeCase("another user's link to a directory on the way does what the "
               "plain open does")
          .Setup("mkdir -m 1777 shared && ln -s ../.. shared/up && "
                 "chown -h 65534 shared/up && "
                 "ln -s shared/up/victim.txt input.txt")
          .NeedsRoot()
          .AsThePlainOpen()
          .Kept("input.txt"),
      TreeCase("a link to a file with a slash after it does what the plain "
               "open does")
          .Setup("ln -s ../victim.txt/ input.txt")
          .AsThePlainOpen()
          .Kept("input.txt"),
      TreeCase("a link to a file's dot entry does what the plain open does")
          .Setup("ln -s ../victim.txt/. input.txt")
          .AsThePlainOpen()
          .Kept("input.txt"),
      TreeCase("a link through a file and back does what the plain open does")
          .Setup("ln -s ../victim.txt/../victim.txt input.txt")
          .AsThePlainOpen()
          .Kept("input.txt"),
      TreeCase("a link into a directory the user may not search, slash after "
               "it, does what the plain open does")
          .Setup("mkdir -m 0700 ../d0 && mkdir ../d0/e && "
                 "ln -s ../d0/e/ input.txt")
          .NeedsRoot()
          .AsPlainUser()
          .AsThePlainOpen()
          .Kept("input.txt"),
      TreeCase("a link to the dot entry of a directory the user may not search "
               "does what the plain open does")
          .Setup("mkdir -m 0700 ../d0 && ln -s ../d0/. input.txt")
          .NeedsRoot()
          .AsPlainUser()
          .AsThePlainOpen()
          .Kept("input.txt"),
      TreeCase("a link to a missing name with a slash after it does what the "
               "plain open does")
          .Setup("ln -s new.txt/ input.txt")
          .AsThePlainOpen()
          .Kept("input.txt"),
      TreeCase("a link to the directory it is in, \"./\", does what the plain "
               "open does")
          .Setup("ln -s ./ input.txt")
          .AsThePlainOpen()
          .Kept("input.txt"),
      TreeCase("a link to the directory above, \"../\", does what the plain "
               "open does")
          .Setup("ln -s ../ input.txt")
          .AsThePlainOpen()
          .Kept("input.txt"),
      // Where the kernel cannot tell where the file that a link leads to
      // is, or names another file, the file is written in place.  Every
      // descriptor the program may get names "other.txt".
      // A link into /proc that leads to a descriptor the run does not
      // have: the plain write's reason, not what the run's own descriptor
      // of that number is.
      TreeCase("a link to /proc/self/fd/3, with no descriptor 3, fails as the "
               "plain open fails")
          .Setup("ln -s /proc/self/fd/3 input.txt")
          .Under("sh -c 'exec 3>&- && exec \"$0\" \"$@\"'")
          .Fails("No such file or directory")
          .Kept("input.txt"),
      // A run's closed standard error is /dev/null, where a link to it
      // leads.
      TreeCase("a link to standard error, closed, is kept")
          .Setup("ln -s /dev/stderr input.txt")
          .Under("sh -c 'exec \"$0\" \"$@\" 2>&-'")
          .Kept("input.txt"),
      // The new file is linked by its descriptor, where the kernel lets the
      // run, and through /proc where it does not.
      TreeCase(
          "a file, where the kernel cannot tell where files are, is renamed")
          .Setup("echo old >input.txt && mkdir ../fake")
          .NeedsRoot()
          .Under(kFakeFds)
          .Needs("unshare --mount true")
          .Renamed("input.txt"),
      // A link to a file that is open already, which the kernel follows to
      // that very file, is written through as a plain open would: standard
      // output, here a pipe, and a file that is deleted but still open.
      // Neither is replaced, and nothing is made beside the link.
      TreeCase("a link to standard output, a pipe, is written through")
          .Setup("ln -s /dev/stdout input.txt")
          .Under("sh -c '\"$0\" \"$@\" | cat >../printed'")
          .Kept("input.txt")
          .Then([](const fs::path& run) { ExpectList(run / "../printed"); }),
      TreeCase("a link to a file deleted but still open writes that file")
          .Setup("echo old >held.txt")
          .Under("sh -c 'exec 3<held.txt && rm held.txt && ln -s "
                 "/proc/self/fd/3 input.txt && \"$0\" \"$@\" && cat <&3 "
                 ">../printed'")
          .Leaves({"input.txt"})
          .OutcomeShownBy("what the deleted file's reader read, ../printed")
          .Then([](const fs::path& run) {
            EXPECT_TRUE(fs::is_symlink(run / "input.txt"));
            ExpectList(run / "../printed");
          }),
      // Where the file to replace is the run's own standard output, whoever
      // holds it goes on writing to it: it is emptied and written in place,
      // as the plain write does, and what the shell writes after the run
      // lands after the list, through a link to /dev/stdout or as
      // "input.txt" itself.
      TreeCase(
          "the run's own standard output, through a link, is written through")
          .Setup("ln -s /dev/stdout input.txt")
          .Under("sh -c '{ echo before; \"$0\" \"$@\"; echo after; } "
                 ">>log.txt'")
          .Leaves({"input.txt", "log.txt"})
          .Kept("input.txt")
          .OutcomeShownBy("log.txt, the standard output the link leads to")
          .Then([](const fs::path& run) {
            ExpectListThen(run / "log.txt", "after");
          }),
      TreeCase("the run's own standard output, input.txt itself, is created in "
               "place")
          .Under("sh -c '{ echo before; \"$0\" \"$@\"; echo after; } "
                 ">>input.txt'")
          .Created("input.txt", "after"),
      TreeCase("a link, where the kernel cannot tell where its file is, writes "
               "its file in place")
          .Setup("ln -s ../victim.txt input.txt && mkdir ../fake")
          .NeedsRoot()
          .Under(kFakeFds)
          .Needs("unshare --mount true")
          .Kept("input.txt")
          .InPlace("../victim.txt"),
      TreeCase("a link, where the kernel names another file for its file, "
               "writes its file in place")
          .Setup("ln -s ../victim.txt input.txt && echo other >other.txt && "
                 "mkdir ../fake && for fd in $(seq 3 99); do "
                 "ln -s \"$PWD/other.txt\" ../fake/$fd; done")
          .NeedsRoot()
          .Under(kFakeFds)
          .Needs("unshare --mount true")
          .InPlace("../victim.txt")
          .Kept("other.txt")};
}

INSTANTIATE_TEST_SUITE_P(Links, WordgenLinksTable,
                         ::testing::ValuesIn(LinkRows()), RowName());
INSTANTIATE_TEST_SUITE_P(StickyRule, WordgenLinksTable,
                         ::testing::ValuesIn(StickyRuleRows()), RowName());

// "input.txt" a FIFO in a fresh directory, with a reader that opened it
// without waiting for a writer, so that wordgen finds a reader.
class WordgenFifoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(mkfifo(fifo_.c_str(), 0600), 0);
    reader_ = open(fifo_.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader_, 0);
  }
  void TearDown() override {
    if (reader_ >= 0) close(reader_);
  }

  TempDir dir_;
  const fs::path fifo_ = dir_.path() / "input.txt";
  int reader_ = -1;
};

// A FIFO is written through, not replaced: its reader gets the whole list,
// which the pipe holds until it is read.
TEST_F(WordgenFifoTest, IsWrittenThrough) {
  const Result run = RunWordgen(dir_.path());

  std::string list;
  char buffer[4096];
  for (ssize_t size; (size = read(reader_, buffer, sizeof buffer)) > 0;)
    list.append(buffer, static_cast<std::size_t>(size));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(IsWholeList(list));
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(fifo_)));
  EXPECT_EQ(dir_.Entries(), Names{"input.txt"});
}

// A FIFO's write may wait for a reader that never reads: signals are not
// held then, so SIGTERM still ends the run.  The pipe holds 4 KiB here,
// less than the list, and its reader reads nothing.
TEST_F(WordgenFifoTest, ASignalEndsAWriteNoOneReads) {
  ASSERT_GE(fcntl(reader_, F_SETPIPE_SZ, 4096), 0);
  // timeout sends SIGTERM after a second, and SIGKILL five seconds later:
  // it exits 124 where SIGTERM ended the run, 137 where SIGKILL had to.
  const Result run = RunInShell(dir_.path(), "", "timeout -k 5 1");
  EXPECT_EQ(run.status, 124) << run.err;
  EXPECT_EQ(dir_.Entries(), Names{"input.txt"});
}

}  // namespace
