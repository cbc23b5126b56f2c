#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "FileSystem.h"

namespace fs = std::filesystem;

namespace file_system {

namespace {

const char* OrDot(const fs::path& dir) {
  return dir.empty() ? "." : dir.c_str();
}

// The kernel's rule for fs.protected_symlinks: a link in a sticky,
// world-writable directory is followed only by its owner, or when the
// directory's owner owns it too.
bool MayFollow(const struct stat& link, const fs::path& dir) {
  if (link.st_uid == geteuid()) return true;
  struct stat parent;
  if (stat(OrDot(dir), &parent) != 0) return false;
  const mode_t shared = S_ISVTX | S_IWOTH;
  return (parent.st_mode & shared) != shared || parent.st_uid == link.st_uid;
}

// Appends the parts of `path` to `pending`, last part first, so that the
// back of `pending` is the next part to walk.
void PushParts(const fs::path& path, std::vector<fs::path>* pending) {
  std::vector<fs::path> parts;
  for (const fs::path& part : path.relative_path()) parts.push_back(part);
  pending->insert(pending->end(), parts.rbegin(), parts.rend());
}

// Reads the link `path`, whose lstat is `info`.  Some file systems give a
// link the size 0, so the buffer grows until the text fits.
int ReadLink(const fs::path& path, const struct stat& info, std::string* to) {
  to->resize(static_cast<std::size_t>(info.st_size) + 1);
  for (;;) {
    const ssize_t size = readlink(path.c_str(), to->data(), to->size());
    if (size < 0) return errno;
    if (static_cast<std::size_t>(size) < to->size()) {
      to->resize(static_cast<std::size_t>(size));
      return to->empty() ? ENOENT : 0;
    }
    to->resize(to->size() * 2 + 64);
  }
}

Target::Type TypeOf(mode_t mode) {
  if (S_ISREG(mode)) return Target::kRegular;
  if (S_ISDIR(mode)) return Target::kDirectory;
  return Target::kOther;
}

}  // namespace

// Walks `name` a part at a time as the kernel does, so that a link is
// checked wherever it stands: as the file, as a directory on the way, or in
// a link's own target.  `walked` never holds a link, so ".." can go up in
// it without asking the file system.
int FindTarget(const fs::path& name, Target* target) {
  std::vector<fs::path> pending;
  PushParts(name, &pending);
  fs::path walked = name.root_path();
  struct stat info;
  bool statted = false;  // whether `info` describes `walked`
  for (int hops = 0; !pending.empty();) {
    const fs::path part = pending.back();
    pending.pop_back();
    if (part == "." || part.empty()) continue;
    if (part == "..") {
      if (walked.empty() || walked.filename() == "..") {
        walked /= "..";
      } else if (walked.has_relative_path()) {
        walked = walked.parent_path();
      }
      statted = false;
      continue;
    }
    const fs::path next = walked / part;
    if (lstat(next.c_str(), &info) != 0) {
      if (errno != ENOENT || !pending.empty()) return errno;
      target->path = next;
      target->type = Target::kMissing;
      return 0;
    }
    if (!S_ISLNK(info.st_mode)) {
      walked = next;
      statted = true;
      continue;
    }
    if (++hops > 40) return ELOOP;
    if (!MayFollow(info, walked)) return EACCES;
    std::string link;
    if (int error = ReadLink(next, info, &link)) return error;
    const fs::path to(link);
    if (to.is_absolute()) walked = to.root_path();
    PushParts(to, &pending);
    statted = false;
  }
  if (!statted && lstat(OrDot(walked), &info) != 0) return errno;
  target->path = walked;
  target->type = TypeOf(info.st_mode);
  target->links = info.st_nlink;
  target->owner = info.st_uid;
  target->group = info.st_gid;
  target->mode = info.st_mode & 07777;
  return 0;
}

int CheckWritable(const fs::path& path) {
  return faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0 ? 0 : errno;
}

int CreateNewFile(const fs::path& path, bool privately, int* fd) {
  *fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
             privately ? 0600 : 0666);
  return *fd < 0 ? errno : 0;
}

// Changing the owner clears the set-id bits, so the mode comes after it.
int CopyOwnerAndMode(int fd, const Target& like) {
  if (fchown(fd, like.owner, like.group) != 0) return errno;
  if (fchmod(fd, like.mode) != 0) return errno;
  return 0;
}

int OpenInPlace(const fs::path& path, int* fd) {
  *fd = open(path.c_str(),
             O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  return *fd < 0 ? errno : 0;
}

int WriteAndClose(int fd, std::string_view text) {
  int error = 0;
  while (!text.empty() && error == 0) {
    const ssize_t written = write(fd, text.data(), text.size());
    if (written >= 0) {
      text.remove_prefix(static_cast<std::size_t>(written));
    } else if (errno != EINTR) {
      error = errno;
    }
  }
  if (close(fd) != 0 && error == 0) error = errno;
  return error;
}

int RenameOver(const fs::path& from, const fs::path& to, bool) {
  return rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int RemoveFile(const fs::path& path) {
  return unlink(path.c_str()) == 0 ? 0 : errno;
}

}  // namespace file_system
