// Failures, faults and signals on POSIX: a failed write keeps the old file
// and says why, a failed step of the rename writes in place, and a signal
// leaves the whole list and no temporary file.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <iostream>
#include <map>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "FileChecks.h"
#include "Moments.h"
#include "ProgramRun.h"
#include "TestSupport.h"
#include "TreeTable.h"

namespace {

WORDGEN_TREE_TABLE(WordgenFailuresTable);

// A write that cannot be done is reported, and leaves the old file and
// its directory as they were.
std::vector<TreeCase> FailedWriteRows() {
  const char kFileSizeLimit[] = "sh -c 'ulimit -f 4 && exec \"$0\"'";
  return {TreeCase("the file size limit is hit part-way")
              .Setup("echo old >input.txt")
              .Under(kFileSizeLimit)
              .Fails("File too large")
              .Kept("input.txt")
              .OnOtherSystems(TreeCase("written in place, in part")
                                  .Fails("File too large")
                                  .PartlyInPlace("input.txt")),
          TreeCase("the same, through a link to a file in another directory")
              .Setup("mkdir sub && echo old >sub/real.txt && "
                     "ln -s sub/real.txt input.txt")
              .Under(kFileSizeLimit)
              .Fails("File too large")
              .Kept("sub/real.txt")
              .Then([](const fs::path& run) {
                EXPECT_EQ(EntriesOf(run / "sub"), Names{"real.txt"});
              })
              .OnOtherSystems(TreeCase("written in place, in part")
                                  .Fails("File too large")
                                  .PartlyInPlace("sub/real.txt"))};
}

INSTANTIATE_TEST_SUITE_P(Failures, WordgenFailuresTable,
                         ::testing::ValuesIn(FailedWriteRows()), RowName());

// The same, where no file can be created at all.
TEST(WordgenFailureTest, NoFileCanBeCreatedInProc) {
#ifdef __linux__
  ExpectFailed(RunWordgen("/proc"), "No such file or directory");
  EXPECT_FALSE(fs::exists("/proc/input.txt"));
#else
  GTEST_SKIP() << "needs Linux's /proc, where no file can be created";
#endif
}

// Under a memory limit, a run that can start writes its list: on its way
// it takes no memory from the heap, also where input.txt is a link to a
// file in a directory of a long name.  The least limit at which the
// program loads, whatever its compiler and runtime, is found first; the
// limits from there up to 1,600 KiB more are each tried.
TEST(WordgenFailureTest, EveryMemoryLimitThatLetsItStartLetsItWrite) {
  if (kAddressSanitizer)
    GTEST_SKIP() << "AddressSanitizer cannot run under a memory limit";
  const auto limited = [](int kib) {
    return "ulimit -v " + std::to_string(kib);
  };
  // The loader exits 127 where it cannot map the program.
  const auto loads = [&](int kib) {
    TempDir dir;
    return RunInShell(dir.path(), limited(kib), "").status != 127;
  };
  int fails = 0, starts = 1 << 20;
  ASSERT_TRUE(loads(starts)) << "it does not load even with 1 GiB";
  while (starts - fails > 16) {
    const int middle = fails + (starts - fails) / 2;
    (loads(middle) ? starts : fails) = middle;
  }
  const std::string longName(200, 'd');
  for (int limit = starts; limit < starts + 1600; limit += 16) {
    SCOPED_TRACE(std::to_string(limit) + " KiB");
    TempDir direct, linked;
    const Result run = RunInShell(direct.path(), limited(limit), "");
    ASSERT_EQ(run.status, 0) << run.err;
    ExpectInputList(direct.path());
    fs::create_directory(linked.path() / longName);
    WriteFile(linked.path() / longName / "real.txt", "old\n");
    fs::create_symlink(longName + "/real.txt", linked.path() / "input.txt");
    const Result throughLink = RunInShell(linked.path(), limited(limit), "");
    ASSERT_EQ(throughLink.status, 0) << "through a link: " << throughLink.err;
    ExpectList(linked.path() / longName / "real.txt");
  }
}

// Memory from the heap refused, to the run alone, with an extended
// attribute on the old file: where the run needs no memory from the heap
// (an attribute list and value that fit the room it has of its own, 256
// bytes each), it renames its list into place; where it does, it fails with
// the reason and keeps the old file, also where even the exception that
// would report the failure finds no memory, and the runtime's last resort
// reports it.
struct MemoryCase {
  std::string name;
  std::string refusedFrom;  // the least size refused, "" for every size
  std::string attribute;    // setfattr's arguments
  bool writes;
};

class WordgenMemoryTest : public ::testing::TestWithParam<MemoryCase> {};

TEST_P(WordgenMemoryTest, TheHeapRefusedIsReportedWhereItIsNeeded) {
  SKIP_UNLESS_THE_LINUX_WRITER("copies extended attributes");
  const MemoryCase& c = GetParam();
  if (kAddressSanitizer)
    GTEST_SKIP() << "the sanitizers bring an allocator of their own";
  TempDir dir, log;
  if (!ShellSucceedsIn(dir.path(),
                       "command -v setfattr && touch probe && "
                       "setfattr -n user.x -v 1 probe && rm probe"))
    GTEST_SKIP() << "needs setfattr, and a file system with extended "
                    "attributes";
  ASSERT_TRUE(SetUpIn(dir.path(), "echo old >input.txt && setfattr " +
                                      c.attribute + " input.txt"));
  const ino_t old = InodeOf(dir.path() / "input.txt");
  const fs::path report = log.path() / "report";
  const Result run = RunInShell(
      dir.path(), "",
      "env LD_PRELOAD=" WORDGEN_OUT_OF_MEMORY " WORDGEN_OOM_REPORT='" +
          report.string() + "'" +
          (c.refusedFrom.empty() ? "" : " WORDGEN_OOM_FROM=" + c.refusedFrom));
  // The runtime's start asks for memory too, and is refused.
  EXPECT_EQ(ReadFile(report), "refused\n") << "no allocation was refused";
  if (c.writes) {
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(IsWholeList(ReadFile(dir.path() / "input.txt")));
    EXPECT_NE(InodeOf(dir.path() / "input.txt"), old) << "not renamed";
  } else {
    ExpectFailed(run, "Cannot allocate memory");
    ExpectInputOld(dir.path());
  }
  EXPECT_EQ(dir.Entries(), Names{"input.txt"});
}

INSTANTIATE_TEST_SUITE_P(
    Wordgen, WordgenMemoryTest,
    ::testing::Values(
        MemoryCase{"a short list, with no heap at all", "",
                   "-n user.abcdefghijklmnopqrstuvwxy -v 1", true},
        MemoryCase{"a long value, with 1 KiB or more refused", "1024",
                   "-n user.long -v $(printf %02000d 0)", false},
        MemoryCase{"a long value, with no heap even for the report", "",
                   "-n user.long -v $(printf %0300d 0)", false}),
    RowName());

// A nearly full disk: the new file finds no room beside the old one, so the
// list is written in place, which empties the old file first, as a plain
// write does, and every run works.  A file system of 16 KiB holds one list
// (about 8 KiB), not two.
TEST(WordgenFailureTest, ANearlyFullDiskIsWrittenInPlace) {
  SKIP_UNLESS_IT_MAY_MOUNT();
  TempDir dir;
  const std::string shown = ShellOutputIn(
      dir.path(),
      "unshare --mount sh -c 'mount -t tmpfs -o size=16k small \"$PWD\" "
      "&& cd \"$PWD\" && for run in 1 2 3; do \"$0\" || exit 1; "
      "stat -c %i input.txt; done; cat input.txt' '" +
          std::string(WORDGEN_PATH) + "'");
  std::istringstream lines(shown);
  std::string first, second, third;
  std::getline(lines, first);
  std::getline(lines, second);
  std::getline(lines, third);
  EXPECT_EQ(second, first) << "not written in place";
  EXPECT_EQ(third, first) << "not written in place";
  EXPECT_TRUE(IsWholeList(shown.substr(std::min(
      shown.size(), first.size() + second.size() + third.size() + 3))));
}

// A fault at each step of the rename, placed at its call on its file.  A
// step before the list is written to the new file falls back to the
// in-place write, which then works, and so does a full disk or quota; any
// other failure to write or close the list keeps the old file and fails
// with the step's reason.
const std::string kOldFile = "echo old >input.txt";

const std::string kMissingName;  // no setup: nothing has the name

TreeCase Fault(std::string name, Moment moment, std::string tree = kOldFile) {
  return TreeCase(std::move(name)).Setup(tree).At(std::move(moment));
}

// A file with two links, written in place, whose every lock is refused
// with `error`: where no one holds it, it is written at once, with no
// pause.
TreeCase LockNotWaitedFor(std::string name, const char* error) {
  return Fault(std::move(name), Every(FailAt("lock", "input.txt", error)))
      .Setup("ln input.txt other.txt")
      .Traced("-e trace=nanosleep,clock_nanosleep")
      .NeverShows("nanosleep(")
      .InPlace("input.txt");
}

// Any other answer of the unnamed file's open, such as the EISDIR and
// EINVAL that some kernels and file systems give, is no such file too, over
// a file or a missing name.
std::vector<TreeCase> NoUnnamedFileRows() {
  std::vector<TreeCase> rows;
  for (const char* error : {"EISDIR", "EINVAL"}) {
    const std::string name =
        std::string("no unnamed files, as ") + error + " says,";
    rows.push_back(
        Fault(name + " writes in place", FailAt("tmpfile", ".", error))
            .InPlace("input.txt"));
    rows.push_back(Fault(name + " creates a missing name in place",
                         FailAt("tmpfile", ".", error), kMissingName)
                       .At(MarkAt("createnew", "input.txt"))
                       .Created("input.txt"));
  }
  return rows;
}

std::vector<TreeCase> FaultRows() {
  return {
      Fault("a refused chown writes in place", FailAt("chown", "@new", "EPERM"))
          .InPlace("input.txt"),
      Fault("a refused chmod writes in place",
            FailAt("chmod", "@new", "EINVAL"))
          .InPlace("input.txt"),
      Fault("a refused setxattr writes in place",
            FailAt("setxattr", "@new", "EOPNOTSUPP"))
          .Setup("setfattr -n user.note -v kept input.txt")
          .Needs("command -v setfattr && touch ../probe && "
                 "setfattr -n user.x -v 1 ../probe")
          .InPlace("input.txt"),
      // Where the file system has no unnamed files, or no free inode, the
      // file is written in place, and a missing name is created in place,
      // only while it is free, with the permissions of any new file.
      Fault("no unnamed files writes in place",
            FailAt("tmpfile", ".", "EOPNOTSUPP"))
          .InPlace("input.txt"),
      Fault("no unnamed files writes a linked file in place",
            FailAt("tmpfile", "sub", "EOPNOTSUPP"),
            "mkdir sub && echo old >sub/real.txt && "
            "ln -s sub/real.txt input.txt")
          .InPlace("sub/real.txt"),
      Fault("no unnamed files creates a missing name in place",
            FailAt("tmpfile", ".", "EOPNOTSUPP"), kMissingName)
          .Umask("002")
          .At(MarkAt("createnew", "input.txt"))
          .Created("input.txt")
          .Then(ModeIs("input.txt", 0664)),
      // A free name that the new file cannot be linked to, for another
      // reason than that it is taken, is created in place, only while it
      // is free; one taken as it is linked to starts the attempt over, and
      // the next attempt links the new file in.
      Fault("a free name the new file cannot be linked to is created in place",
            Every(FailAt("link", "input.txt", "EXDEV")), kMissingName)
          .At(MarkAt("createnew", "input.txt"))
          .Created("input.txt"),
      Fault("a free name taken as the new file is linked to starts over",
            FailAt("link", "input.txt", "EEXIST"), kMissingName)
          .At(NeverAt("createnew", "input.txt"))
          .Created("input.txt"),
      Fault("a free name taken as it is created in place starts over",
            Every(FailAt("tmpfile", ".", "EOPNOTSUPP")), kMissingName)
          .At(FailAt("createnew", "input.txt", "EEXIST"))
          .At(MarkAt("createnew", "input.txt"))
          .Created("input.txt"),
      // Where the new file has no second descriptor, the written one
      // names it, and the failure of its close, once it is linked in, is
      // reported.
      Fault("a failed close of a file linked in with no second descriptor "
            "fails the run",
            FailAt("look", "@new", "EPERM"), kMissingName)
          .At(FailAt("close", "@new", "EIO"))
          .Fails("Input/output error")
          .Created("input.txt"),
      Fault("no free inode writes in place", FailAt("tmpfile", ".", "ENOSPC"))
          .InPlace("input.txt"),
      Fault(
          "a write refused by a read-only file system fails, keeping the file",
          FailAt("write", "@new", "EROFS"))
          .Fails("Read-only file system")
          .Kept("input.txt"),
      // A full disk or quota: in place, which empties the old file first.
      Fault("a full disk writes in place", FailAt("write", "@new", "ENOSPC"))
          .InPlace("input.txt"),
      Fault("a full quota writes in place", FailAt("write", "@new", "EDQUOT"))
          .InPlace("input.txt"),
      Fault("an interrupted write goes on, and renames",
            FailAt("write", "@new", "EINTR"))
          .Renamed("input.txt"),
      Fault("a write that makes no progress fails, keeping the file",
            FailAt("write", "@new", "0"))
          .Fails("Input/output error")
          .Kept("input.txt"),
      Fault("a close over quota writes in place",
            FailAt("close", "@new", "EDQUOT"))
          .InPlace("input.txt"),
      Fault("a close with an I/O error fails, keeping the file",
            FailAt("close", "@new", "EIO"))
          .Fails("Input/output error")
          .Kept("input.txt"),
      // Older kernels let only a user who may read any directory link a
      // file by its descriptor; its name in /proc needs nothing.
      Fault("no link by descriptor renames by the name in /proc",
            FailAt("linkfd", "@new", "ENOENT"))
          .Traced("-e trace=linkat")
          .Shows("linkat(AT_FDCWD, \"/proc/self/fd/")
          .Renamed("input.txt"),
      Fault("no link by descriptor links a missing name by the name in /proc",
            FailAt("linkfd", "@new", "ENOENT"), kMissingName)
          .Traced("-e trace=linkat")
          .Shows("linkat(AT_FDCWD, \"/proc/self/fd/")
          .Created("input.txt"),
      Fault("flags the user may not set write in place",
            FailAt("setflags", "@new", "EPERM"))
          .Setup("chattr +A input.txt")
          .Needs("touch ../probe && chattr +A ../probe")
          .InPlace("input.txt"),
      Fault("a rename refused by a mount writes in place",
            FailAt("rename", "input.txt", "EBUSY"))
          .InPlace("input.txt"),
      Fault("no random source for the name still renames",
            FailAt("random", "-", "ENOSYS"))
          .Renamed("input.txt"),
      Fault("a file system with no extended attributes",
            FailAt("listxattr", "input.txt", "EOPNOTSUPP"))
          .Renamed("input.txt"),
      Fault("statx refused, on a file system with no flags",
            Every(FailAt("statx", ".", "EPERM")))
          .At(Every(FailAt("getflags", "*", "ENOTTY")))
          .Renamed("input.txt"),
      // Through a link, a failed step falls back to the in-place write
      // once, not after the attempts run out.
      Fault("a refused chown through a link writes in place at once",
            Every(FailAt("chown", "@new", "EPERM")),
            "mkdir sub && echo old >sub/real.txt && "
            "ln -s sub/real.txt input.txt")
          .Times(1)
          .InPlace("sub/real.txt"),
      // In place, a failure of each step is reported.  Where the call that
      // empties a file fails, an open that empties it does it, as the plain
      // write's own open would.
      Fault("a failed emptying in place fails, keeping the file",
            Every(FailAt("truncate", "input.txt", "EIO")))
          .Setup("ln input.txt other.txt")
          .Fails("Input/output error")
          .Kept("input.txt"),
      Fault("a refused ftruncate empties by the open, and writes in place",
            FailAt("truncate", "input.txt", "EPERM"))
          .Setup("ln input.txt other.txt")
          .InPlace("input.txt")
          .OnOtherSystems(TreeCase("no open that empties it there")
                              .Fails("Operation not permitted")
                              .Kept("input.txt")),
      Fault("a failed close in place fails the run",
            FailAt("close", "input.txt", "EIO"))
          .Setup("ln input.txt other.txt")
          .Fails("Input/output error")
          .InPlace("input.txt"),
      // Calls that the plain write never makes, refused, by a sandbox say:
      // the run goes on without them, or does the same another way.  The
      // new file's close is then reported once it is in place.
      Fault("no second descriptor for the new file still renames",
            FailAt("look", "@new", "EPERM"))
          .Renamed("input.txt"),
      Fault("no second descriptor for the new file still links a missing "
            "name in",
            FailAt("look", "@new", "EPERM"), kMissingName)
          .At(MarkAt("link", "input.txt"))
          .Created("input.txt"),
      // The close of the descriptor that only names the new file, once it
      // is in place, has nothing to report that could have harmed the
      // list: the first close of the new file is its write's.
      Fault("a failed close of what only names the renamed file fails nothing",
            MarkAt("close", "@new"))
          .At(FailAt("close", "@new", "EIO"))
          .Renamed("input.txt"),
      Fault("a failed close of what only names the file linked in fails "
            "nothing",
            MarkAt("close", "@new"), kMissingName)
          .At(FailAt("close", "@new", "EIO"))
          .Created("input.txt"),
      Fault("a failed close of a file renamed with no second descriptor "
            "fails the run",
            FailAt("look", "@new", "EPERM"))
          .At(FailAt("close", "@new", "EIO"))
          .Fails("Input/output error")
          .Renamed("input.txt"),
      Fault(
          "no second descriptor for the new file still renames through a link",
          FailAt("look", "@new", "EPERM"),
          "mkdir sub && echo old >sub/real.txt && "
          "ln -s sub/real.txt input.txt")
          .Renamed("sub/real.txt"),
      // A lock refused, rather than held by another, is not waited for.
      LockNotWaitedFor("a lock refused with EPERM is not waited for", "EPERM"),
      LockNotWaitedFor("a lock refused, and the question who holds it too, "
                       "is not waited for",
                       "EACCES")
          .At(Every(FailAt("getlock", "input.txt", "EPERM"))),
      LockNotWaitedFor(
          "a lock refused with EACCES and no holder is not waited for",
          "EACCES"),
      LockNotWaitedFor("a file system with no locks is not waited for",
                       "ENOLCK"),
      // Where the kernel cannot tell whether another writes the file, it is
      // written in place, as the plain write keeps another writer's writes.
      Fault("refused leases write in place",
            FailAt("lease", "input.txt", "EINVAL"))
          .InPlace("input.txt"),
      // Without the signal that no one sees, the lease's signal would be
      // SIGIO, which ends the run where a writer comes: in place.
      Fault("a refused lease signal writes in place",
            FailAt("setsig", "input.txt", "EINVAL"))
          .InPlace("input.txt"),
      // The reader's close writes nothing: its failure fails no run.  Where
      // leases are refused, the reader is the first descriptor of the old
      // file closed, before the file is written in place.
      Fault("a failed close of the reader fails nothing",
            FailAt("lease", "input.txt", "EINVAL"))
          .At(FailAt("close", "input.txt", "EIO"))
          .InPlace("input.txt"),
      // Settings that the new file has already are not set, where a
      // sandbox may refuse to set them: a file with no settings of its own
      // is read, and renamed.
      Fault("no settings set where none differ", MarkAt("getfsx", "@new"))
          .Needs("touch ../probe && lsattr -p ../probe")
          .At(NeverAt("setfsx", "@new"))
          .Renamed("input.txt"),
      Fault("a refused access time writes in place",
            FailAt("utimens", "@new", "EPERM"))
          .InPlace("input.txt"),
      // Each answer of a file system with no such thing is no failure.
      Fault("no flags, as EINVAL says, still renames",
            FailAt("getflags", "input.txt", "EINVAL"))
          .Renamed("input.txt"),
      Fault("no call for extended attributes still renames",
            FailAt("listxattr", "input.txt", "ENOSYS"))
          .Renamed("input.txt"),
      Fault("no settings of the file system still renames",
            FailAt("getfsx", "input.txt", "ENOTTY"))
          .Renamed("input.txt"),
      // A look that the plain write never makes, refused, as a sandbox may
      // refuse it: the run goes on without it, or the plain write decides,
      // and writes.  Every open only to look (O_PATH), the look at the name,
      // the directory's status, and the status of what a link leads to.
      Fault("every look refused still renames",
            Every(FailAt("look", "*", "EPERM")))
          .Renamed("input.txt"),
      Fault("every look refused still links a missing name in",
            Every(FailAt("look", "*", "EPERM")), kMissingName)
          .Created("input.txt"),
      Fault("every look refused through a link writes its file in place",
            Every(FailAt("look", "*", "EPERM")),
            "mkdir sub && echo old >sub/real.txt && "
            "ln -s sub/real.txt input.txt")
          .Kept("input.txt")
          .InPlace("sub/real.txt"),
      Fault("the name's status refused leaves it to the plain write",
            FailAt("stat", "input.txt", "EPERM"))
          .InPlace("input.txt"),
      Fault("the directory's status refused leaves it to the plain write",
            FailAt("fstat", ".", "EPERM"))
          .InPlace("input.txt"),
      Fault("the status of what a link leads to refused leaves it to the plain "
            "write",
            FailAt("fstat", "sub/real.txt", "EPERM"),
            "mkdir sub && echo old >sub/real.txt && "
            "ln -s sub/real.txt input.txt")
          .OnlyTheLinuxWriter("looks at what a link leads to before it opens")
          .Kept("input.txt")
          .InPlace("sub/real.txt"),
      // Out of descriptors, in the process or the system: the plain write,
      // which needs one.
      Fault("no descriptor free in the system leaves it to the plain write",
            FailAt("read", ".", "ENFILE"))
          .At(FailAt("look", ".", "ENFILE"))
          .At(MarkAt("create", "input.txt"))
          .InPlace("input.txt"),
      // The rename is tried where it would be made, the name of the file a
      // link leads to in that file's own directory: refused there, the
      // file is written in place, with no temporary name made.
      Fault("renames refused where a link's file is write it in place",
            Every(FailAt("rename", "sub/real.txt", "EPERM")),
            "mkdir sub && echo old >sub/real.txt && "
            "ln -s sub/real.txt input.txt")
          .At(NeverAt("link", "@new"))
          .Kept("input.txt")
          .InPlace("sub/real.txt"),
      // A signal that comes as the new file is linked under its temporary
      // name, where the rename then fails, waits until that name is
      // removed: the old file is kept, and nothing else is left.
      Fault("SIGTERM as the new file is linked waits until the name of a "
            "failed rename is removed",
            SignalAt("link", "@new", "SIGTERM"))
          .At(FailAt("rename", "@new", "EXDEV"))
          .EndsBy(SIGTERM)
          .Kept("input.txt"),
      // A rename that would be refused, as a sandbox refuses it, where the
      // removal of a name made for it would be refused too: written in
      // place, with no name made.
      Fault("renames refused write in place, with no name made",
            Every(FailAt("rename", "input.txt", "EPERM")))
          .Traced("-e trace=linkat")
          .NeverShows("linkat(")
          .InPlace("input.txt"),
      // Where the status of input.txt always says it is missing though it
      // is there, each attempt finds the name free, and its new file cannot
      // take it.
      Fault("a target never found again is the plain write's, after seven "
            "attempts",
            Every(FailAt("stat", "input.txt", "ENOENT")))
          .ThePlainWriteAfterSevenAttempts()};
}

INSTANTIATE_TEST_SUITE_P(Faults, WordgenFailuresTable,
                         ::testing::ValuesIn(FaultRows()), RowName());
INSTANTIATE_TEST_SUITE_P(NoUnnamedFiles, WordgenFailuresTable,
                         ::testing::ValuesIn(NoUnnamedFileRows()), RowName());

// Every signal that ends a run and can wait, waits, glibc's own 32 and 33
// too: one that comes while the new file has a temporary name waits until
// it is renamed into place, one that comes while a regular file is written
// in place until it is whole.  Either still ends the run, and leaves the
// whole list and no temporary file.  The signal comes as the new file is
// linked under its temporary name, or as the file with two links is
// emptied.  No core file is written.
std::vector<TreeCase> SignalRows() {
  struct Place {
    const char* name;
    const char* call;
    const char* file;
    const char* setup;
    Outcome outcome;
  };
  const Place places[] = {
      {"as the new file is linked", "link", "@new", "echo old >input.txt",
       Outcome::kRenamed},
      {"as a file with two links is emptied", "truncate", "input.txt",
       "echo old >input.txt && ln input.txt other.txt", Outcome::kInPlace},
  };
  const struct {
    int number;
    const char* name;
  } signals[] = {{SIGHUP, "SIGHUP"},   {SIGINT, "SIGINT"},
                 {SIGQUIT, "SIGQUIT"}, {SIGUSR1, "SIGUSR1"},
                 {SIGALRM, "SIGALRM"}, {SIGTERM, "SIGTERM"},
                 {32, "32"},           {33, "33"}};
  std::vector<TreeCase> rows;
  for (const auto& signal : signals) {
    for (const Place& place : places) {
      rows.push_back(
          TreeCase(std::string(signal.name[0] == 'S' ? "" : "signal ") +
                   signal.name + " " + place.name)
              .Setup(std::string("ulimit -c 0 && ") + place.setup)
              .At(SignalAt(place.call, place.file, signal.name))
              .EndsBy(signal.number)
              .Did("input.txt", place.outcome));
    }
  }
  return rows;
}

INSTANTIATE_TEST_SUITE_P(Signals, WordgenFailuresTable,
                         ::testing::ValuesIn(SignalRows()), RowName());

}  // namespace

