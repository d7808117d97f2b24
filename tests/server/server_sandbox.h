// quorvel-server ready to run in a sandbox against a local HTTPS stand-in for the registration
// service (tests/server/registration_standin.py):
//   - the stand-in listens on port 443 of a loopback address of its own, and the sandbox's
//     /etc/hosts points the registration host name of the build at that address;
//   - its certificate comes from a test CA that is added to the sandbox's system trust store, so
//     the tool runs exactly as built, with the system's trust roots;
//   - "localhost" points at a loopback address where no database listens, unless a test points
//     it at a database of its own;
//   - the host files of the tool (SSH host keys, key and settings files, FreePBX markers,
//     /var/www/db) are hidden, so each test lays out only what it needs.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "tests/support/sandbox.h"

namespace quorvel::test {

// The registration host name of the build (QUORVEL_REGISTRATION_URL without "https://").
std::string registrationHost();

// One request as the stand-in received it.
struct StandinRequest {
  std::string method;
  std::string path;
  std::string contentType;
  std::string body;
};

// How one run of the tool ended.
struct ToolRun {
  ExitStatus status;
  std::string out;
  std::string err;
};

// What the stand-in does with a request.
struct StandinAnswer {
  int status = 200;
  std::string body = "Server linked";
  bool closeWithoutAnswer = false;
};

class ServerSandbox {
 public:
  ServerSandbox();

  Sandbox& box() { return box_; }

  // Starts the stand-in; `trusted` false leaves its CA out of the trust store.
  void startStandin(const StandinAnswer& answer = {}, bool trusted = true);
  // The requests the stand-in has recorded so far.
  std::vector<StandinRequest> requests() const;

  // Starts an HTTP CONNECT proxy (tests/server/connect_proxy.py) and returns its URL.
  std::string startProxy();
  // The CONNECT targets the proxy has recorded so far, one "host:port" each.
  std::vector<std::string> proxiedTargets() const;

  // Points "localhost" in the sandbox's /etc/hosts at `address`.
  void setLocalhost(const std::string& address);

  // Runs /usr/sbin/quorvel-server with `args` and `env` over the sandbox's small fixed
  // environment, and waits for its end.
  ToolRun run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {});

  // An address on the loopback range of this test process, distinct per `slot`.
  static std::string loopbackAddress(int slot);

 private:
  void writeHosts();
  void writeTrustStore(bool withTestCa);

  Sandbox box_;
  std::string standinAddress_;
  std::string localhostAddress_;
  std::string record_;
  std::string proxyRecord_;
  std::vector<SandboxProcess> helpers_;  // stand-in and proxy
};

// A MariaDB of the test's own on `address`:3306 in which root needs no password from any host,
// with the PBX schema loaded: what the tool finds on a FreePBX host.
class ThrowawayMariadb {
 public:
  // Installs the data directory and starts the server; the error side says what failed.
  static Result<std::unique_ptr<ThrowawayMariadb>> start(const std::string& address);
  ~ThrowawayMariadb();

 private:
  ThrowawayMariadb() = default;
  Sandbox box_;  // owns the data directory and the server process
  std::unique_ptr<SandboxProcess> server_;
};

// Fields of an application/x-www-form-urlencoded body, in the order sent.
std::vector<std::pair<std::string, std::string>> decodeForm(const std::string& body);

}  // namespace quorvel::test
