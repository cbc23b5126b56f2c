#ifndef WORDGEN_TESTS_TREE_TABLE_H_
#define WORDGEN_TESTS_TREE_TABLE_H_

// The table of trees that most end-to-end tests on POSIX are rows of.  A
// row sets up a fresh tree, runs the program in it, maybe with moments
// placed or held, and checks what it left; each test file declares its
// table with WORDGEN_TREE_TABLE and instantiates it with its own rows.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "FileChecks.h"
#include "Moments.h"
#include "ProgramRun.h"
#include "TestSupport.h"

// In the unnamed namespace of every test file, with its own rows, so that
// one printer serves them all.
namespace {

// What a check of a tree is given: the directory the program ran in.
using Check = std::function<void(const fs::path& run)>;

// What the action of a hold is given: the directory the program runs in,
// and the /proc link of the file the held call is on, where it is on a
// descriptor, through which that file can be looked at, named or not.
struct HeldRun {
  fs::path run, file;
};
using WhileHeld = std::function<void(const HeldRun& held)>;

// A run in a tree of its own: the program runs in the directory "run" of a
// fresh directory that also holds "victim.txt", "old\n", which only a
// followed link may change, and whatever a row keeps outside "run".  The
// user 65534 is the plain user.  Mounts are made in a mount namespace of
// the run's own, and vanish with it.  Set with the named setters.
//
// What every row is held to, beyond what it says:
//  - it states an outcome on at least one file (Renamed, InPlace, Created,
//    Kept, PartlyInPlace), or says what shows it (OutcomeShownBy);
//  - a run that works exits 0 and prints nothing; one that Fails prints
//    its reason and leaves "../victim.txt" as it was;
//  - "run" holds afterwards what the setup left and "input.txt", no more
//    (a temporary name left fails the row), unless Leaves says otherwise;
//  - every moment placed comes, and one placed with Times as often as it
//    says; Then's checks run before the outcomes are compared.
// Setup and Then add to what the row has; every other setter sets a value
// once, and a second call fails the row rather than replace the first.  A
// moment (tests/Moments.h) names a call of the table at the top of
// tests/faults.cpp and a file, as the run sees it from "run".
struct TreeCase {
  explicit TreeCase(std::string caseName) : name(std::move(caseName)) {}

