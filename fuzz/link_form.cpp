// The host files the link tool sends (server key, SSH public key) and the form that carries
// them. The input is up to five NUL-separated texts: link key, e-mail, host name, server key
// file, SSH public key file. Properties: the form body holds only form-safe characters and
// decodes back to exactly the fields sent, trimmed key files included.
#include <string>

#include "common/host_settings.h"
#include "fuzz/check.h"
#include "server/https_client.h"
#include "server/registration.h"

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// application/x-www-form-urlencoded, strictly: anything but the escapes and unreserved bytes
// fails the run.
std::string unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      FUZZ_CHECK(i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0);
      out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
    } else {
      FUZZ_CHECK((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '.' || c == '_' || c == '~');
      out += c;
    }
  }
  return out;
}

quorvel::server::Form decode(std::string_view body) {
  quorvel::server::Form form;
  while (!body.empty()) {
    const std::size_t amp = body.find('&');
    const std::string_view pair = body.substr(0, amp);
    const std::size_t eq = pair.find('=');
    FUZZ_CHECK(eq != std::string_view::npos);
    const bool fresh = form.emplace(unescape(pair.substr(0, eq)), unescape(pair.substr(eq + 1))).second;
    FUZZ_CHECK(fresh);
    body.remove_prefix(amp == std::string_view::npos ? body.size() : amp + 1);
  }
  return form;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto pieces = quorvel::fuzz::splitAtNul(quorvel::fuzz::asText(data, size));
  pieces.resize(5);
  const std::string serverKey = quorvel::trimSpace(pieces[3]);
  const std::string sshKey = quorvel::trimSpace(pieces[4]);

  const auto link = quorvel::server::linkForm(std::string(pieces[0]), std::string(pieces[1]), std::string(pieces[2]),
                                              serverKey, sshKey);
  FUZZ_CHECK(decode(quorvel::server::encodeForm(link)) == link);
  const auto unlink = quorvel::server::unlinkForm(std::string(pieces[0]), serverKey);
  FUZZ_CHECK(decode(quorvel::server::encodeForm(unlink)) == unlink);
  return 0;
}
