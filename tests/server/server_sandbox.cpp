#include "tests/server/server_sandbox.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "server/server_config.h"
#include "tests/support/harness_env.h"
#include "tests/support/temp_dir.h"

namespace quorvel::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kToolPath = "/usr/sbin/quorvel-server";
constexpr const char* kTrustStore = "/etc/ssl/certs/ca-certificates.crt";

// A test CA and a server certificate for the registration host, made once per test process.
struct Pki {
  Pki();
  TempDir dir;
  std::string caPem;  // the CA certificate's text
  std::string certPath;
  std::string keyPath;
};

void runOrThrow(const std::vector<std::string>& argv) {
  auto ran = runCommand(argv);
  if (!ran) throw std::runtime_error(ran.error().text);
  if (ran->status != 0) throw std::runtime_error(argv[0] + " " + argv[1] + " failed: " + ran->err);
}

Pki::Pki() {
  const std::string d = dir.path().string();
  const std::string host = registrationHost();
  dir.write("server.ext", "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\n"
                          "extendedKeyUsage=serverAuth\nsubjectAltName=DNS:" + host + "\n");
  runOrThrow({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "/ca.key", "-out",
              d + "/ca.pem", "-days", "2", "-subj", "/O=Quorvel Test/CN=Quorvel Test Registration CA", "-addext",
              "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
  runOrThrow({"openssl", "req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "/server.key", "-out",
              d + "/server.csr", "-subj", "/O=Quorvel Test/CN=" + host});
  runOrThrow({"openssl", "x509", "-req", "-in", d + "/server.csr", "-CA", d + "/ca.pem", "-CAkey", d + "/ca.key",
              "-CAcreateserial", "-days", "2", "-out", d + "/server.pem", "-extfile", d + "/server.ext"});
  caPem = readFile(d + "/ca.pem");
  certPath = d + "/server.pem";
  keyPath = d + "/server.key";
}

const Pki& pki() {
  static const Pki made;
  return made;
}

}  // namespace

std::string registrationHost() {
  std::string url = server::defaultServerConfig().registrationBaseUrl;
  const std::string scheme = "https://";
  if (url.rfind(scheme, 0) != 0) throw std::runtime_error("registration URL is not https: " + url);
  return url.substr(scheme.size());
}

std::string ServerSandbox::loopbackAddress(int slot) {
  // 127.<100 + slot>.<high>.<low> from this process's id: tests run side by side get their own.
  auto pid = static_cast<unsigned>(::getpid());
  return "127." + std::to_string(100 + slot) + "." + std::to_string((pid / 254) % 256) + "." +
         std::to_string(1 + pid % 254);
}

ServerSandbox::ServerSandbox()
    : standinAddress_(loopbackAddress(1)), localhostAddress_(loopbackAddress(3)) {
  box_.install(QUORVEL_SERVER_BIN, kToolPath);
  for (const char* path : {"/etc/quorvel.key", "/etc/quorvel.conf", "/etc/freepbx.conf", "/etc/quorvelpbx.conf",
                           "/etc/ssh/ssh_host_rsa_key", "/etc/ssh/ssh_host_rsa_key.pub", "/var/www/db"}) {
    box_.remove(path);
  }
  box_.mkdir("/var/www");
  record_ = (box_.dir() / "standin-requests.jsonl").string();
  proxyRecord_ = (box_.dir() / "proxy-targets.txt").string();
  writeHosts();
  writeTrustStore(true);
}

void ServerSandbox::writeHosts() {
  box_.put("/etc/hosts", localhostAddress_ + " localhost\n" + standinAddress_ + " " + registrationHost() + "\n");
}

void ServerSandbox::writeTrustStore(bool withTestCa) {
  // The machine's roots as they are, plus the test CA when the stand-in is to be trusted.
  std::string bundle = readFile(kTrustStore);
  if (withTestCa) bundle += "\n" + pki().caPem;
  box_.put(kTrustStore, bundle);
}

void ServerSandbox::setLocalhost(const std::string& address) {
  localhostAddress_ = address;
  writeHosts();
}

void ServerSandbox::startStandin(const StandinAnswer& answer, bool trusted) {
  writeTrustStore(trusted);
  const Pki& p = pki();
  auto process = box_.start({"/usr/bin/python3", QUORVEL_STANDIN_SCRIPT, "--address", standinAddress_, "--cert",
                             p.certPath, "--key", p.keyPath, "--record", record_, "--status",
                             std::to_string(answer.status), "--body", answer.body, "--mode",
                             answer.closeWithoutAnswer ? "close" : "answer"});
  if (!process.waitForLog("ready\n", 30s)) {
    throw std::runtime_error("the registration stand-in did not start: " + process.stderrText());
  }
  helpers_.push_back(std::move(process));
}

std::string ServerSandbox::startProxy() {
  const std::string address = loopbackAddress(4);
  auto process = box_.start({"/usr/bin/python3", QUORVEL_PROXY_SCRIPT, "--address", address, "--port", "3128",
                             "--record", proxyRecord_});
  if (!process.waitForLog("ready\n", 30s)) throw std::runtime_error("the proxy did not start: " + process.stderrText());
  helpers_.push_back(std::move(process));
  return "http://" + address + ":3128";
}

std::vector<std::string> ServerSandbox::proxiedTargets() const {
  std::vector<std::string> targets;
  std::string text = readFile(proxyRecord_);
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    targets.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return targets;
}

std::vector<StandinRequest> ServerSandbox::requests() const {
  std::vector<StandinRequest> out;
  std::string text = readFile(record_);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    auto line = nlohmann::json::parse(text.substr(start, end - start));
    out.push_back({line.at("method"), line.at("path"), line.at("content_type"), line.at("body")});
    start = end + 1;
  }
  return out;
}

