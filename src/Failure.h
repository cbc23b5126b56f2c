#ifndef WORDGEN_FAILURE_H_
#define WORDGEN_FAILURE_H_

// The one exception that carries a failure out of the steps of
// ReplacementFile::Commit, which returns its reason: an errno value, or on
// Windows the reason that Commit tells.  It never leaves Commit.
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
