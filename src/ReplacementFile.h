#ifndef WORDGEN_REPLACEMENT_FILE_H_
#define WORDGEN_REPLACEMENT_FILE_H_

#include <filesystem>
#include <string_view>
#include <utility>

// Replaces a file with new content, never worse than a plain open for
// writing would: what that open refuses is refused with its reason, what it
// keeps is kept (another writer's writes and locks among it), and nothing
// is left beside the file, but for the one instant of a rename over it on
// Linux, at which a SIGKILL leaves a temporary name, as does a rename that
// fails where the name's removal fails too.  On Linux the content is renamed
// into place wherever nothing can be lost by it, so that a reader sees the
// old content or the whole new one; elsewhere, and on Windows, the file is
// written in place.  A rename keeps all that the user may set, but for the
// extended attributes the user cannot see (a plain user's trusted.*).
// docs/writing-input-txt.md gives every rule.  Nothing on disk changes
// before Commit.
class ReplacementFile {
 public:
  // On POSIX, Commit fails with EINVAL where the last part of `target` is
  // not a name ("", "." or "..").
  explicit ReplacementFile(std::filesystem::path target)
      : target_(std::move(target)) {}

  // Replaces the target with `content`, as text: on Windows "\n" becomes
  // CR LF.  Returns 0, or the reason it could not: an errno value, or on
  // Windows, for a reason that has none, the system's error code negated.
  // The target is then kept, but for a failed write in place, which leaves
  // it partly written, and for a new file that no descriptor of its own
  // could keep, whose last close, once it has the name, fails.  Throws only
  // std::bad_alloc.  On Linux, every signal that can wait waits while a new
  // file has a temporary name and while a regular file is written in
  // place.
  [[nodiscard]] int Commit(std::string_view content);

  // The system's words for `reason`, a result of Commit or an errno value.
  static const char* Reason(int reason);

 private:
  std::filesystem::path target_;
};

#endif  // WORDGEN_REPLACEMENT_FILE_H_
