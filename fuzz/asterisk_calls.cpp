// "core show calls" output through activeCallsFilter (grep active | awk '{print $1}').
// Properties: one output line per input line holding "active", each the first blank-free word
// of that line.
#include <string>
#include <vector>

#include "common/asterisk.h"
#include "fuzz/check.h"

namespace {

// The pieces are views into `text`, so its buffer must outlive them. A final line end adds no
// empty piece: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    out.push_back(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view output = quorvel::fuzz::asText(data, size);
  const std::string filtered = quorvel::activeCallsFilter(output);

  // The expected lines are picked independently of the filter, in input order, so output line n is
  // compared with `active[n]`.
  std::vector<std::string_view> active;
  for (std::string_view line : lines(output)) {
    if (line.find("active") != std::string_view::npos) active.push_back(line);
  }
  FUZZ_CHECK(filtered.empty() || filtered.back() == '\n');
  std::size_t count = 0;
  for (std::string_view rest = filtered; !rest.empty(); ++count) {
    const std::size_t end = rest.find('\n');
    FUZZ_CHECK(end != std::string_view::npos);
    const std::string_view word = rest.substr(0, end);
    FUZZ_CHECK(word.find_first_of(" \t") == std::string_view::npos);
    // Extra output lines stop here, before `active` is indexed; missing ones show up in the count
    // comparison after the loop.
    FUZZ_CHECK(count < active.size());
    const std::size_t begin = active[count].find_first_not_of(" \t");
    // For "  3 active calls", `begin` is 2 and the word "3" matches there. A line holding "active"
    // is never blank, so an empty word fails.
    FUZZ_CHECK(word.empty() ? begin == std::string_view::npos : active[count].substr(begin).starts_with(word));
    rest.remove_prefix(end + 1);
  }
  FUZZ_CHECK(count == active.size());
  return 0;
}
