// The SSH host private key file the link tool signs with. Properties: a key that is accepted is
// an RSA key pair, and (when small enough to sign in a fuzzing budget) it signs a server key
// with a signature exactly as long as its modulus.
#include <openssl/evp.h>

#include "fuzz/check.h"
#include "server/signing.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto key = quorvel::server::parseRsaPrivateKeyPem(quorvel::fuzz::asText(data, size));
  if (!key) {
    FUZZ_CHECK(!key.error().text.empty());
    return 0;
  }
  FUZZ_CHECK(EVP_PKEY_is_a(key->get(), "RSA") == 1);
  const int bits = EVP_PKEY_get_bits(key->get());
  FUZZ_CHECK(bits > 0);
  if (bits <= 2048) {
    // A decoded key with inconsistent numbers may refuse to sign; it must not do worse.
    if (auto signature = quorvel::server::signSha1(key->get(), "0123456789abcdef")) {
      FUZZ_CHECK(signature->size() == static_cast<std::size_t>(EVP_PKEY_get_size(key->get())));
    }
  }
  return 0;
}
