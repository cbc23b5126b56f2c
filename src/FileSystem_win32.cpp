#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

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

// Gives the open `handle` a C runtime descriptor in text mode, or closes it.
int Adopt(HANDLE handle, int* fd) {
  *fd =
      _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_TEXT);
  if (*fd >= 0) return 0;
  const int error = errno;
  CloseHandle(handle);
  return error;
}

// The owner, group and DACL of the open `file`, as bytes to compare, or ""
// where they cannot be read.
std::string SecurityOf(HANDLE file) {
  const SECURITY_INFORMATION parts = OWNER_SECURITY_INFORMATION |
                                     GROUP_SECURITY_INFORMATION |
                                     DACL_SECURITY_INFORMATION;
  std::string descriptor(512, '\0');
  DWORD size = 0;
  while (!GetKernelObjectSecurity(file, parts, descriptor.data(),
                                  static_cast<DWORD>(descriptor.size()),
                                  &size)) {
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return std::string();
    descriptor.resize(size);
  }
  descriptor.resize(GetSecurityDescriptorLength(descriptor.data()));
  return descriptor;
}

// Gives the open `to` the DACL of the open `from`, where they differ.
// Returns whether their owner, group and DACL then agree.
bool CarrySecurity(HANDLE from, HANDLE to) {
  const std::string wanted = SecurityOf(from);
  if (wanted.empty()) return false;
  if (SecurityOf(to) == wanted) return true;
  HANDLE writable = ReOpenFile(
      to, WRITE_DAC, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0);
  if (writable == INVALID_HANDLE_VALUE) return false;
  std::string descriptor = wanted;
  const bool set = SetKernelObjectSecurity(writable, DACL_SECURITY_INFORMATION,
                                           descriptor.data());
  CloseHandle(writable);
  return set && SecurityOf(to) == wanted;
}

// Whether the open `file` has a named stream besides its data, or may have
// one.  A file system that cannot list streams (FAT, wine) has none.
bool HasNamedStreams(HANDLE file) {
  alignas(FILE_STREAM_INFO) char buffer[1024] = {};
  if (!GetFileInformationByHandleEx(file, FileStreamInfo, buffer,
                                    sizeof buffer)) {
    const DWORD error = GetLastError();
    return error != ERROR_INVALID_FUNCTION &&
           error != ERROR_INVALID_PARAMETER && error != ERROR_NOT_SUPPORTED;
  }
  const auto* stream = reinterpret_cast<const FILE_STREAM_INFO*>(buffer);
  const std::wstring data = L"::$DATA";
  return stream->NextEntryOffset != 0 ||
         stream->StreamNameLength != data.size() * sizeof(wchar_t) ||
         std::memcmp(stream->StreamName, data.data(),
                     stream->StreamNameLength) != 0;
}

// Gives the open `to` the attributes and creation time of the open `from`.
// Returns whether their attributes then agree, but for the archive bit,
// which the coming write sets as a write in place would.
bool CarryAttributes(HANDLE from, HANDLE to) {
  const DWORD kSettable = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                          FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_TEMPORARY |
                          FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
  const DWORD kIgnored = FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NORMAL;
  FILE_BASIC_INFO old{}, carried{}, now{};
  if (!GetFileInformationByHandleEx(from, FileBasicInfo, &old, sizeof old))
    return false;
  carried.CreationTime = old.CreationTime;
  carried.FileAttributes = old.FileAttributes & kSettable;
  if (carried.FileAttributes == 0)
    carried.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  return SetFileInformationByHandle(to, FileBasicInfo, &carried,
                                    sizeof carried) &&
         GetFileInformationByHandleEx(to, FileBasicInfo, &now, sizeof now) &&
         ((now.FileAttributes ^ old.FileAttributes) & ~kIgnored) == 0;
}

// FileRenameInfoEx, which the MinGW headers declare only for a _WIN32_WINNT
// above any that Windows defines.
constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);

// Renames the open `file`, which has leave to delete it, to `target`,
// replacing any file there.  Where the system can (Windows 10 1809 and
// later, on NTFS), it replaces a file that others have open as a POSIX
// rename does; elsewhere that fails.  Returns ERROR_SUCCESS or the failure.
DWORD RenameOpen(HANDLE file, const fs::path& target) {
  const std::wstring& name = target.native();
  const std::size_t name_size = name.size() * sizeof(wchar_t);
  std::vector<char> buffer(offsetof(FILE_RENAME_INFO, FileName) + name_size +
                           sizeof(wchar_t));
  const DWORD size = static_cast<DWORD>(buffer.size());
  auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  rename->Flags =
      FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS;
  rename->RootDirectory = nullptr;
  rename->FileNameLength = static_cast<DWORD>(name_size);
  std::memcpy(rename->FileName, name.c_str(), name_size + sizeof(wchar_t));
  if (SetFileInformationByHandle(file, kFileRenameInfoEx, rename, size))
    return ERROR_SUCCESS;
  rename->Flags = 0;
  rename->ReplaceIfExists = TRUE;
  return SetFileInformationByHandle(file, FileRenameInfo, rename, size)
             ? ERROR_SUCCESS
             : GetLastError();
}

