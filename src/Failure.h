#ifndef WORDGEN_FAILURE_H_
#define WORDGEN_FAILURE_H_

// The one exception that carries a failure out of the steps of
// ReplacementFile::Commit, which returns its errno value.  It never leaves
// Commit.
struct Failure {
  int error;
};

[[noreturn]] inline void Fail(int error) { throw Failure{error}; }

#endif  // WORDGEN_FAILURE_H_
