#ifndef WORDGEN_TESTS_LIST_MODEL_H_
#define WORDGEN_TESTS_LIST_MODEL_H_

// The list of a clock second, worked out here from its definition, apart
// from the program's own code, so that a test of the program's list
// has an answer of its own: the Microsoft C runtime's srand and rand
// seeded with the second, each draw taken modulo 0xFFFFF and kept where it
// is new, then a draw in 0..99 for each line, of which 0 to 5 mark it.

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

inline std::string ModelList(std::uint32_t second,
                             const std::string& lineEnd = "\n") {
  std::uint32_t state = second;
  const auto rand = [&state] {
    state = state * 214013u + 2531011u;
    return (state >> 16) & 0x7FFFu;
  };
  std::vector<std::uint32_t> chosen;
  while (chosen.size() < 1500) {
    const std::uint32_t candidate = rand() % 0xFFFFFu;
    if (std::find(chosen.begin(), chosen.end(), candidate) == chosen.end())
      chosen.push_back(candidate);
  }
  std::string list;
  for (std::uint32_t number : chosen)
    list += (rand() % 100 <= 5 ? "x" : "") + std::to_string(number) + lineEnd;
  return list;
}

#endif  // WORDGEN_TESTS_LIST_MODEL_H_