  // Shell commands run first in "run", after any given before.
  TreeCase& Setup(const std::string& commands) {
    setup += (setup.empty() ? "" : " && ") + commands;
    return *this;
  }
  // Root is needed to set up another user's files, a device, a mount or
  // an attribute.
  TreeCase& NeedsRoot() {
    needsRoot = true;
    return *this;
  }
  // The program runs as user and group 65534.
  TreeCase& AsPlainUser() {
    asPlainUser = true;
    return *this;
  }
  // The run fails with `why`, and "../victim.txt" is unchanged.
  TreeCase& Fails(std::string why) {
    return Once(&reason, std::move(why), "Fails");
  }
  // The run does what a plain open for writing does in the same tree:
  // fails with its reason, or works and writes "../victim.txt".
  TreeCase& AsThePlainOpen() {
    asThePlainOpen = true;
    return *this;
  }
  // The program's umask.
  TreeCase& Umask(std::string mask) {
    return Once(&umask, std::move(mask), "Umask");
  }
  // The command the program runs under.
  TreeCase& Under(std::string command) {
    return Once(&wrapper, std::move(command), "Under");
  }
  // The program runs under strace with `options`, in which "{dir}" stands
  // for "run"; its trace shows `text`, or never does.
  TreeCase& Traced(std::string options) {
    return Once(&strace, std::move(options), "Traced");
  }
  TreeCase& Shows(std::string text) {
    return Once(&shows, std::move(text), "Shows");
  }
  TreeCase& NeverShows(std::string text) {
    return Once(&neverShows, std::move(text), "NeverShows");
  }
  // `moment` is placed in the run, and must come.
  TreeCase& At(Moment moment) {
    moments.push_back(std::move(moment));
    return *this;
  }
  // The same, for a hold: once the run is held there, `whileHeld` acts,
  // or the shell commands `commands` run in "run", and the run goes on.  A
  // hold at every matching call acts at each.
  TreeCase& Holding(Moment moment, WhileHeld whileHeld) {
    holds.emplace_back(moments.size(), std::move(whileHeld));
    return At(std::move(moment));
  }
  TreeCase& Holding(Moment moment, std::string commands) {
    return Holding(std::move(moment), [commands](const HeldRun& held) {
      EXPECT_TRUE(SetUpIn(held.run, commands)) << commands;
    });
  }
  // The moment placed last comes exactly `times` times.
  TreeCase& Times(int times) {
    counts.emplace_back(moments.size() - 1, times);
    return *this;
  }
  // A shell command, run in "run", that must succeed for the case to run.
  TreeCase& Needs(std::string command) {
    return Once(&needs, std::move(command), "Needs");
  }
  // The run ends by the signal `number`.
  TreeCase& EndsBy(int number) { return Once(&signal, number, "EndsBy"); }
  // What the run did to `file`, a path from "run" that is not followed,
  // shown on the file itself: every row states it of at least one file.
  // Each compares the file with what it was just before the run (or, where
  // a hold's action changed the tree, just after that action), by device
  // and inode number.  A regular file so written holds the whole list, and
  // then the line `after` where another writer wrote one after the run.
  //   Renamed: a file had the name, and a new one has it now.
  TreeCase& Renamed(std::string file) {
    return Did(std::move(file), Outcome::kRenamed);
  }
  //   InPlace: the file that had the name still has it, written.
  TreeCase& InPlace(std::string file, std::string after = "") {
    return Did(std::move(file), Outcome::kInPlace, std::move(after));
  }
  //   Created: nothing had the name, and a file has it now.
  TreeCase& Created(std::string file, std::string after = "") {
    return Did(std::move(file), Outcome::kCreated, std::move(after));
  }
  //   Kept: the file that had the name still has it, as it was (for a
  //   link, its text; for a regular file, its content).
  TreeCase& Kept(std::string file) {
    return Did(std::move(file), Outcome::kKept);
  }
  //   PartlyInPlace: the file that had the name has it still, with a part
  //   of a list, as a failed write in place leaves it.
  TreeCase& PartlyInPlace(std::string file) {
    return Did(std::move(file), Outcome::kPartly);
  }
  // Where the outcome cannot be seen from here (a file system that goes
  // with the run's mount namespace), the row's own check shows it: `how`
  // says how.
  TreeCase& OutcomeShownBy(std::string how) {
    return Once(&outcomeShownBy, std::move(how), "OutcomeShownBy");
  }
  // Where every run is the plain write (the other POSIX systems' writer),
  // the run does what `expected` says instead of what this row says: its
  // outcomes, reason, status, check and counts of moments.  Without it, a
  // file that this row says is renamed is written in place there, and the
  // rest holds as it stands.
  TreeCase& OnOtherSystems(TreeCase expected) {
    return Once(&otherSystems,
                std::shared_ptr<const TreeCase>(
                    std::make_shared<TreeCase>(std::move(expected))),
                "OnOtherSystems");
  }
  // Or the row shows what only the Linux writer does (`what`), and is
  // skipped there, saying so.
  TreeCase& OnlyTheLinuxWriter(std::string what) {
    return Once(&linuxOnly, std::move(what), "OnlyTheLinuxWriter");
  }
  // What must hold of "run" afterwards, beyond the run's status, after
  // any check given before.
  TreeCase& Then(Check expectations) {
    check = [first = std::move(check),
             then = std::move(expectations)](const fs::path& run) {
      first(run);
      then(run);
    };
    return *this;
  }
  // "run" holds `names` afterwards, where a hold changed what it holds;
  // else what the setup left, and "input.txt".
  TreeCase& Leaves(Names names) {
    return Once(&leaves, std::optional<Names>(std::move(names)), "Leaves");
  }

  // Every attempt starts over, seven in all, each from the directory's
  // open, and the eighth is the plain write, which opens the directory too,
  // for the sticky rule, then "input.txt", creating it where missing, and
  // writes it in place; elsewhere the one attempt is the plain write.
  TreeCase& ThePlainWriteAfterSevenAttempts() {
    return At(Every(MarkAt("read", ".")))
        .Times(8)
        .At(MarkAt("create", "input.txt"))
        .InPlace("input.txt")
        .OnOtherSystems(TreeCase("one attempt").InPlace("input.txt"));
  }

  TreeCase& Did(std::string file, Outcome outcome, std::string after = "") {
    outcomes.push_back({std::move(file), outcome, std::move(after)});
    return *this;
  }

  // Sets *field to `value`, where no setter has set it yet; else the row
  // fails, saying so.
  template <typename T>
  TreeCase& Once(T* field, T value, const char* setter) {
    if (*field != T()) twice += std::string(setter) + " given twice; ";
    *field = std::move(value);
    return *this;
  }

