#ifndef WORDGEN_FILE_SYSTEM_H_
#define WORDGEN_FILE_SYSTEM_H_

#include <signal.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

// The POSIX file-system calls that putting new content in place of a file
// takes.  Every call that can fail returns 0 on success or an errno value;
// none throws but for std::bad_alloc.
namespace file_system {

// An open file, closed when the object goes.
class File {
 public:
  File() = default;
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Sets *info to the file's status, as fstat gives it.  REQUIRES: open.
  int Stat(struct stat* info) const;

  // Gives this file the owner and group of `like`, whose status is `info`,
  // then its permissions, set-id bits included, then its extended
  // attributes and ACL, and no others, so that the ACL's mask sets the
  // group bits.  REQUIRES: both open.
  int CopyAttributesOf(const File& like, const struct stat& info);

  // Sets *directory to the absolute path of the directory that holds this
  // file, as the kernel knows it now, and *name to the file's name there.
  // Fails where the kernel cannot tell: ENOENT for a file with no path (a
  // pipe, a socket) or a path too long, ENOTSUP on a system that never
  // tells.  REQUIRES: open.
  int Locate(std::string* directory, std::string* name) const;

  // Empties a regular file.  REQUIRES: open.
  int Truncate();

  // Writes all of `text` at the current offset.  A write that makes no
  // progress fails with EIO.  REQUIRES: open.
  int Write(std::string_view text);

  // Closes the file, reporting what the close reports (a quota, an I/O
  // error); it is closed whatever the result.  REQUIRES: open.
  int Close();

 private:
  friend class Directory;
  int fd_ = -1;
};

// A directory held open, so that every call on it acts on the directory it
// was opened on, whatever is renamed or linked on the way to it later.
// Names given to its calls are single names in it.
class Directory {
 public:
  Directory() = default;
  ~Directory();
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;

  // Opens the directory `path`, following symbolic links, only to look
  // names up in it, which needs no right to read it.  REQUIRES: not open.
  int Open(const std::filesystem::path& path);

  // Sets *info to the directory's own status.
  int Stat(struct stat* info) const;

  // Sets *info to the status of `name`: of a symbolic link itself, or,
  // with `follow`, of what it leads to.
  int StatName(const std::string& name, bool follow, struct stat* info) const;

  // How OpenToWrite treats a symbolic link and a missing name: kFollow
  // follows a link (without it, ELOOP for one, whatever the system calls
  // that), kCreate creates a missing file with 0666 less the umask (without
  // it, ENOENT).  Combined with |.
  enum OpenOptions { kAsItIs = 0, kFollow = 1, kCreate = 2 };

  // Opens `name` for writing, not emptying it.
  int OpenToWrite(const std::string& name, int options, File* file);

  // Creates `name`, which must not exist yet (EEXIST if it does), open for
  // writing.  Its permissions are 0600 when `privately`, else 0666 less
  // the umask.
  int CreateNew(const std::string& name, bool privately, File* file);

  // Whether a file made here might not be removable again: where the
  // directory only grows (Linux's append-only attribute), or cannot tell.
  bool MayBeAppendOnly() const;

  // Renames `from` here to `to`.  With `replace` any file there is
  // replaced; without it, EEXIST where `to` exists, but where the system or
  // the file system cannot rename without replacing, it replaces all the
  // same.
  int Rename(const std::string& from, const std::string& to, bool replace);

  // Removes the file `name`.
  int Remove(const std::string& name);

 private:
  int fd_ = -1;
};

// While one exists, SIGINT, SIGTERM and SIGHUP wait; they take effect when
// it goes.
class SignalsDeferred {
 public:
  SignalsDeferred();
  ~SignalsDeferred();
  SignalsDeferred(const SignalsDeferred&) = delete;
  SignalsDeferred& operator=(const SignalsDeferred&) = delete;

 private:
  sigset_t saved_;
};

// 64 random bits from the system, or, where it has none to give, from the
// clock, the process id and a count of calls: never the same twice in one
// process.
std::uint64_t RandomBits();

}  // namespace file_system

#endif  // WORDGEN_FILE_SYSTEM_H_
