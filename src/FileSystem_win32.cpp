#include <windows.h>

#include <algorithm>
#include <cerrno>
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
      return EACCES;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    default:
      return EIO;
  }
}

// `text` as the C runtime's text mode writes it, each "\n" as CR LF.
std::string WithCrLf(std::string_view text) {
  std::string converted;
  converted.reserve(text.size() + text.size() / 4);
  for (char c : text) {
    if (c == '\n') converted += '\r';
    converted += c;
  }
  return converted;
}

}  // namespace

File::~File() {
  if (handle_) CloseHandle(std::exchange(handle_, nullptr));
}

// A full disk may first give a short write that reports success, and fail
// only on the next call, so the write goes on until all is written or a
// call fails.
int File::Rewrite(std::string_view text) {
  HANDLE handle = std::exchange(handle_, nullptr);
  int error = 0;
  if (GetFileType(handle) == FILE_TYPE_DISK && !SetEndOfFile(handle))
    error = ErrnoOf(GetLastError());
  const std::string converted = WithCrLf(text);
  for (std::string_view left = converted; !left.empty() && error == 0;) {
    const DWORD chunk =
        static_cast<DWORD>(std::min<std::size_t>(left.size(), 1u << 30));
    DWORD written = 0;
    if (!WriteFile(handle, left.data(), chunk, &written, nullptr)) {
      error = ErrnoOf(GetLastError());
    } else if (written == 0) {
      error = EIO;
    } else {
      left.remove_prefix(written);
    }
  }
  if (!CloseHandle(handle) && error == 0) error = ErrnoOf(GetLastError());
  return error;
}

// Shared for reading and writing, as the runtime's open shares.  Windows
// refuses a read-only file; wine, run by root, opens it, so the attribute
// is looked at as well, which reading the attributes allows.
int OpenToWrite(const fs::path& path, File* file) {
  HANDLE handle =
      CreateFileW(path.c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES,
                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (error == ERROR_ACCESS_DENIED) {
      const DWORD attributes = GetFileAttributesW(path.c_str());
      if (attributes != INVALID_FILE_ATTRIBUTES &&
          (attributes & FILE_ATTRIBUTE_DIRECTORY))
        return EISDIR;
    }
    return ErrnoOf(error);
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileType(handle) == FILE_TYPE_DISK &&
      GetFileInformationByHandle(handle, &info) &&
      (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY)) {
    CloseHandle(handle);
    return EACCES;
  }
  file->handle_ = handle;
  return 0;
}

}  // namespace file_system
