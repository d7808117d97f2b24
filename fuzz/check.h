// What every fuzz target shares: a check that holds in every build type and names the broken
// property, and a way to cut one input into several texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

// Ends the run like a crash, so libFuzzer keeps the input that broke `condition`.
#define FUZZ_CHECK(condition)                                                              \
  do {                                                                                     \
    if (!(condition)) {                                                                    \
      std::fprintf(stderr, "%s:%d: property broken: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                        \
    }                                                                                      \
  } while (false)

namespace quorvel::fuzz {

inline std::string_view asText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The input cut at every NUL byte (a final NUL gives a final empty piece). Lets one input
// carry a key and a text, or a whole argument list, and keeps seeds readable.
inline std::vector<std::string_view> splitAtNul(std::string_view text) {
  std::vector<std::string_view> pieces;
  while (true) {
    std::size_t nul = text.find('\0');
    pieces.push_back(text.substr(0, nul));
    if (nul == std::string_view::npos) return pieces;
    text.remove_prefix(nul + 1);
  }
}

}  // namespace quorvel::fuzz
