#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>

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
    case ERROR_UNABLE_TO_MOVE_REPLACEMENT_2:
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

// Opening the file follows its links, as the C runtime's open does; the
// name of what was opened is the target.
int FindTarget(const fs::path& name, Target* target) {
  HANDLE file =
      CreateFileW(name.c_str(), FILE_READ_ATTRIBUTES,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (error != ERROR_FILE_NOT_FOUND) return ErrnoOf(error);
    // A link to a missing file is written through, which creates the file.
    const DWORD attributes = GetFileAttributesW(name.c_str());
    const bool isLink = attributes != INVALID_FILE_ATTRIBUTES &&
                        (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
    target->path = name;
    target->type = isLink ? Target::kOther : Target::kMissing;
    return 0;
  }
  BY_HANDLE_FILE_INFORMATION info;
  const std::wstring path = FinalName(file);
  const bool known = !path.empty() && GetFileInformationByHandle(file, &info);
  const DWORD error = GetLastError();
  const DWORD type = GetFileType(file);
  CloseHandle(file);
  if (!known) return ErrnoOf(error);
  target->path = path;
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    target->type = Target::kDirectory;
  } else {
    target->type = type == FILE_TYPE_DISK ? Target::kRegular : Target::kOther;
  }
  target->links = info.nNumberOfLinks;
  return 0;
}

// Only the read-only attribute is looked at: the rename itself is refused
// where the file's security forbids writing it.
int CheckWritable(const fs::path& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return ErrnoOf(GetLastError());
  return attributes & FILE_ATTRIBUTE_READONLY ? EACCES : 0;
}

int CreateNewFile(const fs::path& path, bool, int* fd) {
  *fd = _wopen(path.c_str(),
               _O_WRONLY | _O_CREAT | _O_EXCL | _O_TEXT | _O_NOINHERIT,
               _S_IREAD | _S_IWRITE);
  return *fd < 0 ? errno : 0;
}

int CopyOwnerAndMode(int, const Target&) { return 0; }

int OpenInPlace(const fs::path& path, int* fd) {
  *fd = _wopen(path.c_str(),
               _O_WRONLY | _O_CREAT | _O_TRUNC | _O_TEXT | _O_NOINHERIT,
               _S_IREAD | _S_IWRITE);
  return *fd < 0 ? errno : 0;
}

int WriteAndClose(int fd, std::string_view text) {
  int error = 0;
  while (!text.empty() && error == 0) {
    const unsigned chunk =
        static_cast<unsigned>(std::min<std::size_t>(text.size(), INT_MAX));
    const int written = _write(fd, text.data(), chunk);
    if (written < 0) {
      error = errno;
    } else {
      text.remove_prefix(static_cast<std::size_t>(written));
    }
  }
  if (_close(fd) != 0 && error == 0) error = errno;
  return error;
}

// ReplaceFileW keeps the replaced file's attributes and security.  If it
// fails having removed the old file but not moved the new one, what is left
// to do is a plain rename.
int RenameOver(const fs::path& from, const fs::path& to, bool replacing) {
  const DWORD error = RetryWhileHeld([&]() -> DWORD {
    if (replacing && HeldAgainstDeleting(to))
      return ERROR_UNABLE_TO_REMOVE_REPLACED;
    const BOOL done =
        replacing
            ? ReplaceFileW(to.c_str(), from.c_str(), nullptr,
                           REPLACEFILE_IGNORE_MERGE_ERRORS |
                               REPLACEFILE_IGNORE_ACL_ERRORS,
                           nullptr, nullptr)
            : MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING);
    if (done) return ERROR_SUCCESS;
    const DWORD failure = GetLastError();
    if (failure != ERROR_UNABLE_TO_MOVE_REPLACEMENT) return failure;
    replacing = false;
    return ERROR_SHARING_VIOLATION;
  });
  return error == ERROR_SUCCESS ? 0 : ErrnoOf(error);
}

int RemoveFile(const fs::path& path) {
  const DWORD error = RetryWhileHeld([&]() -> DWORD {
    return DeleteFileW(path.c_str()) ? ERROR_SUCCESS : GetLastError();
  });
  return error == ERROR_SUCCESS ? 0 : ErrnoOf(error);
}

}  // namespace file_system
