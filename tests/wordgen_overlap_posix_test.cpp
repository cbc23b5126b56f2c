// Runs that overlap on POSIX: other runs, readers and programs that rename
// or link files over input.txt while a run is at work.  Each sees it
// replaced at one instant.  A run is held at a moment, the test changes
// the tree, and the run goes on.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "FileChecks.h"
#include "ListModel.h"
#include "Moments.h"
#include "ProgramRun.h"
#include "TestSupport.h"
#include "TreeTable.h"

namespace {

WORDGEN_TREE_TABLE(WordgenOverlapTable);

// Repeated runs, 8 or 32 at a time, 128 in all, replace the file while
// another process reads it: every read finds a whole list, whether "input.txt"
// is the file or a link to a file in another directory.  Runs that meet take
// turns, rather than take each other for a writer or a change and write in
// place.
struct ReaderCase {
  std::string name;
  bool throughLink;
  int atOnce;
};

class WordgenReaderTest : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(WordgenReaderTest, NeverSeesAPartialList) {
  SKIP_UNLESS_THE_LINUX_WRITER(
      "renames, so that a reader sees no part of a list");
  const bool throughLink = GetParam().throughLink;
  TempDir dir;
  fs::create_directory(dir.path() / "sub");
  if (throughLink) fs::create_symlink("sub/real.txt", dir.path() / "input.txt");
  ASSERT_EQ(RunWordgen(dir.path()).status, 0);
  const int atOnce = GetParam().atOnce;
  std::atomic<int> writing{atOnce};
  std::vector<Result> runs(static_cast<std::size_t>(atOnce));
  std::vector<std::thread> writers;
  const std::string each =
      "for i in $(seq " + std::to_string(128 / atOnce) + "); do";
  for (Result& result : runs) {
    writers.emplace_back([&] {
      result = RunInShell(dir.path(), "", each, "|| exit 1; done");
      --writing;
    });
  }
  int reads = 0, partial = 0;
  while (writing > 0) {
    ++reads;
    if (!IsWholeList(ReadFile(dir.path() / "input.txt"))) ++partial;
  }
  for (std::thread& writer : writers) writer.join();
  for (const Result& result : runs) EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(partial, 0) << "of " << reads << " reads";
  EXPECT_EQ(dir.Entries(), (Names{"input.txt", "sub"}));
  EXPECT_EQ(fs::is_symlink(dir.path() / "input.txt"), throughLink);
  EXPECT_EQ(EntriesOf(dir.path() / "sub"),
            throughLink ? Names{"real.txt"} : Names{});
}

INSTANTIATE_TEST_SUITE_P(
    Wordgen, WordgenReaderTest,
    ::testing::Values(ReaderCase{"the file itself, 8 at once", false, 8},
                      ReaderCase{"the file itself, 32 at once", false, 32},
                      ReaderCase{"through a link, 8 at once", true, 8},
                      ReaderCase{"through a link, 32 at once", true, 32}),
    RowName());

// Another run renames its list over "input.txt" after this run opened the
// old file, and before it looked at it: the old file then no longer has
// that name.  Writing it would change it under a reader that holds it, or
// under its other names, and the list would not be in "input.txt"; the run
// must start over on the file that has the name now.  The run is held just
// after its open of "input.txt", for reading where it is to be renamed, for
// writing where it is to be written in place, and the other run is a plain
// mv.  The
// reader's descriptor is not inherited, which would make the run look as if
// it had the file open from its start.
struct LostNameCase {
  std::string name;
  Names others;      // the old file's other names
  std::string open;  // the open it is held after: to read or to write
};

class WordgenLostNameTest : public ::testing::TestWithParam<LostNameCase> {};

TEST_P(WordgenLostNameTest, TheFileThatLostItIsNotWritten) {
  SKIP_UNLESS_THE_LINUX_WRITER(
      "checks that the file it opened still has its name");
  const Names& others = GetParam().others;
  const std::string& opened = GetParam().open;
  TempDir dir;
  const fs::path input = dir.path() / "input.txt";
  std::string old;
  for (int line = 1; line <= 100; ++line) old += std::to_string(line) + "\n";
  WriteFile(input, old);
  for (const std::string& other : others)
    fs::create_hard_link(input, dir.path() / other);
  WriteFile(dir.path() / "other.txt", "other\n");
  const int reader = open(input.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  const PlacedMoments placed({HoldAfter(opened, "input.txt")});
  BackgroundRun background(dir.path(), "", placed.Wrapper());
  if (placed.WaitUntilHeld(background, 0))
    fs::rename(dir.path() / "other.txt", input);
  placed.Release(background, 0);
  const Result run = background.Finish();
  placed.ExpectEachCame();
  std::string held(old.size() + 1, '\0');
  held.resize(static_cast<std::size_t>(
      std::max<ssize_t>(0, read(reader, held.data(), held.size()))));
  close(reader);
  EXPECT_EQ(held, old);
  for (const std::string& other : others)
    EXPECT_EQ(ReadFile(dir.path() / other), old) << other;
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(IsWholeList(ReadFile(input)));
  Names expected = others;
  expected.push_back("input.txt");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(dir.Entries(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Wordgen, WordgenLostNameTest,
    ::testing::Values(LostNameCase{"one name", {}, "read"},
                      LostNameCase{"three names", {"a.txt", "b.txt"}, "open"}),
    RowName());

// The tree table's rows of runs that something overlaps.
// Another user's file, put in the name of the run's own file in a sticky
// directory that others may write once the run is held at `moment`, where
// the setup has made the run's own file and then run `more`: the run
// refuses, and leaves `names`.
TreeCase SwappedIn(std::string name, Moment moment, const std::string& more,
                   Names names) {
  TreeCase row(std::move(name));
  row.Setup(
      "chmod 1777 . && echo old >input.txt && echo theirs >theirs.txt "
      "&& chown 65534:65534 theirs.txt");
  if (!more.empty()) row.Setup(more);
  return row.NeedsRoot()
      .Holding(std::move(moment), "mv theirs.txt input.txt")
      .Fails("Permission denied")
      .Leaves(std::move(names))
      .Kept("input.txt");
}

std::vector<TreeCase> OverlapRows() {
  return {
      // "input.txt" is removed just before the run opens it: the run must
      // find it missing and link its list in as the free name, not make an
      // empty file that a reader would take for an empty list.
      TreeCase("a file removed as it is opened is not made again")
          .Setup("echo old >input.txt")
          .Holding(HoldAt("read", "input.txt"), "rm input.txt")
          .Holding(HoldAt("link", "input.txt"),
                   [](const HeldRun& held) {
                     EXPECT_FALSE(fs::exists(
                         fs::symlink_status(held.run / "input.txt")));
                   })
          .Created("input.txt"),
      // What the run found changes as it is about to rename its list over
      // it: the run is held as it gives the new file its mode, before the
      // list is written and the target checked.  It must not replace what
      // took the place of the file it found, but start over and treat that
      // as it treats any file.  The file a link leads to is renamed over in
      // its own directory only while both names still lead to it, else it
      // is written in place: here another program links "input.txt" to
      // another name of the same file and puts a file of its own in place
      // of the first name.
      TreeCase("a link turned to another name of its file")
          .Setup("mkdir sub && echo old >sub/real.txt && "
                 "ln -s sub/real.txt input.txt")
          .Holding(HoldAt("chmod", "@new"),
                   "ln sub/real.txt sub/other.txt && ln -s sub/other.txt "
                   "turned && mv -T turned input.txt && echo theirs "
                   ">sub/theirs.txt && mv sub/theirs.txt sub/real.txt")
          .InPlace("sub/other.txt")
          .Kept("sub/real.txt")
          .Then([](const fs::path& run) {
            EXPECT_EQ(EntriesOf(run / "sub"), (Names{"other.txt", "real.txt"}));
          }),
      // A file moved away and replaced by a link to it: the link stays a
      // link, and the file gets the list.
      TreeCase("a file moved away and replaced by a link to it")
          .Setup("mkdir sub && echo old >input.txt")
          .Holding(HoldAt("chmod", "@new"),
                   "mv input.txt sub/moved.txt && ln -s sub/moved.txt "
                   "input.txt")
          .Kept("input.txt")
          .Renamed("sub/moved.txt")
          .Then([](const fs::path& run) {
            EXPECT_EQ(EntriesOf(run / "sub"), Names{"moved.txt"});
          }),
      // Another file renamed over it: the list replaces that file, with
      // that file's mode.
      TreeCase("another file renamed over it is renamed over in turn")
          .Setup("echo old >input.txt && chmod 0644 input.txt")
          .Holding(HoldAt("chmod", "@new"),
                   "echo theirs >theirs.txt && chmod 0600 theirs.txt && "
                   "mv theirs.txt input.txt")
          .Renamed("input.txt")
          .Then(ModeIs("input.txt", 0600)),
      // Something takes the name "input.txt" during the run, where the run
      // found it missing, a plain file or a link: a link to a file in
      // another directory, another name of a file there, a file of its
      // own, or nothing.  The run must not replace a link or write through
      // one it did not check, but find the name again and treat what it
      // finds as any file.  The run is held as it links the list in as the
      // free name, by when the new file has the list, or at a link that
      // then fails, so that the run creates the name in place, or as it
      // opens the name: before the open, or after it, before it looked at
      // what it opened.  A name that is missing again gets the new file,
      // linked in.
      TreeCase("a symbolic link where there was nothing renames its file")
          .Setup("mkdir sub && echo old >sub/target.txt")
          .Holding(HoldAt("link", "input.txt"),
                   "ln -s sub/target.txt input.txt")
          .Kept("input.txt")
          .Renamed("sub/target.txt"),
      TreeCase("a hard link where there was nothing is written in place")
          .Setup("mkdir sub && echo old >sub/target.txt")
          .Holding(HoldAt("link", "input.txt"), "ln sub/target.txt input.txt")
          .InPlace("sub/target.txt")
          .Then([](const fs::path& run) {
            EXPECT_EQ(StatusOf(run / "sub/target.txt").links, 2u);
          }),
      TreeCase("a file where there was nothing is renamed over")
          .Holding(HoldAt("link", "input.txt"), "echo other >input.txt")
          .Renamed("input.txt"),
      // The name is then created in place only while it is free, and the
      // file found through the link the next attempt finds is renamed.
      // Both ways of linking the new file in fail, so that the run turns
      // to the create in place, which finds the link.
      TreeCase("a symbolic link where there was nothing, before the name is "
               "created in place, renames its file")
          .Setup("mkdir sub && echo old >sub/target.txt")
          .Holding(Failing(HoldAt("link", "input.txt"), "EXDEV"),
                   "ln -s sub/target.txt input.txt")
          .At(Every(FailAt("link", "input.txt", "EXDEV")))
          .At(MarkAt("createnew", "input.txt"))
          .Kept("input.txt")
          .Renamed("sub/target.txt"),
      TreeCase("a symbolic link put in the name of a file renames its file")
          .Setup("mkdir sub && echo old >sub/target.txt && echo old "
                 ">input.txt")
          .Holding(HoldAt("read", "input.txt"),
                   "rm input.txt && ln -s sub/target.txt input.txt")
          .Kept("input.txt")
          .Renamed("sub/target.txt"),
      TreeCase("nothing where a link was opened gets a new file")
          .Setup("mkdir sub && echo old >sub/target.txt && "
                 "ln -s sub/target.txt input.txt")
          .Holding(HoldAfter("read", "input.txt"), "rm input.txt")
          .At(MarkAt("link", "input.txt"))
          .Created("input.txt")
          .Kept("sub/target.txt"),
      // In a sticky directory that others may write, the file the run
      // opens must be the one it judged just before: another user's file
      // put in its place between the name's status and the open (for
      // reading, or for writing where the file has two names and is
      // written in place), or between the open for reading and the open
      // for writing, which must be the same file, is judged in its turn,
      // and refused.
      // Elsewhere the plain write judges the name alone, before it opens
      // it, and writes what it opens.
      SwappedIn("a file swapped in after the name's status is judged again",
                HoldAfter("stat", "input.txt"), "", {"input.txt"})
          .OnOtherSystems(TreeCase("not judged there").InPlace("input.txt")),
      SwappedIn("a file swapped in after the open for reading is judged "
                "again",
                HoldAfter("read", "input.txt"), "", {"input.txt"}),
      SwappedIn("a file swapped in after the status of a file with two names "
                "is judged again",
                HoldAfter("stat", "input.txt"), "ln input.txt other.txt",
                {"input.txt", "other.txt"})
          .OnOtherSystems(TreeCase("not judged there").InPlace("input.txt")),
      // And the file opened for reading is the one whose status was taken:
      // another user's file that has the name as it is opened for reading,
      // and again once the run checks it before the rename, is never
      // renamed over, however the name changes between.
      TreeCase("another user's file in the name as it is opened for reading, "
               "and again before the rename, is never renamed over")
          .Setup("chmod 1777 . && echo old >input.txt && echo theirs "
                 ">theirs.txt && chown 65534:65534 theirs.txt")
          .NeedsRoot()
          .Holding(HoldAfter("stat", "input.txt"),
                   "mv input.txt mine.txt && mv theirs.txt input.txt")
          .Holding(HoldAfter("read", "input.txt"),
                   "mv input.txt theirs.txt && mv mine.txt input.txt")
          .Holding(HoldAt("chmod", "@new"),
                   "mv input.txt mine.txt && mv theirs.txt input.txt")
          .Fails("Permission denied")
          .Leaves({"input.txt", "mine.txt"})
          .Kept("input.txt"),
      // The file opened for reading, whose attributes the new file takes,
      // must be the one whose status was taken: another file with an attribute
      // of its
      // own that has the name just for that open is not taken for it.
      TreeCase("another file that has the name just as it is opened for "
               "reading gives the new file nothing")
          .Setup("echo old >input.txt && echo theirs >theirs.txt && "
                 "setfattr -n user.theirs -v 1 theirs.txt")
          .Needs("command -v setfattr && command -v getfattr && touch "
                 "../probe && setfattr -n user.x -v 1 ../probe")
          .Holding(Moment{"read", "input.txt", "hold+hold-after"},
                   [](const HeldRun& held) {
                     // Before the open, the other file takes the name; after
                     // it, the old one has it again.
                     const fs::path run = held.run;
                     if (fs::exists(run / "theirs.txt")) {
                       fs::rename(run / "input.txt", run / "old.txt");
                       fs::rename(run / "theirs.txt", run / "input.txt");
                     } else {
                       fs::rename(run / "input.txt", run / "theirs.txt");
                       fs::rename(run / "old.txt", run / "input.txt");
                     }
                   })
          .Times(2)
          .Renamed("input.txt")
          .Then([](const fs::path& run) {
            EXPECT_EQ(ShellOutputIn(run, "getfattr -d input.txt"), "");
          }),
      // So is a link of another user's swapped in for the file.
      TreeCase("a link swapped in after the name's status is judged again")
          .OnOtherSystems(TreeCase("not judged there")
                              .Kept("input.txt")
                              .InPlace("../victim.txt"))
          .Setup("chmod 1777 . && echo old >input.txt")
          .NeedsRoot()
          .Holding(HoldAfter("stat", "input.txt"),
                   "ln -s ../victim.txt theirs && chown -h 65534 theirs && "
                   "mv -T theirs input.txt")
          .Fails("Permission denied")
          .Kept("input.txt"),
      // A free name in a sticky directory, where the file system has no
      // unnamed files, is created in place only while it is free: another
      // user's file that takes it meanwhile is judged, and refused.
      TreeCase("another user's file that takes the free name before it is "
               "created in place is refused")
          .Setup("chmod 1777 .")
          .NeedsRoot()
          .At(FailAt("tmpfile", ".", "EOPNOTSUPP"))
          .Holding(HoldAt("createnew", "input.txt"),
                   AnotherUsersFile("input.txt"))
          .Fails("Permission denied")
          .Kept("input.txt"),
      // Through a link to a missing file, another user's file that the
      // open through the link then finds, in a sticky directory, is judged
      // and refused.
      TreeCase(
          "another user's file that a link to a missing file finds is refused")
          .OnOtherSystems(TreeCase("not judged there").InPlace("../shared/f"))
          .Setup("mkdir -m 1777 ../shared && ln -s ../shared/f input.txt")
          .NeedsRoot()
          .Holding(HoldAt("create", "input.txt"),
                   AnotherUsersFile("../shared/f"))
          .Fails("Permission denied")
          .Kept("../shared/f"),
      // The file a link led to when the run judged it is the one it opens:
      // a link turned meanwhile to another user's file is judged in turn.
      TreeCase(
          "a link turned to another user's file after the look at its file")
          .Setup("mkdir -m 1777 ../shared && echo mine >../shared/mine && " +
                 AnotherUsersFile("../shared/theirs") +
                 " && ln -s ../shared/mine input.txt")
          .NeedsRoot()
          .Holding(HoldAt("locate", "../shared/mine"),
                   "ln -sfn ../shared/theirs input.txt")
          .Fails("Permission denied")
          .Kept("../shared/theirs"),
      // A link put in the name of a file to be written in place is not
      // followed by the check that the file still has its name: the
      // attempt starts over, and the link, another user's in a sticky
      // directory, is judged and refused.
      TreeCase("another user's link to the file, put in its name before it is "
               "written in place, is refused")
          .OnOtherSystems(TreeCase("written as it was opened")
                              .Kept("input.txt")
                              .InPlace("other.txt"))
          .Setup(
              "chmod 1777 . && echo old >input.txt && ln input.txt other.txt")
          .NeedsRoot()
          .Holding(HoldAt("lock", "input.txt"),
                   "ln -s other.txt theirs && chown -h 65534 theirs && "
                   "mv -T theirs input.txt")
          .Fails("Permission denied")
          .Kept("input.txt")
          .Kept("other.txt"),
      // Nor is a link put in the name after its status followed by the open
      // for writing, which would wait for their FIFO's reader for ever.
      TreeCase("another user's link to their FIFO, put in the name after its "
               "status, is refused at once")
          .OnlyTheLinuxWriter("judges a FIFO without waiting for its reader")
          .Setup("chmod 1777 . && echo old >input.txt && ln input.txt "
                 "other.txt && mkfifo -m 0666 ../fifo && chown 65534 ../fifo")
          .NeedsRoot()
          .Under("timeout 20")
          .Holding(HoldAfter("stat", "input.txt"),
                   "ln -s ../fifo theirs && chown -h 65534 theirs && "
                   "mv -T theirs input.txt")
          .Fails("Permission denied")
          .Kept("input.txt"),
      // The open for reading does not wait for a FIFO's writer: a FIFO put
      // in the name after its status is found to be another file, and is
      // written through to its reader on the next attempt.
      TreeCase("a FIFO with a reader, put in the name after its status, is "
               "written through")
          .Setup("echo old >input.txt && mkfifo fifo && ln fifo ../reader")
          .Under("sh -c 'timeout 10 cat ../reader >../printed & "
                 "timeout 10 \"$0\" \"$@\"; s=$?; wait; exit $s'")
          .Holding(HoldAfter("stat", "input.txt"), "mv fifo input.txt")
          .Leaves({"input.txt"})
          .InPlace("input.txt")
          .Then([](const fs::path& run) { ExpectList(run / "../printed"); }),
      // A link to a missing file that is a file by the time the run would
      // create one through it: the run starts over, and renames over it.
      TreeCase("a file put where a link to a missing file was is renamed over")
          .Setup("ln -s missing.txt input.txt")
          .Holding(HoldAfter("look", "input.txt"),
                   "rm input.txt && echo theirs >input.txt")
          .Renamed("input.txt"),
      // Through a link, the file it led to goes between the look at it and
      // its open for writing: the run starts over, and the link, which now
      // leads nowhere, gets a new file, as the plain open would make it.
      // The run is held as it asks the kernel where the file is, once it
      // has the look open.
      TreeCase("a file gone after the look starts the run over")
          .Setup("mkdir sub && echo old >sub/target.txt && "
                 "ln -s sub/target.txt input.txt")
          .Holding(HoldAt("locate", "sub/target.txt"), "rm sub/target.txt")
          .Kept("input.txt")
          .Created("sub/target.txt"),
      // Another program renames a file of its own over "input.txt" each
      // time the run takes the name's status to check that it still has
      // the file it found: no run fails.
      TreeCase("a renamer that never stops fails no run")
          .Setup("echo old >input.txt")
          .Holding(Every(HoldAt("stat", "input.txt")),
                   "echo theirs >theirs.txt && mv theirs.txt input.txt")
          .ThePlainWriteAfterSevenAttempts()};
}

INSTANTIATE_TEST_SUITE_P(Overlap, WordgenOverlapTable,
                         ::testing::ValuesIn(OverlapRows()), RowName());

// Another run that looks at the file, holding it open for reading with a
// shared lock of its own, is no writer to keep and holds no lock of
// another program's: this run renames over the file, writing nothing in
// place.  The other run is held just after its look; then it starts over,
// and renames in turn.
TEST(WordgenOverlapTest, AnotherRunsLookIsNoWriter) {
  SKIP_UNLESS_THE_LINUX_WRITER("renames where nothing can be lost by it");
  TempDir dir;
  WriteFile(dir.path() / "input.txt", "old\n");
  const ino_t old = InodeOf(dir.path() / "input.txt");
  const PlacedMoments looking({HoldAfter("read", "input.txt")}),
      asking({MarkAt("rename", "@new"), NeverAt("open", "input.txt")});
  BackgroundRun other(dir.path(), "", looking.Wrapper());
  ASSERT_TRUE(looking.WaitUntilHeld(other, 0)) << other.Finish().err;
  const Result first = RunInShell(dir.path(), "", asking.Wrapper());
  const ino_t renamed = InodeOf(dir.path() / "input.txt");
  looking.Release(other, 0);
  const Result second = other.Finish();
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(second.status, 0) << second.err;
  asking.ExpectEachCame();
  EXPECT_NE(renamed, old) << "written in place";
  EXPECT_TRUE(IsWholeList(ReadFile(dir.path() / "input.txt")));
  EXPECT_EQ(dir.Entries(), Names{"input.txt"});
}

// Another run that has just renamed its new file in as "input.txt" still
// holds it, but no longer for writing: this run renames over it too, rather
// than write it in place.  The other run is held just after its rename.
TEST(WordgenOverlapTest, AFileAnotherRunHasJustPutInPlaceIsRenamedOver) {
  SKIP_UNLESS_THE_LINUX_WRITER("asks for a lease before it renames");
  TempDir dir;
  const fs::path input = dir.path() / "input.txt";
  WriteFile(input, "old\n");
  const PlacedMoments placed({HoldAfter("rename", "@new")});
  BackgroundRun other(dir.path(), "", placed.Wrapper());
  ASSERT_TRUE(placed.WaitUntilHeld(other, 0)) << other.Finish().err;
  const ino_t its = InodeOf(input);
  const Result run = RunWordgen(dir.path());
  placed.Release(other, 0);
  const Result first = other.Finish();
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(InodeOf(input), its) << "written in place";
  EXPECT_TRUE(IsWholeList(ReadFile(input)));
  EXPECT_EQ(dir.Entries(), Names{"input.txt"});
}

// The lines of /proc/locks on `file` that show `kind` (an open file
// description lock, "OFDLCK", or a lease being broken, "BREAKING"):
// "N: OFDLCK ADVISORY WRITE PID MAJ:MIN:INODE 0 EOF", its device's numbers
// in hexadecimal.
std::vector<std::string> LocksOn(const fs::path& file,
                                 const std::string& kind) {
  struct stat info {};
  stat(file.c_str(), &info);
  char device[32];
  std::snprintf(device, sizeof device, " %02x:%02x:", major(info.st_dev),
                minor(info.st_dev));
  const std::string inode =
      device + std::to_string(static_cast<unsigned long>(info.st_ino)) + " ";
  std::vector<std::string> locks;
  std::istringstream lines(ReadFile("/proc/locks"));
  for (std::string line; std::getline(lines, line);) {
    if (line.find(kind) != line.npos && line.find(inode) != line.npos)
      locks.push_back(line);
  }
  return locks;
}

// A writer that opens the file while the run holds its lease, from just
// after its new file is linked aside until it is renamed, waits for the
// lease, and keeps its writes: the run, which finds the lease broken, and
// the kernel's signal that tells it so, does not end it, writes in place,
// and what the writer writes after lands after the list.  The run is held
// just after it took the lease, until the kernel shows the lease being
// broken.
TEST(WordgenOverlapTest, AWriterThatComesDuringTheLeaseKeepsItsWrites) {
  SKIP_UNLESS_THE_LINUX_WRITER("takes a lease before it renames");
  TempDir dir;
  const fs::path input = dir.path() / "input.txt";
  WriteFile(input, "old\n");
  ASSERT_EQ(mkfifo((dir.path() / "go").c_str(), 0600), 0);
  const ino_t old = InodeOf(input);
  const PlacedMoments placed({HoldAfter("lease", "input.txt")});
  BackgroundRun run(dir.path(), "", placed.Wrapper());
  ASSERT_TRUE(placed.WaitUntilHeld(run, 0)) << run.Finish().err;
  BackgroundRun writer(dir.path(), "exec 3>>input.txt && read go <go",
                       "sh -c 'echo line >&3' &&", "true");
  EXPECT_TRUE(run.WaitFor([&] { return !LocksOn(input, "BREAKING").empty(); }))
      << "the writer did not wait for the lease";
  placed.Release(run, 0);
  const Result result = run.Finish();
  WriteFile(dir.path() / "go", "\n");
  EXPECT_EQ(writer.Finish().status, 0);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(InodeOf(input), old) << "not written in place";
  ExpectListThen(input, "line");
}

// A watch for a close after a write (IN_CLOSE_WRITE), on the file or on
// its directory, hears none before the new list is in place, and one once
// it is, as with the plain write: a consumer woken by it reads the new
// list.  The run is held just before its rename, or its link as the free
// name, where nothing must have been heard yet.
struct CloseWriteCase {
  std::string name;
  bool onTheDirectory;
  bool freeName;
};

class WordgenCloseWriteTest : public ::testing::TestWithParam<CloseWriteCase> {
};

// The close-after-write events that `watch` has queued for the file it
// watches, or for "input.txt" in the directory it watches.
int CloseWritesHeard(int watch) {
  int heard = 0;
  alignas(struct inotify_event) char events[4096];
  for (ssize_t size; (size = read(watch, events, sizeof events)) > 0;) {
    for (char* at = events; at < events + size;) {
      const auto* event = reinterpret_cast<const struct inotify_event*>(at);
      if ((event->mask & IN_CLOSE_WRITE) &&
          (event->len == 0 || std::string(event->name) == "input.txt"))
        ++heard;
      at += sizeof(struct inotify_event) + event->len;
    }
  }
  return heard;
}

TEST_P(WordgenCloseWriteTest, IsHeardOnlyWithTheNewList) {
  SKIP_UNLESS_THE_LINUX_WRITER("renames");
  const CloseWriteCase& c = GetParam();
  TempDir dir;
  const fs::path input = dir.path() / "input.txt";
  if (!c.freeName) WriteFile(input, "old\n");
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(
      inotify_add_watch(watch, (c.onTheDirectory ? dir.path() : input).c_str(),
                        IN_CLOSE_WRITE),
      0);
  const PlacedMoments placed(
      {c.freeName ? HoldAt("link", "input.txt") : HoldAt("rename", "@new")});
  BackgroundRun run(dir.path(), "", placed.Wrapper());
  int before = -1;
  if (placed.WaitUntilHeld(run, 0)) before = CloseWritesHeard(watch);
  placed.Release(run, 0);
  const Result result = run.Finish();
  const int after = CloseWritesHeard(watch);
  close(watch);
  EXPECT_EQ(result.status, 0) << result.err;
  placed.ExpectEachCame();
  EXPECT_EQ(before, 0) << "heard with the old list";
  EXPECT_EQ(after, 1) << "not heard with the new list";
  EXPECT_TRUE(IsWholeList(ReadFile(input)));
}

INSTANTIATE_TEST_SUITE_P(
    Wordgen, WordgenCloseWriteTest,
    ::testing::Values(CloseWriteCase{"on the file", false, false},
                      CloseWriteCase{"on the directory", true, false},
                      CloseWriteCase{"on the directory, where the name was "
                                     "free",
                                     true, true}),
    RowName());

// Once the file is renamed, the lease is given back: a writer that does
// not wait, and opens the old file then, is not refused.  The run is held
// as it closes its new file, once in place; the test has held the old file
// open to read since before the run.
TEST(WordgenOverlapTest, TheLeaseIsGivenBackOnceRenamed) {
  SKIP_UNLESS_THE_LINUX_WRITER("takes a lease before it renames");
  TempDir dir;
  const fs::path input = dir.path() / "input.txt";
  WriteFile(input, "old\n");
  const int old = open(input.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(old, 0);
  const PlacedMoments placed(
      {MarkAt("close", "@new"), HoldAt("close", "@new")});
  BackgroundRun run(dir.path(), "", placed.Wrapper());
  int opened = -1, error = 0;
  if (placed.WaitUntilHeld(run, 1)) {
    opened = open(("/proc/self/fd/" + std::to_string(old)).c_str(),
                  O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    error = errno;
  }
  placed.Release(run, 1);
  const Result result = run.Finish();
  placed.ExpectEachCame();
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_GE(opened, 0) << std::strerror(error);
  if (opened >= 0) close(opened);
  close(old);
  EXPECT_TRUE(IsWholeList(ReadFile(input)));
}

// The identity check compares the device as well as the inode number: a
// link turned, while the run waits for its lock, to a file with the same
// inode number on another file system starts the run over, and the list
// goes to that file, not to the one the link led to before.  Two new file
// systems of the same kind number their first files alike.  They are
// mounted in a mount namespace of the run's own, so the script there turns
// the link once the report says the run is held at the lock of "a/f".
TEST(WordgenOverlapTest, AnEqualInodeNumberElsewhereIsAnotherFile) {
  SKIP_UNLESS_THE_LINUX_WRITER(
      "checks that the file it opened still has its name");
  SKIP_UNLESS_IT_MAY_MOUNT();
  TempDir dir, scripts;
  const PlacedMoments placed({HoldAt("lock", "a/f")});
  const fs::path script = scripts.path() / "run.sh";
  const std::string report = (placed.dir() / "report").string(),
                    release = (placed.dir() / "release-0").string();
  WriteFile(script,
            "mkdir a b && mount -t tmpfs a a && mount -t tmpfs b b && "
            "echo old >a/f && ln a/f a/second && echo theirs >b/f && "
            "{ [ $(stat -c %i a/f) = $(stat -c %i b/f) ] || exit 77; } && "
            "ln -s a/f input.txt && { " +
                placed.Wrapper() + " '" + WORDGEN_PATH +
                "' & } && until grep -qs '^0 ' '" + report +
                "' || ! kill -0 $! 2>/dev/null; do sleep 0.01; done; "
                "if grep -qs '^0 ' '" +
                report + "'; then ln -sfn b/f input.txt && : >'" + release +
                "'; fi; wait $! && head -n 1 a/f && wc -l <b/f\n");
  const Result run =
      RunInShell(dir.path(), "", "unshare --mount sh", "", script.string());
  if (run.status == 77) GTEST_SKIP() << "the inode numbers differ";
  placed.ExpectEachCame();
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "old\n1500\n");
}

// Two runs write one file with two names in place, at two seconds, so two
// lists; the first is held just after it emptied the file.  The second
// waits its turn, and keeps asking for it: in one directory, the
// directory's turn; from another directory, the file's own lock, which the
// first holds until it is done, and which the kernel refuses as it refuses
// a lock that another holds, or with EACCES, which such a lock may give as
// well.  Once the first goes on and is done, the second replaces its list
// with its own: at rest the file holds the second's list whole, not the
// first's over the start of the second's.
struct TurnsCase {
  std::string name;
  std::string second;   // the second run's directory, beside "first"
  Moment asked;         // each time the second asks for its turn
  std::string refusal;  // the errno value of the first refusal, or ""
};

class WordgenTurnsTest : public ::testing::TestWithParam<TurnsCase> {};

TEST_P(WordgenTurnsTest, RunsWritingInPlaceTakeTurns) {
  const TurnsCase& c = GetParam();
  const std::string first = FrozenClock("2026-01-01 00:00:00"),
                    second = FrozenClock("2026-01-01 00:00:01");
  SKIP_IF_NO_FROZEN_CLOCK(first);
  if (c.asked.call == "flock")
    SKIP_UNLESS_THE_LINUX_WRITER("takes turns by the directory");
  TempDir dir;
  fs::create_directory(dir.path() / "first");
  fs::create_directories(dir.path() / c.second);
  const fs::path input = dir.path() / "first" / "input.txt";
  WriteFile(input, "old\n");
  const fs::path other = dir.path() / c.second;
  fs::create_hard_link(
      input, other / (c.second == "first" ? "other.txt" : "input.txt"));
  std::vector<Moment> asking;
  if (!c.refusal.empty())
    asking.push_back(FailAt(c.asked.call, c.asked.file, c.refusal));
  asking.push_back(Every(c.asked));
  const PlacedMoments held({HoldAfter("truncate", "input.txt")}),
      waiting(asking);
  BackgroundRun firstRun(dir.path() / "first", "",
                         held.Wrapper() + " " + first);
  ASSERT_TRUE(held.WaitUntilHeld(firstRun, 0)) << firstRun.Finish().err;
  BackgroundRun secondRun(other, "", waiting.Wrapper() + " " + second);
  EXPECT_TRUE(waiting.WaitUntilHeld(secondRun, asking.size() - 1, 2))
      << "the second run did not ask for its turn again";
  held.Release(firstRun, 0);
  const Result heldRun = firstRun.Finish(), run = secondRun.Finish();
  EXPECT_EQ(heldRun.status, 0) << heldRun.err;
  EXPECT_EQ(run.status, 0) << run.err;
  waiting.ExpectEachCame();
  EXPECT_TRUE(ReadFile(input) == ModelList(1767225601))
      << "not the second run's list";
}

INSTANTIATE_TEST_SUITE_P(
    Wordgen, WordgenTurnsTest,
    ::testing::Values(
        TurnsCase{"in one directory", "first", MarkAt("flock", "."), ""},
        TurnsCase{"from another directory", "second",
                  MarkAt("lock", "input.txt"), ""},
        TurnsCase{"from another directory, refused with EACCES", "second",
                  MarkAt("lock", "input.txt"), "EACCES"}),
    RowName());

// A lock that its holder lets go between the run's refusal and its
// question who holds it is asked for again, and the file is written
// holding it: the first run holds the lock, the second, which writes the
// same file from another directory, is held as it asks who holds it, and
// goes on once the first is done; as it writes, it holds the file's one
// lock.
TEST(WordgenOverlapTest, ALockLetGoAsTheRunAsksWhoHoldsItIsAskedForAgain) {
  TempDir dir;
  for (const char* each : {"first", "second"})
    fs::create_directory(dir.path() / each);
  const fs::path input = dir.path() / "first" / "input.txt";
  WriteFile(input, "old\n");
  fs::create_hard_link(input, dir.path() / "second" / "input.txt");
  const PlacedMoments holding({HoldAfter("truncate", "input.txt")}),
      asking(
          {HoldAt("getlock", "input.txt"), HoldAfter("truncate", "input.txt")});
  BackgroundRun first(dir.path() / "first", "", holding.Wrapper());
  ASSERT_TRUE(holding.WaitUntilHeld(first, 0)) << first.Finish().err;
  BackgroundRun second(dir.path() / "second", "", asking.Wrapper());
  const bool asked = asking.WaitUntilHeld(second, 0);
  holding.Release(first, 0);
  const Result firstResult = first.Finish();
  std::vector<std::string> locks;
  if (asked) {
    asking.Release(second, 0);
    if (asking.WaitUntilHeld(second, 1)) locks = LocksOn(input, "OFDLCK");
  }
  asking.Release(second, 1);
  const Result secondResult = second.Finish();
  EXPECT_EQ(firstResult.status, 0) << firstResult.err;
  EXPECT_EQ(secondResult.status, 0) << secondResult.err;
  asking.ExpectEachCame();
  EXPECT_EQ(locks.size(), 1u) << "written holding no lock";
  EXPECT_TRUE(IsWholeList(ReadFile(input)));
}

// A file that another holds a lock on, of any kind, is written in place,
// where the lock keeps meaning what it meant: a rename would leave the lock
// on the old file.  The test holds the file open for reading, with a lock,
// and lets it go once the run is held at the lock it takes to write in
// place, so that the run need not wait for it.  The run asks for no lease
// and makes no new file.
struct LockCase {
  std::string name;
  int command;  // F_SETLK or F_OFD_SETLK
  short type;   // F_RDLCK or F_WRLCK
};

class WordgenLockedFileTest : public ::testing::TestWithParam<LockCase> {};

TEST_P(WordgenLockedFileTest, IsWrittenInPlace) {
  const LockCase& c = GetParam();
  TempDir dir;
  const fs::path input = dir.path() / "input.txt";
  WriteFile(input, "old\n");
  const ino_t old = InodeOf(input);
  int holder =
      open(input.c_str(), (c.type == F_WRLCK ? O_RDWR : O_RDONLY) | O_CLOEXEC);
  struct flock whole {};
  whole.l_type = c.type;
  whole.l_whence = SEEK_SET;
  ASSERT_EQ(fcntl(holder, c.command, &whole), 0);
  const PlacedMoments placed({HoldAt("lock", "input.txt"),
                              NeverAt("lease", "input.txt"),
                              NeverAt("tmpfile", "*")});
  BackgroundRun run(dir.path(), "", placed.Wrapper());
  if (placed.WaitUntilHeld(run, 0)) close(std::exchange(holder, -1));
  placed.Release(run, 0);
  const Result result = run.Finish();
  if (holder >= 0) close(holder);
  EXPECT_EQ(result.status, 0) << result.err;
  placed.ExpectEachCame();
  EXPECT_EQ(InodeOf(input), old) << "not written in place";
  EXPECT_TRUE(IsWholeList(ReadFile(input)));
}

INSTANTIATE_TEST_SUITE_P(
    Wordgen, WordgenLockedFileTest,
    ::testing::Values(LockCase{"a record lock to read", F_SETLK, F_RDLCK},
                      LockCase{"an open file description lock to read",
                               F_OFD_SETLK, F_RDLCK},
                      LockCase{"an open file description lock to write",
                               F_OFD_SETLK, F_WRLCK}),
    RowName());

}  // namespace
