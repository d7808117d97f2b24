// The unlink request's proof of ownership: the server key signed with the SSH host private key
// (SHA-1, RSASSA-PKCS1-v1_5) and sent in Base64.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"

namespace quorvel::server {

struct EvpPkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using EvpPkey = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;

// Fatal texts of the key checks.
inline constexpr std::string_view kNoPemBlock = "Could not parse Private Key PEM";
inline constexpr std::string_view kWrongKeyType = "Found wrong key type. We need an RSA key type";

// The RSA key of the first PEM block in `fileBytes` (text before it is skipped). The block must
// be of type "RSA PRIVATE KEY" and hold a PKCS #1 RSAPrivateKey; the error side is the fatal
// text: kNoPemBlock, kWrongKeyType or the parser's error.
Result<EvpPkey> parseRsaPrivateKeyPem(std::string_view fileBytes);

// RSASSA-PKCS1-v1_5 over the SHA-1 of `message`: deterministic, as long as the modulus.
Result<std::string> signSha1(EVP_PKEY* key, std::string_view message);

}  // namespace quorvel::server
