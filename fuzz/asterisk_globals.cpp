// "dialplan show globals" output through globalVariableFilter and globalVariableValue, the way
// the trunk limits are read. The input is "<variable name>\0<output>"; without a NUL the name is
// "OUTMAXCHANS_2". Properties: the filter keeps exactly the lines holding "<name>=", in order;
// a value found holds no "=" and no line end and follows the only "=" of the filtered text.
#include <string>

#include "common/asterisk.h"
#include "common/host_settings.h"
#include "fuzz/check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = quorvel::fuzz::asText(data, size);
  const std::size_t nul = input.find('\0');
  const std::string name(nul == std::string_view::npos ? std::string_view("OUTMAXCHANS_2") : input.substr(0, nul));
  const std::string_view output = nul == std::string_view::npos ? input : input.substr(nul + 1);
  const std::string needle = name + "=";

  const std::string kept = quorvel::globalVariableFilter(name)(output);
  FUZZ_CHECK(kept == quorvel::linesContaining(output, needle));
  std::string expected;
  for (std::string_view rest = output; !rest.empty();) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    if (line.find(needle) != std::string_view::npos) expected.append(line).append("\n");
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  FUZZ_CHECK(kept == expected);

  const std::string trimmed = quorvel::trimSpace(kept);
  if (auto value = quorvel::globalVariableValue(trimmed)) {
    FUZZ_CHECK(value->find('=') == std::string::npos);
    const std::size_t eq = trimmed.find('=');
    FUZZ_CHECK(eq != std::string::npos && trimmed.find('=', eq + 1) == std::string::npos);
    FUZZ_CHECK(trimmed.substr(eq + 1) == *value);
    // One "=" in the text means a single kept line, so the value cannot span lines.
    FUZZ_CHECK(value->find('\n') == std::string::npos);
  }
  return 0;
}
