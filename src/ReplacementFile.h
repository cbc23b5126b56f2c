#ifndef WORDGEN_REPLACEMENT_FILE_H_
#define WORDGEN_REPLACEMENT_FILE_H_

#include <filesystem>
#include <string_view>

// Puts new content in place of a file.  On POSIX, where it can, Commit
// renames a new file over the old one, so that a reader sees either the old
// content or the whole new one; where a rename would lose what the file
// had, or cannot be done, and on Windows, it rewrites the file in place
// (see the .cpp for when).  Nothing on disk changes before Commit.
class ReplacementFile {
 public:
  explicit ReplacementFile(std::filesystem::path target);

  // Puts `content` in place of the target, as text: on Windows "\n" becomes
  // CR LF.  Throws std::system_error with the system's reason if it cannot;
  // the target is then unchanged, but for a failed write in place, which
  // leaves it partly written.  On POSIX, SIGINT, SIGTERM and SIGHUP wait
  // while a new file exists beside the target and while a regular file is
  // rewritten in place.
  void Commit(std::string_view content);

 private:
  std::filesystem::path target_;
};

#endif  // WORDGEN_REPLACEMENT_FILE_H_