  std::string name;  // what the case shows, unique in its table
  std::string setup, reason, umask, wrapper, strace, shows, neverShows, needs;
  bool needsRoot = false, asPlainUser = false, asThePlainOpen = false;
  int signal = 0;
  std::optional<Names> leaves;
  std::vector<Moment> moments;
  std::vector<std::pair<std::size_t, WhileHeld>> holds;
  std::vector<std::pair<std::size_t, int>> counts;
  std::vector<FileOutcome> outcomes;
  std::string outcomeShownBy;
  std::shared_ptr<const TreeCase> otherSystems;
  std::string linuxOnly;
  std::string twice;  // the setters called twice
  Check check = [](const fs::path&) {};
};

// The fresh tree of a TreeCase: its directory "run", beside "victim.txt",
// and, for the plain user, who may not enter the build tree, a copy of the
// program.
struct Tree {
  explicit Tree(bool forPlainUser) {
    fs::create_directory(run);
    WriteFile(top.path() / "victim.txt", "old\n");
    if (forPlainUser) {
      fs::permissions(top.path(), fs::perms(0755));
      fs::copy_file(WORDGEN_PATH, program);
    }
  }
  TempDir top;
  const fs::path run = top.path() / "run";
  const fs::path program = top.path() / "wordgen";
};

// What the plain open gives where `c` is set up, under `user`: "" where it
// works, else its reason.
inline std::string ReasonOfThePlainOpen(const TreeCase& c,
                                        const std::string& user) {
  Tree twin(false);
  fs::permissions(twin.top.path(), fs::perms(0755));
  EXPECT_TRUE(SetUpIn(twin.run, c.setup));
  return PlainOpenReason(twin.run, user);
}

// What "run" should hold once the program has run: what it holds now, and
// "input.txt".
inline Names EntriesOnceRun(const fs::path& run) {
  Names expected = EntriesOf(run);
  if (!std::binary_search(expected.begin(), expected.end(), "input.txt")) {
    expected.push_back("input.txt");
    std::sort(expected.begin(), expected.end());
  }
  return expected;
}

// Runs the program as `c` says, in the background where it holds the run:
// each time the run is held, in whatever order the holds come, the hold's
// action is done and the run goes on.
inline Result RunHeld(const TreeCase& c, const Tree& tree,
                      const std::string& wrapper, const PlacedMoments* placed,
                      std::vector<FileState>* before) {
  const std::string umask = c.umask.empty() ? "" : "umask " + c.umask;
  const std::string program =
      c.asPlainUser ? tree.program.string() : WORDGEN_PATH;
  if (c.holds.empty()) return RunInShell(tree.run, umask, wrapper, "", program);
  BackgroundRun run(tree.run, umask, wrapper, program);
  std::vector<int> done(c.holds.size(), 0);
  for (std::size_t next = 0;;) {
    const bool held = run.WaitFor([&] {
      for (next = 0; next < c.holds.size(); ++next) {
        if (placed->Came(c.holds[next].first) > done[next]) return true;
      }
      return false;
    });
    if (!held) break;
    c.holds[next].second({tree.run, placed->FileAt(c.holds[next].first)});
    *before = StatesOf(tree.run, c.outcomes);
    placed->Release(run, c.holds[next].first);
    ++done[next];
  }
  return run.Finish();
}

// The calls that the plain write makes, and the opens of the directory: a
// moment at any other can only come in the Linux writer.
inline bool ThePlainWriteMakes(const Moment& moment) {
  static const char* const kCalls[] = {"stat",  "fstat",   "create",
                                       "lock",  "getlock", "truncate",
                                       "write", "close"};
  if (moment.file == "@new") return false;
  if (moment.call == "look" || moment.call == "read") return moment.file == ".";
  return std::any_of(std::begin(kCalls), std::end(kCalls),
                     [&](const char* call) { return moment.call == call; });
}

// `row` as it is where every run is the plain write: what its
// OnOtherSystems says, else a file renamed there is written in place; and
// no run makes an unnamed file, links or renames anything.
inline TreeCase AsThePlainWrite(TreeCase row) {
  if (row.otherSystems) {
    const TreeCase& other = *row.otherSystems;
    row.reason = other.reason;
    row.signal = other.signal;
    row.outcomes = other.outcomes;
    row.outcomeShownBy = other.outcomeShownBy;
    row.check = other.check;
    row.counts = other.counts;
  } else {
    for (FileOutcome& outcome : row.outcomes) {
      if (outcome.outcome == Outcome::kRenamed)
        outcome.outcome = Outcome::kInPlace;
    }
  }
  for (const char* call : {"tmpfile", "link", "rename"})
    row.At(NeverAt(call, "*"));
  return row;
}

inline void RunTreeCaseAsIs(const TreeCase& c);

// Runs `row`, or skips it with the reason.
inline void RunTreeCase(const TreeCase& row) {
  if (!kEveryRunIsThePlainWrite) return RunTreeCaseAsIs(row);
  if (!row.linuxOnly.empty())
    GTEST_SKIP() << "shows the Linux writer, which " << row.linuxOnly;
  for (const Moment& moment : row.moments) {
    if (!ThePlainWriteMakes(moment))
      GTEST_SKIP() << "shows the Linux writer, which makes the call of \""
                   << moment.Text() << "\"";
  }
  RunTreeCaseAsIs(AsThePlainWrite(row));
}

inline void RunTreeCaseAsIs(const TreeCase& c) {
  ASSERT_EQ(c.twice, "") << "a row sets each value once";
  if (c.needsRoot && geteuid() != 0)
    GTEST_SKIP() << "needs root, to set up what it runs on";
  if (c.asPlainUser && !ShellSucceeds("command -v setpriv"))
    GTEST_SKIP() << "needs setpriv from util-linux, to run as a plain user";
  Tree tree(c.asPlainUser);
  TempDir log;
  const fs::path trace = log.path() / "trace";
  std::string wrapper = c.wrapper;
  if (!c.strace.empty()) {
    std::string options = c.strace;
    for (std::size_t at; (at = options.find("{dir}")) != std::string::npos;)
      options.replace(at, 5, fs::canonical(tree.run).string());
    const std::string strace = Strace(options, trace);
    SKIP_IF_UNTRACED(strace);
    wrapper = strace + " " + wrapper;
  }
  if (!c.needs.empty() && !ShellSucceedsIn(tree.run, c.needs))
    GTEST_SKIP() << "needs " << c.needs;
  const std::string reason =
      c.asThePlainOpen
          ? ReasonOfThePlainOpen(c, c.asPlainUser ? kAsPlainUser : "")
          : c.reason;
  ASSERT_TRUE(SetUpIn(tree.run, c.setup));
  const Names expected = c.leaves ? *c.leaves : EntriesOnceRun(tree.run);
  std::vector<FileState> before = StatesOf(tree.run, c.outcomes);
  std::optional<PlacedMoments> placed;
  if (!c.moments.empty()) {
    placed.emplace(c.moments);
    // First, so that the row's own wrapper sees the program alone; the
    // library acts in the program alone.
    wrapper = placed->Wrapper() + " " + wrapper;
  }
  if (c.asPlainUser) wrapper += std::string(" ") + kAsPlainUser;
  const Result result =
      RunHeld(c, tree, wrapper, placed ? &*placed : nullptr, &before);
  if (!reason.empty()) {
    ExpectFailed(result, reason);
    EXPECT_EQ(ReadFile(tree.top.path() / "victim.txt"), "old\n");
  } else if (c.signal != 0) {
    EXPECT_EQ(result.status, 128 + c.signal) << result.err;
  } else {
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out + result.err, "");
    if (c.asThePlainOpen) ExpectList(tree.top.path() / "victim.txt");
  }
  EXPECT_TRUE(!c.outcomes.empty() || !c.outcomeShownBy.empty())
      << "the row states no outcome: Renamed, InPlace, Created or Kept";
  // The row's own check first: a read may change what it looks at.
  c.check(tree.run);
  for (std::size_t k = 0; k < c.outcomes.size(); ++k)
    ExpectOutcome(tree.run, c.outcomes[k], before[k]);
  EXPECT_EQ(EntriesOf(tree.run), expected);
  if (!c.shows.empty()) ExpectShown(ReadFile(trace), c.shows);
  if (!c.neverShows.empty()) {
    EXPECT_EQ(ReadFile(trace).find(c.neverShows), std::string::npos)
        << c.neverShows << "\n"
        << ReadFile(trace);
  }
  if (placed) {
    placed->ExpectEachCame();
    for (const auto& [k, times] : c.counts)
      EXPECT_EQ(placed->Came(k), times) << c.moments[k].Text();
  }
}

// Declares the table of trees `Table` of a test file, which then
// instantiates it with its rows: INSTANTIATE_TEST_SUITE_P(Group, Table,
// ::testing::ValuesIn(Rows()), RowName()).  Each file has a table of its
// own, since its rows are of its own unnamed namespace.
#define WORDGEN_TREE_TABLE(Table)                                \
  class Table : public ::testing::TestWithParam<TreeCase> {};    \
  TEST_P(Table, DoesWhatItsRowSays) { RunTreeCase(GetParam()); } \
  static_assert(true, "a declaration, ended with a semicolon")

}  // namespace

#endif  // WORDGEN_TESTS_TREE_TABLE_H_
