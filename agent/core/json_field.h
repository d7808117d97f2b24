// The one way the agent finds a key in a JSON object it reads (the alert configuration, the trunk
// ledger, the backup run record): the key exactly, or else the first key in document order that
// differs from it only in ASCII letter case. The remote service relies on the second for the
// alert configuration; for the agent's own files, which it writes in one spelling, it changes
// nothing.
#pragma once

#include <string_view>

namespace quorvel::core {

inline bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    const char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] - 'A' + 'a') : b[i];
    if (x != y) return false;
  }
  return true;
}

// The value under `key` in `object` (a JSON object of nlohmann's json types), or nullptr.
template <typename Json>
const Json* jsonField(const Json& object, std::string_view key) {
  const Json* loose = nullptr;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (it.key() == key) return &it.value();
    if (loose == nullptr && equalsIgnoringCase(it.key(), key)) loose = &it.value();
  }
  return loose;
}

}  // namespace quorvel::core