ToolRun ServerSandbox::run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
  std::vector<std::string> argv{kToolPath};
  argv.insert(argv.end(), args.begin(), args.end());
  auto process = box_.start(argv, env);
  auto status = process.waitExit(120s);
  ExitStatus ended = status ? *status : process.kill();
  return {ended, process.stdoutText(), process.stderrText()};
}

Result<std::unique_ptr<ThrowawayMariadb>> ThrowawayMariadb::start(const std::string& address) {
  std::unique_ptr<ThrowawayMariadb> db(new ThrowawayMariadb());
  const std::string dir = db->box_.dir().string();
  const std::string data = dir + "/mysql-data";
  const std::string socket = dir + "/mysql.sock";

  auto installed = runCommand({"mariadb-install-db", "--no-defaults", "--auth-root-authentication-method=normal",
                               "--skip-test-db", "--user=root", "--datadir=" + data});
  if (!installed) return fail(installed.error().text);
  if (installed->status != 0) return fail("mariadb-install-db failed: " + installed->out + installed->err);

  db->server_ = std::make_unique<SandboxProcess>(db->box_.start(
      {"/usr/sbin/mariadbd", "--no-defaults", "--user=root", "--bind-address=" + address, "--port=3306",
       "--datadir=" + data, "--socket=" + socket, "--pid-file=" + dir + "/mariadbd.pid", "--skip-name-resolve",
       "--innodb-buffer-pool-size=16M", "--innodb-flush-log-at-trx-commit=2", "--innodb-doublewrite=0"}));

  // Ready in about 2 s; give it 30 s at most.
  bool ready = false;
  for (int attempt = 0; attempt < 300 && !ready; ++attempt) {
    if (!db->server_->running()) return fail("mariadbd ended at start: " + db->server_->stderrText());
    auto ping = runCommand({"mariadb-admin", "--no-defaults", "--socket=" + socket, "--connect-timeout=2", "ping"});
    ready = ping && ping->status == 0;
    if (!ready) std::this_thread::sleep_for(100ms);
  }
  if (!ready) return fail("mariadbd did not come up: " + db->server_->stderrText());

  std::string schema = readFile(QUORVEL_TEST_FIXTURES "/pbx-schema.sql");
  if (schema.empty()) return fail("no PBX schema fixture");
  auto loaded = runCommand({"mariadb", "--no-defaults", "--socket=" + socket, "-uroot"},
                           "CREATE USER 'root'@'%';\nGRANT ALL PRIVILEGES ON *.* TO 'root'@'%' WITH GRANT OPTION;\n" +
                               schema);
  if (!loaded) return fail(loaded.error().text);
  if (loaded->status != 0) return fail("loading the schema failed: " + loaded->err);
  return db;
}

ThrowawayMariadb::~ThrowawayMariadb() = default;

std::vector<std::pair<std::string, std::string>> decodeForm(const std::string& body) {
  auto decode = [](std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '+') {
        out += ' ';
      } else if (text[i] == '%' && i + 2 < text.size()) {
        out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
        i += 2;
      } else {
        out += text[i];
      }
    }
    return out;
  };
  std::vector<std::pair<std::string, std::string>> fields;
  size_t start = 0;
  while (start <= body.size() && !body.empty()) {
    size_t end = body.find('&', start);
    if (end == std::string::npos) end = body.size();
    std::string_view pair(body.data() + start, end - start);
    size_t eq = pair.find('=');
    fields.emplace_back(decode(pair.substr(0, eq)), eq == std::string_view::npos ? "" : decode(pair.substr(eq + 1)));
    start = end + 1;
  }
  return fields;
}

}  // namespace quorvel::test
