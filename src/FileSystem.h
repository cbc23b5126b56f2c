#ifndef WORDGEN_FILE_SYSTEM_H_
#define WORDGEN_FILE_SYSTEM_H_

#include <cstdint>
#include <filesystem>
#include <string_view>

#ifndef _WIN32
#include <signal.h>
#endif

// The file-system calls that putting new content in place of a file needs,
// one implementation for POSIX and one for Windows.  Windows writes the
// file in place and has only File and OpenToWrite.  Every call that can
// fail returns 0 on success or an errno value; none throws but for
// std::bad_alloc.
namespace file_system {

// An open file, written as text (on Windows "\n" becomes CR LF), closed
// when the object goes.
class File {
 public:
  File() = default;
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Empties a regular file, writes all of `text` and closes it, also on
  // failure.  A write that makes no progress fails with EIO.
  // REQUIRES: open.
  int Rewrite(std::string_view text);

#ifndef _WIN32
  // Sets *regular to whether this is a regular file, not a device, FIFO,
  // socket or the like, and *links to the number of its hard links: 0 once
  // it has lost its last name.
  int Stat(bool* regular, std::uintmax_t* links) const;

  // Gives this file the owner and group of `like`, then its permissions,
  // set-id bits included, then its extended attributes and ACL, and no
  // others, so that the ACL's mask sets the group bits.
  int CopyAttributesOf(const File& like);
#endif

 private:
#ifdef _WIN32
  friend int OpenToWrite(const std::filesystem::path&, File*);
  void* handle_ = nullptr;
#else
  friend class Directory;
  int fd_ = -1;
#endif
};

#ifdef _WIN32
// Opens `path` for writing as the C runtime's "w" does, following links and
// creating a missing file, but neither emptying it nor replacing its
// attributes, so that a hidden or system file stays one.  EISDIR for a
// directory, EACCES for a read-only file.
int OpenToWrite(const std::filesystem::path& path, File* file);
#else
// A directory held open, so that every call on it acts on the directory it
// was opened on, whatever is renamed or linked on the way to it later.
// Names given to its calls are single names in it.
class Directory {
 public:
  Directory() = default;
  ~Directory();
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;

  // Opens the directory that holds what `path` leads to once every
  // symbolic link is followed, and sets *name to its name there and
  // *exists to whether it exists.  Fails as an open of `path` for writing
  // would, in the kernel's order: EACCES for a directory on the way that
  // may not be searched, EISDIR for a directory or a name with a slash
  // after it, ENOTDIR for a file with more of the path after it, ENOENT,
  // ELOOP after 40 links.  A link is followed only where the kernel's
  // symlink protection would follow it, whatever the system's setting: in
  // a sticky, world-writable directory, only one owned by this process's
  // effective user or by the directory's owner; EACCES for any other.
  // REQUIRES: not yet open.
  int Open(const std::filesystem::path& path, std::filesystem::path* name,
           bool* exists);

  // Opens `name` for writing as the C runtime's "w" does, created if
  // missing with 0666 less the umask, but not yet emptied.  A symbolic
  // link there is not followed (ELOOP).
  int OpenToWrite(const std::filesystem::path& name, File* file);

  // Creates `name`, which must not exist yet (EEXIST if it does), open for
  // writing.  Its permissions are 0600 when `privately`, else 0666 less
  // the umask.
  int CreateNew(const std::filesystem::path& name, bool privately, File* file);

  // Whether a file created here can be removed again: not in a directory
  // that only grows (Linux's append-only attribute), nor in one that cannot
  // tell.
  bool MayRemoveCreated() const;

  // Renames `from` here to `to`.  With `replace` any file there is
  // replaced; without it, EEXIST where `to` exists, but where the system or
  // the file system cannot rename without replacing, it replaces all the
  // same.
  int Rename(const std::filesystem::path& from, const std::filesystem::path& to,
             bool replace);

  // Removes the file `name`.
  int Remove(const std::filesystem::path& name);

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
// clock and the process id: never the same twice in one process.
std::uint64_t RandomBits();
#endif

}  // namespace file_system

#endif  // WORDGEN_FILE_SYSTEM_H_
