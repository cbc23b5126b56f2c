#ifndef WORDGEN_REPLACEMENT_FILE_H_
#define WORDGEN_REPLACEMENT_FILE_H_

#include <filesystem>
#include <ostream>
#include <sstream>

// New content for a file, gathered in memory and put in the file's place by
// Commit.  On POSIX, where it can, Commit renames a new file over the old
// one, so that a reader sees either the old content or the whole new one;
// where a rename would lose what the file had, or cannot be done, and on
// Windows, it rewrites the file in place (see the .cpp for when).  Nothing
// on disk changes before Commit.
class ReplacementFile {
 public:
  explicit ReplacementFile(std::filesystem::path target);

  // Where the new content goes, as text: on Windows "\n" becomes CR LF.
  std::ostream& stream() { return content_; }

  // Puts the content in place of the target.  Throws std::system_error with
  // the system's reason if it cannot; the target is then unchanged, but for
  // a failed write in place, which leaves it partly written.  On POSIX,
  // SIGINT, SIGTERM and SIGHUP wait while a new file exists beside the
  // target and while a regular file is rewritten in place.
  void Commit();

 private:
  std::filesystem::path target_;
  std::ostringstream content_;
};

#endif  // WORDGEN_REPLACEMENT_FILE_H_
