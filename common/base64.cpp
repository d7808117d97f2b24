#include "common/base64.h"

#include <openssl/evp.h>

namespace quorvel {
namespace {

bool inAlphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Characters of `group` (4 of them) that are padding, or -1 when the group is not valid on its
// own: alphabet characters followed by at most two "=".
int groupPadding(std::string_view group) {
  int padding = 0;
  if (group[3] == '=') padding = group[2] == '=' ? 2 : 1;
  for (std::size_t i = 0; i < 4 - static_cast<std::size_t>(padding); ++i) {
    if (!inAlphabet(group[i])) return -1;
  }
  return padding;
}

}  // namespace

std::string base64Encode(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

std::optional<std::string> decodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out = decodeBase64Prefix(text);
  // Every group decoded: 3 bytes each, less the padding of the last one.
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  if (out.size() != text.size() / 4 * 3 - padding) return std::nullopt;
  return out;
}

std::string decodeBase64Prefix(std::string_view text) {
  // Valid groups up to the first fault; padding ends the text.
  std::size_t groups = 0;
  std::size_t padding = 0;
  while ((groups + 1) * 4 <= text.size()) {
    int pad = groupPadding(text.substr(groups * 4, 4));
    if (pad < 0) break;
    ++groups;
    if (pad > 0) {
      padding = static_cast<std::size_t>(pad);
      break;
    }
  }
  if (groups == 0) return {};
  std::string out(groups * 3, '\0');
  int written = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(groups * 4));
  if (written < 0) return {};
  out.resize(static_cast<std::size_t>(written) - padding);
  return out;
}

}  // namespace quorvel
