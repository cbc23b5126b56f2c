#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>
#include <utility>

#include "FileSystem.h"

namespace fs = std::filesystem;

namespace file_system {

namespace {

// The errno value for what a failed Win32 call reports.
int ErrnoOf(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
    case ERROR_UNABLE_TO_REMOVE_REPLACED:
    case ERROR_UNABLE_TO_MOVE_REPLACEMENT:
      return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    default:
      return EIO;
  }
}

// Virus scanners and indexers open a new file for a moment, without leave
// to delete it; until they let go it can be neither renamed nor removed.
bool IsHeld(DWORD error) {
  return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION ||
         error == ERROR_ACCESS_DENIED;
}

// Runs `attempt`, which returns a Win32 error or ERROR_SUCCESS, until it
// succeeds, fails otherwise than by a held file, or about a second passed.
template <typename Attempt>
DWORD RetryWhileHeld(Attempt attempt) {
  DWORD error = attempt();
  for (int retries = 0; retries < 20 && IsHeld(error); ++retries) {
    Sleep(50);
    error = attempt();
  }
  return error;
}

// Whether another process holds `path` open without leave to delete it.
bool HeldAgainstDeleting(const fs::path& path) {
  HANDLE file =
      CreateFileW(path.c_str(), DELETE,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return GetLastError() == ERROR_SHARING_VIOLATION;
  CloseHandle(file);
  return false;
}

// The full name of the open `file`, with every link resolved, or "".
std::wstring FinalName(HANDLE file) {
  std::wstring name(MAX_PATH, L'\0');
  for (;;) {
    const DWORD size = GetFinalPathNameByHandleW(
        file, name.data(), static_cast<DWORD>(name.size()), 0);
    if (size == 0) return std::wstring();
    if (size < name.size()) return name.substr(0, size);
    name.resize(size);
  }
}

}  // namespace

File::~File() { Close(); }

void File::Close() {
  if (fd_ >= 0) _close(std::exchange(fd_, -1));
}

int File::Stat(bool* regular, std::uintmax_t* links) const {
  HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd_));
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileType(handle) != FILE_TYPE_DISK) {
    *regular = false;
    *links = 1;
  } else if (GetFileInformationByHandle(handle, &info)) {
    *regular = !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
    *links = info.nNumberOfLinks;
  } else {
    return ErrnoOf(GetLastError());
  }
  return 0;
}

int File::CopyAttributesOf(const File&) { return 0; }

int File::Rewrite(std::string_view text) {
  int error = 0;
  HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd_));
  if (GetFileType(handle) == FILE_TYPE_DISK && _chsize(fd_, 0) != 0)
    error = errno;
  while (!text.empty() && error == 0) {
    const unsigned chunk =
        static_cast<unsigned>(std::min<std::size_t>(text.size(), INT_MAX));
    const int written = _write(fd_, text.data(), chunk);
    if (written < 0) {
      error = errno;
    } else {
      text.remove_prefix(static_cast<std::size_t>(written));
    }
  }
  if (_close(std::exchange(fd_, -1)) != 0 && error == 0) error = errno;
  return error;
}

Directory::~Directory() = default;

// Opening the file follows its links, as the C runtime's open does; the
// name of what was opened is the target.  A pipe or a device is written
// through under the name given.
int Directory::Open(const fs::path& path, fs::path* name, bool* exists) {
  const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  HANDLE file = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, share, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (error != ERROR_FILE_NOT_FOUND) return ErrnoOf(error);
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES ||
        !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
      path_ = path.parent_path();
      *name = path.filename();
      *exists = false;
      return 0;
    }
    // A link to a missing file: the plain open would create that file, so
    // it is created here, and then found.
    file = CreateFileW(path.c_str(), GENERIC_WRITE, share, nullptr, OPEN_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return ErrnoOf(GetLastError());
  }
  std::wstring found;
  BY_HANDLE_FILE_INFORMATION info{};
  DWORD error = ERROR_SUCCESS;
  if (GetFileType(file) == FILE_TYPE_DISK) {
    found = FinalName(file);
    if (found.empty() || !GetFileInformationByHandle(file, &info))
      error = GetLastError();
  }
  CloseHandle(file);
  if (error != ERROR_SUCCESS) return ErrnoOf(error);
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return EISDIR;
  const fs::path target = found.empty() ? path : fs::path(found);
  path_ = target.parent_path();
  *name = target.filename();
  *exists = true;
  return 0;
}

