#ifndef WORDGEN_TESTS_TEST_SUPPORT_H_
#define WORDGEN_TESTS_TEST_SUPPORT_H_

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

// The names in a directory, or the lines of a list.
using Names = std::vector<std::string>;

// What a "\n" written in text mode becomes on this platform.
#ifdef _WIN32
inline const std::string kLineEnd = "\r\n";
#else
inline const std::string kLineEnd = "\n";
#endif

// The names in `dir`, sorted.
inline Names EntriesOf(const fs::path& dir) {
  Names names;
  for (const auto& entry : fs::directory_iterator(dir))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A new, empty directory under the system's temporary directory, removed
// with everything in it when the object goes.
class TempDir {
 public:
  TempDir() {
    std::random_device random;
    do {
      path_ = fs::temp_directory_path() /
              ("wordgen-test-" + std::to_string(random()));
    } while (!fs::create_directory(path_));
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const fs::path& path() const { return path_; }

  Names Entries() const { return EntriesOf(path_); }

 private:
  fs::path path_;
};

// The bytes of a file, or "" if it cannot be read.
inline std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

inline void WriteFile(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// Whether `line` has one of the two shapes of a line of the list: a decimal
// number with no leading zeros, or "x" followed by one.
inline bool IsWord(std::string_view line) {
  if (!line.empty() && line[0] == 'x') line.remove_prefix(1);
  if (line.empty() || (line.size() > 1 && line[0] == '0')) return false;
  return std::all_of(line.begin(), line.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

// Whether `text` is a whole list: 1,500 lines of the two shapes, each
// ending with `lineEnd`, the last one included.
inline ::testing::AssertionResult IsWholeList(
    const std::string& text, const std::string& lineEnd = "\n") {
  std::size_t lines = 0, start = 0;
  for (std::size_t end; (end = text.find(lineEnd, start)) != std::string::npos;
       start = end + lineEnd.size()) {
    ++lines;
    if (!IsWord(std::string_view(text).substr(start, end - start)))
      return ::testing::AssertionFailure()
             << "line " << lines << " is \"" << text.substr(start, end - start)
             << '"';
  }
  if (start != text.size())
    return ::testing::AssertionFailure() << "the last line has no line end";
  if (lines != 1500) return ::testing::AssertionFailure() << lines << " lines";
  return ::testing::AssertionSuccess();
}

#endif  // WORDGEN_TESTS_TEST_SUPPORT_H_
