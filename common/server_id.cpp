#include "common/server_id.h"

#include <openssl/evp.h>

#include "common/host_settings.h"

namespace quorvel {

std::string getMD5Hash(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_md5(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(size * 2);
  for (unsigned int i = 0; i < size; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0x0f]);
  }
  return hex;
}

std::string serverIdFromKey(std::string_view key) { return getMD5Hash(key).substr(5, 10); }

Result<std::string> readServerId(const HostPaths& paths) {
  auto key = readServerKey(paths.keyFile);
  if (!key) return tl::unexpected(key.error());
  return serverIdFromKey(*key);
}

}  // namespace quorvel
