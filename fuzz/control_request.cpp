// What arrives on the agent's control socket: the bytes fed to RequestReader in two pieces (cut
// at the first NUL, as two reads would bring them), the line through parseRequest, and the same
// bytes through decodeAnswer, the tool's parser of the agent's answer. Properties: a complete
// line holds no line end and is never longer than the cap, a refused one keeps nothing; a request
// that parses comes back the same through encodeRequest; an answer that decodes comes back the
// same through encodeAnswer.
#include <string>

#include "agent/control/protocol.h"
#include "fuzz/check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel::control;
  const std::string_view text = quorvel::fuzz::asText(data, size);
  const std::size_t cut = text.find('\0');

  RequestReader reader(256);
  reader.add(text.substr(0, cut));
  if (cut != std::string_view::npos) reader.add(text.substr(cut + 1));
  const RequestReader::State state = reader.end();
  if (state == RequestReader::State::kComplete) {
    FUZZ_CHECK(reader.line().find('\n') == std::string::npos);
    FUZZ_CHECK(reader.line().size() <= 256);
    if (auto request = parseRequest(reader.line())) {
      std::string line = encodeRequest(*request);
      FUZZ_CHECK(!line.empty() && line.back() == '\n');
      line.pop_back();
      FUZZ_CHECK(line.find('\n') == std::string::npos);
      auto again = parseRequest(line);
      FUZZ_CHECK(again && *again == *request);
    }
  } else {
    FUZZ_CHECK(reader.line().empty());
  }

  if (auto answer = decodeAnswer(text)) {
    auto again = decodeAnswer(encodeAnswer(*answer));
    FUZZ_CHECK(again && *again == *answer);
  }
  return 0;
}
