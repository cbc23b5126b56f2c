#ifndef WORDGEN_NEW_FILE_H_
#define WORDGEN_NEW_FILE_H_

#include <optional>
#include <string_view>

#include "FileSystem.h"
#include "Process.h"

// A new file in a directory, made to take the place of a name there once it
// is whole (Linux).  It has no name until then (O_TMPFILE), so that a run
// that ends early, by SIGKILL too, leaves nothing; to take the place of a
// file, it is linked under a temporary name and renamed over the file at
// once, every signal that can wait waiting from that link until the name is
// renamed or removed.
//
// The calling sequence, each step returning 0 or an errno value:
//
//   NewFile file(dir);
//   file.Create(toReplace);                    // kNone -> kUnnamed
//   file.TakeAttributesOf(old, info);          // where it replaces a file
//   file.Write(content);
//   file.LinkAs(name);                         // -> kNamed
//     or file.LinkAside(); file.RenameOver(name);
//                                       // -> kTemporaryName -> kNamed
//   file.Close();
//
// Where a step fails, the object is dropped: nothing it made is left, but
// for a temporary name whose removal fails too.
class NewFile {
 public:
  explicit NewFile(const file_system::Directory& dir) : dir_(dir) {}
  ~NewFile();
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;

  // Makes it, readable and writable by its owner alone where it is to
  // replace a file (`toReplace`), else with the permissions of any new
  // file.  EOPNOTSUPP, EISDIR or EINVAL where the file system has no unnamed
  // files; EPERM where it is to replace a file in a directory that may only
  // grow, where its temporary name could never be removed.
  [[nodiscard]] int Create(bool toReplace);

  // Gives it what the old file, open on `old` with the status `info`, has
  // that a user may set (File::CopyAttributesOf).  EINVAL where it has
  // been written or named already.
  [[nodiscard]] int TakeAttributesOf(const file_system::File& old,
                                     const struct stat& info);

  // Writes `content` and closes the file, reporting what each reports,
  // while another descriptor keeps it open (File::CloseKeepingOpen).
  [[nodiscard]] int Write(std::string_view content);

  // Gives it the free name `name`: EEXIST where it is taken.
  [[nodiscard]] int LinkAs(const char* name);

  // Links it under a temporary name, to be renamed over a file.
  [[nodiscard]] int LinkAside();

  // Renames it over the file `name`.  REQUIRES: linked aside.
  [[nodiscard]] int RenameOver(const char* name);

  // Closes it, reporting what the close reports where Write could not
  // close it, since the file system's last word comes only now; a close of
  // the descriptor that only names it reports nothing.
  [[nodiscard]] int Close();

 private:
  enum class State {
    kNone,           // not made yet
    kUnnamed,        // open, with no name
    kTemporaryName,  // linked under ".wordgen-" and ten letters and digits
    kNamed,          // has the name it was made for
  };

  const file_system::Directory& dir_;
  file_system::File file_;
  State state_ = State::kNone;
  char temporary_[20] = "";  // kTemporaryName: the name
  bool written_ = false;     // Write has been called
  bool onlyNamed_ = false;   // written, and kept by a descriptor that only
                             // names it
  std::optional<process::SignalsDeferred> deferred_;
};

#endif  // WORDGEN_NEW_FILE_H_