// Shared for deleting too, so that Rename may replace the file while it is
// open here.  Windows refuses a read-only file; wine, run by root, opens it,
// so the attribute is looked at as well.
int Directory::OpenToWrite(const fs::path& name, File* file) {
  HANDLE handle =
      CreateFileW((path_ / name).c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return ErrnoOf(GetLastError());
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileType(handle) == FILE_TYPE_DISK &&
      GetFileInformationByHandle(handle, &info) &&
      (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY)) {
    CloseHandle(handle);
    return EACCES;
  }
  file->fd_ =
      _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_TEXT);
  if (file->fd_ >= 0) return 0;
  const int error = errno;
  CloseHandle(handle);
  return error;
}

int Directory::CreateNew(const fs::path& name, bool, File* file) {
  file->fd_ = _wopen((path_ / name).c_str(),
                     _O_WRONLY | _O_CREAT | _O_EXCL | _O_TEXT | _O_NOINHERIT,
                     _S_IREAD | _S_IWRITE);
  return file->fd_ < 0 ? errno : 0;
}

bool Directory::MayRemoveCreated() const { return true; }

// ReplaceFileW keeps the replaced file's attributes and security.  The
// replaced file is kept under a backup name of the new one's until the new
// one has its name, so that a failure halfway leaves it where it can be put
// back.
int Directory::Rename(const fs::path& from, const fs::path& to,
                      bool replacing) {
  const fs::path source = path_ / from, target = path_ / to;
  if (!replacing) {
    const DWORD error = RetryWhileHeld([&]() -> DWORD {
      return MoveFileExW(source.c_str(), target.c_str(),
                         MOVEFILE_REPLACE_EXISTING)
                 ? ERROR_SUCCESS
                 : GetLastError();
    });
    return error == ERROR_SUCCESS ? 0 : ErrnoOf(error);
  }
  const fs::path backup = path_ / (from.native() + L"-old");
  const DWORD error = RetryWhileHeld([&]() -> DWORD {
    if (HeldAgainstDeleting(target)) return ERROR_UNABLE_TO_REMOVE_REPLACED;
    return ReplaceFileW(
               target.c_str(), source.c_str(), backup.c_str(),
               REPLACEFILE_IGNORE_MERGE_ERRORS | REPLACEFILE_IGNORE_ACL_ERRORS,
               nullptr, nullptr)
               ? ERROR_SUCCESS
               : GetLastError();
  });
  if (error == ERROR_UNABLE_TO_MOVE_REPLACEMENT_2) {
    // The old file is the backup now, and the new one, which has its
    // attributes, is still to be moved into its place; failing that, the
    // old one goes back.
    const int moved = Rename(from, to, false);
    if (moved != 0) Rename(backup.filename(), to, false);
    if (moved == 0) Remove(backup.filename());
    return moved;
  }
  if (error == ERROR_SUCCESS) Remove(backup.filename());
  return error == ERROR_SUCCESS ? 0 : ErrnoOf(error);
}

int Directory::Remove(const fs::path& name) {
  const fs::path path = path_ / name;
  const DWORD error = RetryWhileHeld([&]() -> DWORD {
    return DeleteFileW(path.c_str()) ? ERROR_SUCCESS : GetLastError();
  });
  return error == ERROR_SUCCESS ? 0 : ErrnoOf(error);
}

SignalsDeferred::SignalsDeferred() {}

SignalsDeferred::~SignalsDeferred() {}

}  // namespace file_system