// Removes the file open as `handle`, which has leave to delete it, and
// closes the handle.
void RemoveAndClose(HANDLE handle) {
  FILE_DISPOSITION_INFO remove{TRUE};
  SetFileInformationByHandle(handle, FileDispositionInfo, &remove,
                             sizeof remove);
  CloseHandle(handle);
}

}  // namespace

File::~File() { Close(); }

void File::Close() {
  if (fd_ >= 0) _close(std::exchange(fd_, -1));
  if (hold_) CloseHandle(std::exchange(hold_, nullptr));
  like_replaced_ = false;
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

// A rename keeps a file's own security, not the one it replaces, so that is
// carried as far as it can be, and compared.  What ReplaceFileW would also
// keep and is not compared here (an object id, a short name) the rename
// loses.
int File::CopyAttributesOf(const File& like) {
  HANDLE old = reinterpret_cast<HANDLE>(_get_osfhandle(like.fd_));
  like_replaced_ = CarryAttributes(old, hold_) && !HasNamedStreams(old) &&
                   CarrySecurity(old, hold_);
  return 0;
}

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
  return Adopt(handle, &file->fd_);
}

// A second handle of the new file, with leave to delete it and to read its
// attributes, holds it once the descriptor is closed.
int Directory::CreateNew(const fs::path& name, bool, File* file) {
  HANDLE handle = CreateFileW(
      (path_ / name).c_str(), GENERIC_WRITE | DELETE | FILE_READ_ATTRIBUTES,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return ErrnoOf(GetLastError());
  const HANDLE process = GetCurrentProcess();
  HANDLE hold = nullptr;
  if (!DuplicateHandle(process, handle, process, &hold, 0, FALSE,
                       DUPLICATE_SAME_ACCESS)) {
    const DWORD error = GetLastError();
    RemoveAndClose(handle);
    return ErrnoOf(error);
  }
  const int error = Adopt(handle, &file->fd_);
  if (error != 0) {
    RemoveAndClose(hold);
    return error;
  }
  file->hold_ = hold;
  return 0;
}

bool Directory::MayRemoveCreated() const { return true; }

// A new file held since its creation is renamed through that hold, so that
// no other program can have opened it meanwhile.  Where that is refused
// because the old file is open elsewhere, the new file stays held, to be
// removed, and EACCES leaves the content to a write in place: letting it go
// for ReplaceFileW would let a scanner keep it from being renamed or
// removed.  Where it may not be renamed held (it replaces a file that has
// what it lacks) or that fails otherwise, ReplaceFileW, which wants it
// closed, keeps the replaced file's attributes and security; it fails with
// ERROR_FILE_NOT_FOUND where the file to replace has gone meanwhile, and a
// plain move does then.  Where it fails having taken the
// old file from its name (which it may leave under another), the new file
// is still to be moved into its place; failing that, the name is free, and
// ENOENT leaves it to a write in place, which creates the file anew.
int Directory::Rename(File* file, const fs::path& from, const fs::path& to,
                      File* replaced) {
  const fs::path source = path_ / from, target = path_ / to;
  if (replaced) replaced->Close();
  const auto missing = [&target] {
    return GetFileAttributesW(target.c_str()) == INVALID_FILE_ATTRIBUTES &&
           GetLastError() == ERROR_FILE_NOT_FOUND;
  };
  if (file->hold_ && (file->like_replaced_ || missing())) {
    const DWORD error = RenameOpen(file->hold_, target);
    if (error == ERROR_SUCCESS) {
      file->Close();
      return 0;
    }
    if (IsHeld(error)) return EACCES;
  }
  file->Close();
  const auto move = [&]() -> DWORD {
    return MoveFileExW(source.c_str(), target.c_str(),
                       MOVEFILE_REPLACE_EXISTING)
               ? ERROR_SUCCESS
               : GetLastError();
  };
  const DWORD error = RetryWhileHeld([&]() -> DWORD {
    if (HeldAgainstDeleting(target)) return ERROR_UNABLE_TO_REMOVE_REPLACED;
    if (ReplaceFileW(
            target.c_str(), source.c_str(), nullptr,
            REPLACEFILE_IGNORE_MERGE_ERRORS | REPLACEFILE_IGNORE_ACL_ERRORS,
            nullptr, nullptr))
      return ERROR_SUCCESS;
    const DWORD failure = GetLastError();
    return failure == ERROR_FILE_NOT_FOUND ? move() : failure;
  });
  if (error == ERROR_UNABLE_TO_MOVE_REPLACEMENT ||
      error == ERROR_UNABLE_TO_MOVE_REPLACEMENT_2)
    return RetryWhileHeld(move) == ERROR_SUCCESS ? 0 : ENOENT;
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
