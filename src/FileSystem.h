#ifndef WORDGEN_FILE_SYSTEM_H_
#define WORDGEN_FILE_SYSTEM_H_

#include <cstdint>
#include <filesystem>
#include <string_view>

#ifndef _WIN32
#include <signal.h>
#endif

// The file-system calls that putting new content in place of a file needs,
// one implementation for POSIX and one for Windows.  Every call that can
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

  // Sets *regular to whether this is a regular file, not a device, FIFO,
  // socket or the like, and *links to the number of its hard links.
  int Stat(bool* regular, std::uintmax_t* links) const;

  // Gives this file the owner and group of `like`, then its permissions,
  // set-id bits included, then its extended attributes and ACL, and no
  // others, so that the ACL's mask sets the group bits.  EPERM, EINVAL or
  // ENOTSUP where one cannot be given.  On Windows it gives this file
  // `like`'s attributes, creation time and DACL, notes for Directory::Rename
  // whether this file is then like `like` in all that a rename over it
  // would lose (attributes, owner, group, DACL, no named streams), and
  // returns 0.
  int CopyAttributesOf(const File& like);

  // Empties a regular file, writes all of `text` and closes it for
  // writing, also on failure.
  int Rewrite(std::string_view text);

  // Closes the file, if it is open, without a word of any failure.  On
  // Windows a file made by Directory::CreateNew stays held until then, with
  // leave to delete it, so that no program that does not share deleting may
  // open it meanwhile and keep it from being removed.
  void Close();

  bool IsOpen() const { return fd_ >= 0; }

 private:
  friend class Directory;
  int fd_ = -1;
#ifdef _WIN32
  void* hold_ = nullptr;        // a handle of the file with leave to delete it
  bool like_replaced_ = false;  // CopyAttributesOf found nothing to lose
#endif
};

// A directory held open, so that every call on it acts on the directory it
// was opened on, whatever is renamed or linked on the way to it later.
// Names given to its calls are single names in it.  (On Windows it holds
// the directory's full name, which is looked up again by each call.)
class Directory {
 public:
  Directory() = default;
  ~Directory();
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;

  // Opens the directory that holds what `path` leads to once every
  // symbolic link is followed, and sets *name to its name there and
  // *exists to whether it exists.  Fails as an open of `path` for writing
  // would: EISDIR for a directory or a name with a slash after it, ENOTDIR
  // for a file with more of the path after it, ENOENT, ELOOP after 40
  // links.  A link is followed only where the kernel's symlink protection
  // would follow it, whatever the system's setting: in a sticky,
  // world-writable directory, only one owned by this process's effective
  // user or by the directory's owner; EACCES for any other.
  // REQUIRES: not yet open.
  int Open(const std::filesystem::path& path, std::filesystem::path* name,
           bool* exists);

  // Opens `name` for writing as the C runtime's "w" does, created if
  // missing with 0666 less the umask, but not yet emptied.  On POSIX a
  // symbolic link there is not followed.
  int OpenToWrite(const std::filesystem::path& name, File* file);

  // Creates `name`, which must not exist yet (EEXIST if it does), open for
  // writing.  Its permissions are 0600 when `privately`, else 0666 less
  // the umask.
  int CreateNew(const std::filesystem::path& name, bool privately, File* file);

  // Whether a file created here can be removed again: not in a directory
  // that only grows (Linux's append-only attribute).
  bool MayRemoveCreated() const;

  // Renames the file `from` here, open as `file`, to `to`, replacing any
  // file there, and closes `file` once renamed.  `replaced` is the file
  // `to`, if it is open, or null.  On Windows, where no open file can be
  // renamed over, `replaced` is closed first.  There a new file that
  // replaces nothing, or that CopyAttributesOf found like the one it
  // replaces, is renamed still held (EACCES, still held, where `to` is open
  // elsewhere and the system cannot rename over it); any other is let go
  // and put in place by ReplaceFileW, which keeps the replaced file's
  // attributes and security, retried for about a second while either file
  // is held open.  EACCES comes at once if `to` is held open without leave
  // to delete it.
  int Rename(File* file, const std::filesystem::path& from,
             const std::filesystem::path& to, File* replaced);

  // Removes the file `name`; on Windows retried as Rename is.
  int Remove(const std::filesystem::path& name);

 private:
#ifdef _WIN32
  std::filesystem::path path_;
#else
  int fd_ = -1;
#endif
};

// While one exists, SIGINT, SIGTERM and SIGHUP wait; they take effect when
// it goes.  Does nothing on Windows.
class SignalsDeferred {
 public:
  SignalsDeferred();
  ~SignalsDeferred();
  SignalsDeferred(const SignalsDeferred&) = delete;
  SignalsDeferred& operator=(const SignalsDeferred&) = delete;

#ifndef _WIN32
 private:
  sigset_t saved_;
#endif
};

}  // namespace file_system

#endif  // WORDGEN_FILE_SYSTEM_H_