namespace {

// A run ended, or failed, at each of its system calls after it opened the
// directory, one at a time: SIGKILL, or EIO.  Whatever ends it, nothing is
// left but "input.txt"; renamed into place, it is old or has the whole
// list, and a new file is left only where a kill lands as it is renamed
// over the old one, between its link under a temporary name and that
// rename, which the calls of the lease are between.  Where the file system has
// no unnamed files, it is written in place, and may be left partly written, as
// the plain write leaves it.  A failure says why in one line.  The calls are
// those of a first run, traced; each is named by strace's count of calls of its
// name, and each run's trace shows that its fault came at that call: marked
// injected, or the last call before the kill.
struct SweepCase {
  std::string name;
  std::string setup;  // shell commands run first
  std::string fault;  // what strace injects: "signal=KILL" or "error=EIO"
  bool noUnnamedFiles = false;
};

class WordgenSweepTest : public ::testing::TestWithParam<SweepCase> {};

// The line of the trace `trace` that shows the `count`th call of `call`,
// and the line after it; "" for those it lacks.
std::pair<std::string, std::string> TracedCall(const std::string& trace,
                                               const std::string& call,
                                               int count) {
  std::istringstream lines(trace);
  std::string line, next;
  for (int seen = 0; seen < count && std::getline(lines, line);)
    seen += line.rfind(call + "(", 0) == 0;
  if (line.rfind(call + "(", 0) != 0) line.clear();
  std::getline(lines, next);
  return {line, next};
}

// A call of a run's trace: its name, strace's count of calls of that
// name, and whether the new file has its temporary name as it is made,
// from the call after its link to its rename.
struct SweptCall {
  std::string call;
  int count;
  bool aside;
};

// The calls of the trace `trace` after the directory's open.
std::vector<SweptCall> CallsAfterTheDirectory(const std::string& trace) {
  std::vector<SweptCall> calls;
  std::map<std::string, int> counts;
  bool opened = false, aside = false;
  std::istringstream lines(trace);
  for (std::string line; std::getline(lines, line);) {
    const std::string call = line.substr(0, line.find('('));
    if (call.empty() || !std::isalpha(static_cast<unsigned char>(call[0])))
      continue;
    const int count = ++counts[call];
    const bool temporary = line.find("\".wordgen-") != std::string::npos;
    if (opened && call != "exit_group") calls.push_back({call, count, aside});
    opened = opened || line.find("O_DIRECTORY") != std::string::npos;
    if (temporary && call == "linkat") aside = true;
    if (temporary && call.rfind("renameat", 0) == 0) aside = false;
  }
  return calls;
}

TEST_P(WordgenSweepTest, LeavesNothingButInputTxt) {
  const SweepCase& c = GetParam();
  // Where every run is the plain write, every run writes in place.
  const bool inPlace = c.noUnnamedFiles || kEveryRunIsThePlainWrite;
  std::optional<PlacedMoments> noUnnamedFiles;
  if (c.noUnnamedFiles && !kEveryRunIsThePlainWrite)
    noUnnamedFiles.emplace(
        std::vector<Moment>{Every(FailAt("tmpfile", ".", "EOPNOTSUPP"))});
  const std::string moments = noUnnamedFiles ? noUnnamedFiles->Wrapper() : "";
  TempDir probe, log;
  const fs::path trace = log.path() / "trace";
  const std::string strace = Strace("", trace);
  SKIP_IF_UNTRACED(strace);
  ASSERT_TRUE(SetUpIn(probe.path(), c.setup));
  ASSERT_EQ(RunInShell(probe.path(), "", strace + " " + moments).status, 0);
  if (noUnnamedFiles) {
    noUnnamedFiles->ExpectEachCame();
  } else if (!inPlace) {
    ASSERT_NE(ReadFile(trace).find("linkat("), std::string::npos)
        << "the list was not linked in\n"
        << ReadFile(trace);
  }
  const auto calls = CallsAfterTheDirectory(ReadFile(trace));
  std::cout << "[ SWEEP    ] " << calls.size() << " calls\n";
  // Where the directory's open is not found, nothing would be swept.
  ASSERT_GE(calls.size(), 9u) << "the directory's open was not found\n"
                              << ReadFile(trace);
  const bool killing = c.fault == "signal=KILL";
  for (const auto& [call, count, aside] : calls) {
    SCOPED_TRACE(call + " #" + std::to_string(count));
    TempDir dir, runLog;
    const fs::path runTrace = runLog.path() / "trace";
    ASSERT_TRUE(SetUpIn(dir.path(), c.setup));
    const bool existed = fs::exists(dir.path() / "input.txt");
    const Result run = RunInShell(dir.path(), "",
                                  Strace("-e inject=" + call + ":" + c.fault +
                                             ":when=" + std::to_string(count),
                                         runTrace) +
                                      " " + moments);
    const auto [at, after] = TracedCall(ReadFile(runTrace), call, count);
    if (killing) {
      EXPECT_EQ(run.status, 128 + SIGKILL);
      EXPECT_EQ(after, "+++ killed by SIGKILL +++")
          << "the kill did not come at " << at;
    } else {
      EXPECT_NE(at.find("(INJECTED)"), std::string::npos)
          << "the fault did not come at " << at;
    }
    const std::string input = ReadFile(dir.path() / "input.txt");
    if (run.status == 0) {
      EXPECT_TRUE(IsWholeList(input));
    } else if (!killing) {
      ExpectFailed(run, "Input/output error");
    }
    if (run.status != 0 && existed && !inPlace) {
      EXPECT_TRUE(input == "old\n" || IsWholeList(input)) << input.size();
    }
    Names left = dir.Entries();
    if (aside && killing && left.size() == 2 &&
        left[0].rfind(".wordgen-", 0) == 0)
      left.erase(left.begin());
    // A missing name gets nothing, or the whole list; written in place, it
    // may get a part.
    const bool named = existed || IsWholeList(input) ||
                       (inPlace && fs::exists(dir.path() / "input.txt"));
    EXPECT_EQ(left, named ? Names{"input.txt"} : Names{});
  }
}

INSTANTIATE_TEST_SUITE_P(
    Wordgen, WordgenSweepTest,
    ::testing::Values(
        SweepCase{"killed over a missing name", "true", "signal=KILL"},
        SweepCase{"killed over a file", "echo old >input.txt", "signal=KILL"},
        SweepCase{"failing over a missing name", "true", "error=EIO"},
        SweepCase{"failing over a file", "echo old >input.txt", "error=EIO"},
        SweepCase{"killed over a missing name, with no unnamed files", "true",
                  "signal=KILL", true},
        SweepCase{"killed over a file, with no unnamed files",
                  "echo old >input.txt", "signal=KILL", true}),
    RowName());

}  // namespace
