#ifndef WORDGEN_REPLACEMENT_FILE_H_
#define WORDGEN_REPLACEMENT_FILE_H_

#include <filesystem>
#include <fstream>
#include <ostream>

// New content for a file, written to a temporary file beside it and put in
// its place in one rename, so that a reader sees either the old file or the
// whole new one.  If the target is a symbolic link, the file it points to is
// replaced and the link is kept.  Errors are thrown as std::system_error.
class ReplacementFile {
 public:
  // Creates the temporary file, open for text output, with the permissions
  // of a newly created file.  Throws if it cannot be created.
  explicit ReplacementFile(const std::filesystem::path& target);

  // Removes the temporary file unless Commit succeeded.
  ~ReplacementFile();

  ReplacementFile(const ReplacementFile&) = delete;
  ReplacementFile& operator=(const ReplacementFile&) = delete;

  // Where the new content goes.  Write errors are reported by Commit.
  std::ostream& stream() { return out_; }

  // Closes the temporary file and renames it over the target.  Throws if a
  // write, the close or the rename failed; the target is then unchanged.
  // REQUIRES: Commit has not been called before.
  void Commit();

 private:
  std::filesystem::path target_;
  std::filesystem::path temp_;
  std::ofstream out_;
  bool committed_ = false;
};

#endif  // WORDGEN_REPLACEMENT_FILE_H_
