#ifndef WORDGEN_FAILURE_H_
#define WORDGEN_FAILURE_H_

// The one exception of the program, which carries a failure out of the
// steps of ReplacementFile::Commit with the reason Commit returns, and
// never leaves Commit.  On Windows every step throws it.  On POSIX a
// failure travels one way for each layer, from the system's calls up:
//
//  - The calls and what they make (FileSystem.h, NewFile.h, StickyRule.h,
//    Process.h) return 0 or an errno value and never throw but for
//    std::bad_alloc; a bool answers only a question whose every failure to
//    answer means one thing, as its comment says.  The caller decides on
//    the value, through a class of ErrorClass.h where it tells values
//    apart.
//  - The steps of an attempt (Target.h, Writing.h) return what the
//    attempt does next (Outcome.h), and throw Failure only with the reason
//    the run reports: where the plain write would fail too, or where the
//    old file cannot be kept.
//  - ReplacementFile::Commit catches Failure and returns its reason; on
//    the way, an attempt out of descriptors turns it into the plain write.
struct Failure {
  int error;
};

// Ends the step, and the run, with the reason `error`.
[[noreturn]] inline void Fail(int error) { throw Failure{error}; }

// Ends it where `error`, a call's result, is a failure.
inline void Check(int error) {
  if (error != 0) Fail(error);
}

#endif  // WORDGEN_FAILURE_H_
