// quorvel-server as built, run in a sandbox against a local HTTPS stand-in for the registration
// service: its command line, the link and unlink forms as they arrive, the FreePBX preparation
// and every way a run can end.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "common/hostname.h"
#include "server/server_config.h"
#include "tests/server/server_sandbox.h"
#include "tests/support/harness_env.h"
#include "tests/support/temp_dir.h"
#include "common/version.h"

namespace quorvel::test {
namespace {

namespace fs = std::filesystem;

const std::string kRegister = "You must register your server to use this module\n\n";
const std::string kSshPub = "ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAABAQC7 root@pbx\n";

std::string portalHost() { return server::defaultServerConfig().portalHost; }

// The usage text as the tool must print it for the program name "/usr/sbin/quorvel-server".
std::string usageText() {
  const std::string portal = portalHost();
  return "\33[1;37m\nThis program lets you link or unlink your PBX server from your account\non \33[0m"
         "\33[1;33mhttps://" + portal + " portal.\n\n\33[0m"
         "Usage of /usr/sbin/quorvel-server:\n\n"
         "\33[1;32m  --link \33[0m\33[1;36m[LINKKEY]\33[0m\33[1;32m --email \33[0m"
         "\33[1;36m[MY.QUORVEL EMAIL ADDRESS]\33[0m \n"
         "  \tLink this server to the corresponding account on " + portal + "\n  \tportal\n\n"
         "\33[1;32m  -unlink\n\33[0m"
         "  \tUnlink this server from its associated account in " + portal + "\n  \tportal\n\n";
}

// The text of a fatal end: one line "YYYY/MM/DD HH:MM:SS <text>"; empty when `err` is not one.
std::string fatalText(const std::string& err) {
  static const std::regex line(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ([^\n]*)\n$)");
  std::smatch m;
  return std::regex_match(err, m, line) ? m[1].str() : std::string();
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

bool existsAt(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && !S_ISCHR(st.st_mode);  // a whiteout is no file
}

constexpr const char* kPlantedTarget = "/etc/quorvel-planted-target";

// Makes `insidePath` a symbolic link to kPlantedTarget, which does not exist.
void plantDanglingLink(Sandbox& box, const std::string& insidePath) {
  std::string host = box.path(insidePath);
  fs::remove(host);
  fs::create_symlink(kPlantedTarget, host);
}

// A FreePBX host without key file: the preparation runs on a link.
void makeFreePBX(ServerSandbox& s) {
  s.box().put("/etc/freepbx.conf", "<?php\n");
  s.box().put("/etc/ssh/ssh_host_rsa_key.pub", kSshPub);
}

std::string fieldOf(const std::vector<std::pair<std::string, std::string>>& fields, const std::string& key) {
  for (const auto& [k, v] : fields) {
    if (k == key) return v;
  }
  return "<missing>";
}

// ---- the command line ----------------------------------------------------------------------

TEST(LinkToolOptions, TableOfCases) {
  struct Case {
    const char* why;
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const std::string usage = usageText();
  const Case cases[] = {
      {"no arguments at all", {}, 1, usage},
      {"link key without e-mail; no host file is read", {"-link", "K"}, 1, usage},
      {"link key with an empty e-mail", {"-link", "K", "-email="}, 1, usage},
      {"unlink with a link key, even with an e-mail", {"-unlink", "-link", "K", "-email", "a@b"}, 1, usage},
      {"e-mail alone", {"-email", "a@b"}, 1, usage},
      {"a non-option ends the parse: the -unlink after it is ignored", {"stray", "-unlink"}, 1, usage},
      {"-- ends the parse", {"--", "-unlink"}, 1, usage},
      {"-link as the last argument", {"-link"}, 2, "flag needs an argument: -link\n" + usage},
      {"unknown option", {"-bogus"}, 2, "flag provided but not defined: -bogus\n" + usage},
      {"three dashes", {"---unlink"}, 2, "bad flag syntax: ---unlink\n" + usage},
      {"switch with a value other than true or false", {"-unlink=maybe"}, 2,
       "invalid boolean value \"maybe\" for -unlink: want true or false\n" + usage},
      {"-h prints the usage alone", {"-h"}, 2, usage},
      {"--help prints the usage alone", {"--help"}, 2, usage},
  };
  ServerSandbox s;
  s.box().put("/etc/freepbx.conf", "<?php\n");  // a link that went ahead would print or create something
  for (const auto& c : cases) {
    ToolRun run = s.run(c.args);
    EXPECT_EQ(run.status, c.status) << c.why;
    EXPECT_EQ(run.err, c.err) << c.why << ": the usage text goes to a file with its colour codes";
    EXPECT_EQ(run.out, "") << c.why;
  }
  EXPECT_FALSE(existsAt(s.box().path("/etc/quorvel.key"))) << "no case reached the link";
}

TEST(LinkToolOptions, NoColorDropsTheColourCodesAndVersionPrintsTheVersion) {
  ServerSandbox s;
  std::string plain = usageText();
  for (std::size_t at; (at = plain.find("\33[")) != std::string::npos;) plain.erase(at, plain.find('m', at) + 1 - at);
  ToolRun noColor = s.run({}, {{"NO_COLOR", "1"}});
  EXPECT_EQ(noColor.status, 1);
  EXPECT_EQ(noColor.err, plain) << "the same text without its codes";
  ToolRun emptyNoColor = s.run({}, {{"NO_COLOR", ""}});
  EXPECT_EQ(emptyNoColor.err, usageText()) << "an empty NO_COLOR counts as not set";

  ToolRun version = s.run({"-version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "quorvel-server " + std::string(kVersion) + "\n");
  EXPECT_EQ(version.err, "");
}

// ---- link ----------------------------------------------------------------------------------

TEST(LinkToolLink, SendsTheFormAndPrintsTheAnswer) {
  ServerSandbox s;
  s.box().put("/etc/ssh/ssh_host_rsa_key.pub", "\n  " + kSshPub);
  s.box().put("/etc/quorvel.key", "srv key 1\r\n");
  s.startStandin({200, "Server linked to account 42", false});

  // Two dashes and "=" work like the single-dash forms.
  ToolRun run = s.run({"--link=LK+1 x", "--email=ops@example.test"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "Linking server...\nServer linked to account 42\n");
  EXPECT_EQ(run.err, "");

  auto requests = s.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/link.php");
  EXPECT_EQ(requests[0].contentType, "application/x-www-form-urlencoded");

  std::string host = getHostname();
  ASSERT_EQ(host.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._~"),
            std::string::npos)
      << "this check assumes a host name that needs no escaping: " << host;
  EXPECT_EQ(requests[0].body, "c=LK%2B1+x&e=ops%40example.test&h=" + host +
                                  "&sk=srv+key+1&sshk=ssh-rsa+AAAAB3NzaC1yc2EAAAADAQABAAABAQC7+root%40pbx")
      << "keys in ascending order, each once; a space as +; key file and public key trimmed";
}

TEST(LinkToolLink, AnswerPrintedWhateverItHolds) {
  struct Case {
    const char* why;
    StandinAnswer answer;
    std::string out;
  };
  const Case cases[] = {
      {"empty answer: an empty line", {200, "", false}, "Linking server...\n\n"},
      {"error status: the body all the same", {500, "Internal error\n", false}, "Linking server...\nInternal error\n\n"},
      {"not found", {404, "no such page", false}, "Linking server...\nno such page\n"},
  };
  for (const auto& c : cases) {
    ServerSandbox s;
    s.box().put("/etc/ssh/ssh_host_rsa_key.pub", kSshPub);
    s.box().put("/etc/quorvel.key", "k");
    s.startStandin(c.answer);
    ToolRun run = s.run({"-link", "K", "-email", "a@b"});
    EXPECT_EQ(run.status, 0) << c.why << ": " << run.err;
    EXPECT_EQ(run.out, c.out) << c.why;
    EXPECT_EQ(s.requests().size(), 1u) << c.why;
  }
}

TEST(LinkToolLink, MissingHostFiles) {
  struct Case {
    const char* why;
    bool sshPub;
    bool freepbx;
    bool quorvelpbx;
    std::string out;
  };
  const Case cases[] = {
      {"missing SSH public key stops before any host file is touched, on FreePBX too", false, true, false,
       "Missing /etc/ssh/ssh_host_rsa_key.pub\n\n"},
      {"missing SSH public key elsewhere", false, false, false, "Missing /etc/ssh/ssh_host_rsa_key.pub\n\n"},
      {"both marker files: no FreePBX preparation, and no key file", true, true, true,
       "Linking server...\n" + kRegister},
      {"no marker file and no key file", true, false, false, "Linking server...\n" + kRegister},
  };
  for (const auto& c : cases) {
    ServerSandbox s;
    if (c.sshPub) s.box().put("/etc/ssh/ssh_host_rsa_key.pub", kSshPub);
    if (c.freepbx) s.box().put("/etc/freepbx.conf", "<?php\n");
    if (c.quorvelpbx) s.box().put("/etc/quorvelpbx.conf", "");
    s.startStandin();
    ToolRun run = s.run({"-link", "K", "-email", "a@b"});
    EXPECT_EQ(run.status, 1) << c.why;
    EXPECT_EQ(run.out, c.out) << c.why;
    EXPECT_EQ(run.err, "") << c.why;
    EXPECT_FALSE(existsAt(s.box().path("/etc/quorvel.key"))) << c.why;
    EXPECT_FALSE(existsAt(s.box().path("/etc/quorvel.conf"))) << c.why;
    EXPECT_FALSE(existsAt(s.box().path("/var/www/db"))) << c.why;
    EXPECT_TRUE(s.requests().empty()) << c.why << ": nothing is sent";
  }
}

TEST(LinkToolLink, ProxyFromTheEnvironment) {
  {
    ServerSandbox s;
    s.box().put("/etc/ssh/ssh_host_rsa_key.pub", kSshPub);
    s.box().put("/etc/quorvel.key", "k");
    s.startStandin();
    const std::string proxy = s.startProxy();
    ToolRun run = s.run({"-link", "K", "-email", "a@b"}, {{"https_proxy", proxy}});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "Linking server...\nServer linked\n");
    EXPECT_EQ(s.proxiedTargets(), std::vector<std::string>{registrationHost() + ":443"})
        << "the request went through the proxy named by https_proxy";
    EXPECT_EQ(s.requests().size(), 1u);
  }
  {
    // The certificate is checked through the tunnel too.
    ServerSandbox s;
    s.box().put("/etc/ssh/ssh_host_rsa_key.pub", kSshPub);
    s.box().put("/etc/quorvel.key", "k");
    s.startStandin({}, false);
    ToolRun run = s.run({"-link", "K", "-email", "a@b"}, {{"https_proxy", s.startProxy()}});
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_EQ(s.proxiedTargets().size(), 1u);
    EXPECT_TRUE(s.requests().empty()) << "nothing reached the service";
  }
}

TEST(LinkToolLink, RequestThatCannotBeSentEndsTheTool) {
  struct Case {
    const char* why;
    bool standin;
    bool trusted;
    bool close;
  };
  const Case cases[] = {
      {"nothing listens", false, true, false},
      {"the service's certificate is not trusted", true, false, false},
      {"the service closes the connection without an answer", true, true, true},
  };
  for (const auto& c : cases) {
    ServerSandbox s;
    s.box().put("/etc/ssh/ssh_host_rsa_key.pub", kSshPub);
    s.box().put("/etc/quorvel.key", "k");
    if (c.standin) s.startStandin({200, "must not be printed", c.close}, c.trusted);
    ToolRun run = s.run({"-link", "K", "-email", "a@b"});
    EXPECT_EQ(run.status, 1) << c.why;
    EXPECT_EQ(run.out, "Linking server...\n") << c.why << ": no answer is printed";
    std::string fatal = fatalText(run.err);
    EXPECT_EQ(fatal.rfind("Could not reach the registration service: https://" + registrationHost() + "/link.php: ", 0),
              0u)
        << c.why << ": one dated line naming the failure: " << run.err;
  }
}

// ---- FreePBX preparation -------------------------------------------------------------------

TEST(LinkToolFreePBX, DatabaseDownGivesAnEmptyKeyAndTheLinkGoesOn) {
  ::umask(022);  // the usual mask, which the tool inherits: 0751 stays 0751
  ServerSandbox s;
  makeFreePBX(s);
  s.startStandin();
  ToolRun run = s.run({"-link", "K", "-email", "a@b"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "Linking server...\nServer linked\n");

  const std::string key = s.box().path("/etc/quorvel.key");
  const std::string settings = s.box().path("/etc/quorvel.conf");
  const std::string webDb = s.box().path("/var/www/db");
  ASSERT_TRUE(existsAt(key));
  EXPECT_EQ(readFile(key), "") << "the install id could not be read";
  EXPECT_EQ(modeOf(key), 0600u);
  EXPECT_EQ(readFile(settings), "mysqlrootpw=\n");
  EXPECT_EQ(modeOf(settings), 0600u) << "the settings file is where the host keeps passwords";
  ASSERT_TRUE(fs::is_directory(webDb));
  EXPECT_EQ(modeOf(webDb), 0751u);

  auto requests = s.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(fieldOf(decodeForm(requests[0].body), "sk"), "") << "sent with an empty server key";

  // The key file exists now, empty as it is: a second link prepares nothing.
  fs::remove(settings);
  fs::remove(webDb);
  run = s.run({"-link", "K", "-email", "a@b"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_FALSE(existsAt(settings)) << "the preparation did not run again";
  EXPECT_FALSE(existsAt(webDb));
}

TEST(LinkToolFreePBX, InstallIdFromTheDatabase) {
  // A database of our own where root needs no password, which "localhost" points at.
  const std::string address = ServerSandbox::loopbackAddress(2);
  auto db = ThrowawayMariadb::start(address);
  ASSERT_TRUE(db.has_value()) << db.error().text;

  ServerSandbox s;
  makeFreePBX(s);
  s.setLocalhost(address);
  s.startStandin();
  ToolRun run = s.run({"-link", "K", "-email", "a@b"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(readFile(s.box().path("/etc/quorvel.key")), "2d5f0c7e9a3b41c8b6e1f0a9d8c7b6a5")
      << "the install id exactly, no line end";
  auto requests = s.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(fieldOf(decodeForm(requests[0].body), "sk"), "2d5f0c7e9a3b41c8b6e1f0a9d8c7b6a5");
}

TEST(LinkToolFreePBX, ExistingFilesAreLeftAlone) {
  {
    // A settings file that is there is left untouched; the key file is still created.
    ServerSandbox s;
    makeFreePBX(s);
    std::string settings = s.box().put("/etc/quorvel.conf", "mysqlrootpwd=secret\namiadminpwd=adm\n", 0640);
    s.startStandin();
    ToolRun run = s.run({"-link", "K", "-email", "a@b"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(readFile(settings), "mysqlrootpwd=secret\namiadminpwd=adm\n");
    EXPECT_EQ(modeOf(settings), 0640u);
    EXPECT_TRUE(existsAt(s.box().path("/etc/quorvel.key")));
  }
  {
    // A key file that exists is never overwritten, whatever it holds, and no preparation runs.
    ServerSandbox s;
    makeFreePBX(s);
    std::string key = s.box().put("/etc/quorvel.key", "existing-key\n", 0644);
    s.startStandin();
    ToolRun run = s.run({"-link", "K", "-email", "a@b"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(readFile(key), "existing-key\n");
    EXPECT_FALSE(existsAt(s.box().path("/etc/quorvel.conf")));
    EXPECT_FALSE(existsAt(s.box().path("/var/www/db")));
    auto requests = s.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(fieldOf(decodeForm(requests[0].body), "sk"), "existing-key");
  }
}

TEST(LinkToolFreePBX, FileThatCannotBeCreatedStopsTheLink) {
  struct Case {
    const char* why;
    const char* blocked;  // a dangling link planted here
    std::string out;
    bool keyCreated;
  };
  const Case cases[] = {
      {"key file", "/etc/quorvel.key", "create /etc/quorvel.key: File exists\n", false},
      {"settings file", "/etc/quorvel.conf", "create /etc/quorvel.conf: File exists\n", true},
  };
  for (const auto& c : cases) {
    ServerSandbox s;
    makeFreePBX(s);
    plantDanglingLink(s.box(), c.blocked);
    s.startStandin();
    ToolRun run = s.run({"-link", "K", "-email", "a@b"});
    EXPECT_EQ(run.status, 0) << c.why;
    EXPECT_EQ(run.out, c.out) << c.why << ": the error's text, and no \"Linking server...\"";
    EXPECT_EQ(run.err, "") << c.why;
    EXPECT_FALSE(existsAt(s.box().path(kPlantedTarget))) << c.why << ": the link was not followed";
    EXPECT_EQ(fs::is_regular_file(s.box().path("/etc/quorvel.key")), c.keyCreated) << c.why;
    EXPECT_TRUE(s.requests().empty()) << c.why << ": no request is sent";
  }
}

// ---- unlink --------------------------------------------------------------------------------

// An RSA host key pair made with the OpenSSL tool: PKCS #1 private key, PKCS #8 copy, public key.
struct HostKey {
  HostKey();
  TempDir dir;
  std::string pkcs1;
  std::string pkcs8;
  std::string publicPem;  // path
};

HostKey::HostKey() {
  std::string d = dir.path().string();
  auto gen = runCommand({"openssl", "genrsa", "-traditional", "-out", d + "/key", "2048"});
  auto pub = runCommand({"openssl", "rsa", "-in", d + "/key", "-pubout", "-out", d + "/pub.pem"});
  auto p8 = runCommand({"openssl", "pkcs8", "-topk8", "-nocrypt", "-in", d + "/key", "-out", d + "/key8"});
  if (!gen || gen->status != 0 || !pub || pub->status != 0 || !p8 || p8->status != 0) {
    throw std::runtime_error("cannot make a test host key");
  }
  pkcs1 = readFile(d + "/key");
  pkcs8 = readFile(d + "/key8");
  publicPem = d + "/pub.pem";
}

const HostKey& hostKey() {
  static const HostKey made;
  return made;
}

TEST(LinkToolUnlink, SignatureVerifiesWithTheHostKey) {
  std::string firstSignature;
  for (const char* keyFile : {"srv-key 7\n", "srv-key 7"}) {
    ServerSandbox s;
    s.box().put("/etc/ssh/ssh_host_rsa_key", hostKey().pkcs1, 0600);
    s.box().put("/etc/quorvel.key", keyFile);
    s.startStandin({200, "Server unlinked", false});

    ToolRun run = s.run({"-unlink", "-email", "ignored@example.test"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "Server unlinked\n") << "the e-mail address is ignored";
    EXPECT_EQ(run.err, "");

    auto requests = s.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/unlink.php");
    EXPECT_EQ(requests[0].contentType, "application/x-www-form-urlencoded");
    auto fields = decodeForm(requests[0].body);
    ASSERT_EQ(fields.size(), 2u) << requests[0].body;
    EXPECT_EQ(fields[0].first, "sg") << "keys in ascending order";
    EXPECT_EQ(fields[1], std::make_pair(std::string("sk"), std::string("srv-key 7")));

    TempDir work;
    std::string message = work.write("message", "srv-key 7");
    auto decoded = runCommand({"openssl", "base64", "-d", "-A"}, fields[0].second);
    ASSERT_TRUE(decoded && decoded->status == 0);
    EXPECT_EQ(decoded->out.size(), 256u) << "as long as the 2048-bit modulus";
    std::string signature = work.write("signature", decoded->out);
    auto verified = runCommand({"openssl", "dgst", "-sha1", "-verify", hostKey().publicPem, "-signature", signature,
                                message});
    ASSERT_TRUE(verified.has_value());
    EXPECT_EQ(verified->out, "Verified OK\n") << keyFile << verified->err;

    if (firstSignature.empty()) {
      firstSignature = fields[0].second;
    } else {
      EXPECT_EQ(fields[0].second, firstSignature) << "the key file's line end changes nothing";
    }
  }
}

TEST(LinkToolUnlink, UnusableKeysEndTheTool) {
  auto openssh = readFile(QUORVEL_TEST_FIXTURES "/server/openssh_rsa_host_key");
  ASSERT_FALSE(openssh.empty());
  struct Case {
    const char* why;
    std::optional<std::string> privateKey;
    bool serverKey;
    std::string out;
    std::string fatal;  // the fatal line's text; empty: no fatal line
    bool fatalPrefix;   // the parser's own text follows
  };
  const Case cases[] = {
      {"no private key", std::nullopt, true, "You must generate an SSH key in order to run this program\n\n", "", false},
      {"OpenSSH-format private key", openssh, true, "", "Found wrong key type. We need an RSA key type", false},
      {"PKCS #8 private key", hostKey().pkcs8, true, "", "Found wrong key type. We need an RSA key type", false},
      {"file without PEM block", std::string("ssh-rsa AAAA root@pbx\n"), true, "", "Could not parse Private Key PEM", false},
      {"broken PKCS #1 body",
       std::string("-----BEGIN RSA PRIVATE KEY-----\nMIIBOgIBAAJBAKj34GkxFhD9\n-----END RSA PRIVATE KEY-----\n"), true,
       "", "invalid PKCS #1 RSA private key", true},
      {"no server key file", hostKey().pkcs1, false, kRegister, "", false},
  };
  for (const auto& c : cases) {
    ServerSandbox s;
    if (c.privateKey) s.box().put("/etc/ssh/ssh_host_rsa_key", *c.privateKey, 0600);
    if (c.serverKey) s.box().put("/etc/quorvel.key", "srv-key");
    s.startStandin();
    ToolRun run = s.run({"-unlink"});
    EXPECT_EQ(run.status, 1) << c.why;
    EXPECT_EQ(run.out, c.out) << c.why;
    if (c.fatal.empty()) {
      EXPECT_EQ(run.err, "") << c.why;
    } else if (c.fatalPrefix) {
      EXPECT_EQ(fatalText(run.err).rfind(c.fatal, 0), 0u) << c.why << ": " << run.err;
    } else {
      EXPECT_EQ(fatalText(run.err), c.fatal) << c.why << ": " << run.err;
    }
    EXPECT_TRUE(s.requests().empty()) << c.why << ": nothing is sent";
  }
}

}  // namespace
}  // namespace quorvel::test
