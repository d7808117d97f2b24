// Link and unlink requests.
//
// Each request runs its steps strictly in order and ends in one of three ways: the answer
// printed (status 0), a message on standard output for a host file that is missing (status
// 1; or status 0 when the FreePBX preparation could not write a file), or one dated fatal line
// on standard error (status 1) for an unusable private key or a request that could not be
// sent. Nothing here ends the process: the status goes back to main.
#include "server/registration.h"

#include <openssl/crypto.h>

#include "common/base64.h"
#include "common/files.h"
#include "common/host_settings.h"
#include "common/hostname.h"
#include "common/log.h"
#include "server/freepbx.h"
#include "server/signing.h"

namespace quorvel::server {
namespace {

constexpr std::string_view kMustRegister = "You must register your server to use this module\n\n";
constexpr std::string_view kMustGenerateSsh = "You must generate an SSH key in order to run this program\n\n";

// Private key bytes, wiped when they go.
class SecretText {
 public:
  explicit SecretText(std::string text) : text_(std::move(text)) {}
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  ~SecretText() { OPENSSL_cleanse(text_.data(), text_.size()); }
  std::string_view view() const { return text_; }

 private:
  std::string text_;
};

// The server key, or the message for an unregistered server (the tool then ends with status 1).
Result<std::string> getServerKey(const ServerConfig& config, const Console& console) {
  auto key = readServerKey(config.host.keyFile);
  if (!key) console.out << kMustRegister;
  return key;
}

// Sends the form and prints the answer with a line end; status of the tool.
int sendAndPrint(const Console& console, const std::string& url, const Form& form) {
  auto answer = postForm(url, encodeForm(form));
  if (!answer) {
    writeFatal(console, "Could not reach the registration service: " + answer.error().text);
    return 1;
  }
  console.out << *answer << "\n";
  console.out.flush();
  return 0;
}

}  // namespace

Form linkForm(const std::string& linkKey, const std::string& email, const std::string& hostname,
              const std::string& serverKey, const std::string& sshPublicKey) {
  return {{"c", linkKey}, {"e", email}, {"h", hostname}, {"sk", serverKey}, {"sshk", sshPublicKey}};
}

Form unlinkForm(const std::string& signatureBase64, const std::string& serverKey) {
  return {{"sg", signatureBase64}, {"sk", serverKey}};
}

Result<std::string> getSshPub(const ServerPaths& paths) {
  auto text = readWholeFile(paths.sshPublicKey);
  if (!text) return text;
  return trimSpace(*text);
}

Result<std::string> getPrivateKey(const ServerPaths& paths) { return readWholeFile(paths.sshPrivateKey); }

void writeFatal(const Console& console, std::string_view text) {
  console.out.flush();
  console.err << log::formatLine(localTime(console.clock.wallTime()), text);
  console.err.flush();
}

int linkServer(const ServerConfig& config, const Console& console, const std::string& linkKey,
               const std::string& email) {
  auto sshPub = getSshPub(config.paths);
  if (!sshPub) {
    console.out << "Missing " << config.paths.sshPublicKey << "\n\n";
    return 1;
  }
  std::string hostname = getHostname();

  if (!fileExists(config.host.keyFile) && isFreePBX(config.paths)) {
    if (!prepareFreePBX(config, readInstallId(config.installIdDb), console.out)) return 0;
  }

  console.out << "Linking server...\n";
  auto serverKey = getServerKey(config, console);
  if (!serverKey) return 1;

  return sendAndPrint(console, config.registrationBaseUrl + "/link.php",
                      linkForm(linkKey, email, hostname, *serverKey, *sshPub));
}

int unlinkServer(const ServerConfig& config, const Console& console) {
  auto keyFile = getPrivateKey(config.paths);
  if (!keyFile) {
    console.out << kMustGenerateSsh;
    return 1;
  }
  SecretText privateKey(std::move(*keyFile));

  // The key is checked before the server key is read, so a broken key is reported first.
  auto parsed = parseRsaPrivateKeyPem(privateKey.view());
  if (!parsed) {
    writeFatal(console, parsed.error().text);
    return 1;
  }
  auto serverKey = getServerKey(config, console);
  if (!serverKey) return 1;

  auto signature = signSha1(parsed->get(), *serverKey);
  if (!signature) {
    writeFatal(console, signature.error().text);
    return 1;
  }
  return sendAndPrint(console, config.registrationBaseUrl + "/unlink.php",
                      unlinkForm(base64Encode(*signature), *serverKey));
}

}  // namespace quorvel::server
