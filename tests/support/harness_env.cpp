// Reading the test services' env file and running the harness's helper programs.
//
// Helpers run through posix_spawnp, which is safe in the multi-threaded test processes; the
// input goes in through a memfd rather than a pipe, so that a helper that does not read its input
// cannot block us or raise SIGPIPE, and both outputs are drained with poll() so that neither pipe
// can fill up and stall the helper.
#include "tests/support/harness_env.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "common/unique_fd.h"

// The process's own environment: runCommand hands it whole to each helper, and load() searches it
// when no env file is named.
extern char** environ;

namespace quorvel::test {
namespace {

// Both parse() and load() keep only entries that begin with these 13 characters. load() passes
// data() to strncmp, so this has to stay a view of a whole string literal.
constexpr std::string_view kPrefix = "QUORVEL_TEST_";

// Accepts 1 to 65535 and nothing after the digits. For "5671x" stoi yields 5671 but has used only
// 4 of 5 characters, so the text is refused; empty or too large text makes stoi throw, which ends
// in the same error.
Result<int> toPort(const std::string& text, std::string_view key) {
  try {
    size_t used = 0;
    int port = std::stoi(text, &used);
    if (used == text.size() && port > 0 && port < 65536) return port;
  } catch (const std::exception&) {
  }
  return fail(std::string(key) + " is not a port number: " + text);
}

}  // namespace

// Writes all the input first, then spawns, drains both outputs until they end, and reaps the
// helper last. A helper that exits with a non-zero status is still a successful result here, so
// callers must look at `status` themselves.
Result<CommandOutput> runCommand(const std::vector<std::string>& argv, std::string_view input) {
  if (argv.empty()) return fail("runCommand: empty argument vector");

  UniqueFd in(::memfd_create("quorvel-test-input", MFD_CLOEXEC));
  if (in.get() < 0) return fail(errnoText("memfd_create"));
  // A write may take only part of the data or be interrupted, hence the loop. The helper shares
  // this descriptor's offset, so it has to be rewound afterwards or the helper would start reading
  // at the end of its input.
  for (size_t done = 0; done < input.size();) {
    ssize_t n = ::write(in.get(), input.data() + done, input.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errnoText("write input"));
    done += static_cast<size_t>(n);
  }
  ::lseek(in.get(), 0, SEEK_SET);

  int outPipe[2];
  int errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return fail(errnoText("pipe2"));
  // Each pair gets its owners at once, so that a failure of the second pipe2 still closes the
  // first pipe.
  UniqueFd outRead(outPipe[0]);
  UniqueFd outWrite(outPipe[1]);
  if (::pipe2(errPipe, O_CLOEXEC) != 0) return fail(errnoText("pipe2"));
  UniqueFd errRead(errPipe[0]);
  UniqueFd errWrite(errPipe[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copies made by dup2 lose the close-on-exec flag while the originals keep it, so of these
  // descriptors the helper is left with just 0, 1 and 2.
  posix_spawn_file_actions_adddup2(&actions, in.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, outWrite.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errWrite.get(), STDERR_FILENO);

  std::vector<char*> args;
  // posix_spawnp wants pointers to non-const char but does not write through them. They point into
  // `argv`, which outlives the call, and the list must end with a null pointer.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  // The error number is the return value, not errno, which is why the message below is built from
  // `rc`.
  int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return fail("cannot start " + argv[0] + ": " + std::strerror(rc));
  // Our copies of the write ends must go before the reading starts: while one is open the pipes
  // never report end of file and the loop below would not finish.
  outWrite.reset();
  errWrite.reset();
  in.reset();

  CommandOutput result;
  std::array<pollfd, 2> fds{pollfd{outRead.get(), POLLIN, 0}, pollfd{errRead.get(), POLLIN, 0}};
  std::array<std::string*, 2> sinks{&result.out, &result.err};
  int open = 2;
  char buffer[8192];
  // Runs until both pipes have reached end of file, that is until the last process holding their
  // write ends has closed them.
  while (open > 0) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (size_t i = 0; i < fds.size(); ++i) {
      // Any event counts, not just POLLIN: a pipe whose writer is gone may report only POLLHUP,
      // and the read then returns 0 and retires it.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // poll() ignores negative descriptors, so a finished pipe no longer wakes the loop while
        // the other one is still open.
        fds[i].fd = -1;  // end of output; the UniqueFd objects close the pipes
        --open;
      }
    }
  }

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(errnoText("waitpid"));
  }
  // An exit with status 3 gives 3; an end by SIGKILL, signal 9, gives 137.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

// Gathers the prefixed lines into a map first, so their order does not matter and the last of
// several equal keys wins, then takes each field out of it by name.
Result<HarnessEnv> HarnessEnv::parse(std::string_view text) {
  std::map<std::string, std::string, std::less<>> values;
  std::istringstream lines{std::string(text)};
  for (std::string line; std::getline(lines, line);) {
    auto eq = line.find('=');
    // The split is at the first '=', so a value may hold further ones. Comments, blank lines and
    // foreign variables are skipped without an error.
    if (eq == std::string::npos || line.compare(0, kPrefix.size(), kPrefix) != 0) continue;
    values[line.substr(0, eq)] = line.substr(eq + 1);
  }

  std::string missing;
  // Looks a key up without its prefix. An absent one yields an empty string, and its full name
  // joins `missing` if it is required; a key that is there with an empty value passes as present.
  auto take = [&](std::string_view key, bool required = true) {
    auto it = values.find(std::string(kPrefix) + std::string(key));
    if (it != values.end()) return it->second;
    if (required) missing += (missing.empty() ? "" : ", ") + std::string(kPrefix) + std::string(key);
    return std::string();
  };

  HarnessEnv env;
  env.state = take("STATE");
  env.services = take("SERVICES");
  env.ca = take("CA");
  env.clientCert = take("CLIENT_CERT");
  env.clientKey = take("CLIENT_KEY");
  env.rogueCa = take("ROGUE_CA");
  env.rogueCert = take("ROGUE_CERT");
  env.rogueKey = take("ROGUE_KEY");
  env.serverCert = take("SERVER_CERT", false);
  env.serverKey = take("SERVER_KEY", false);
  env.ipServerCert = take("IP_SERVER_CERT", false);
  env.ipServerKey = take("IP_SERVER_KEY", false);
  env.expiredServerCert = take("EXPIRED_SERVER_CERT", false);
  env.expiredServerKey = take("EXPIRED_SERVER_KEY", false);
  env.brokerHost = take("BROKER_HOST");
  std::string brokerPort = take("BROKER_PORT");
  env.brokerUser = take("BROKER_USER");
  env.brokerPassword = take("BROKER_PASSWORD");
  env.brokerPasswordFile = take("BROKER_PASSWORD_FILE", false);
  env.brokerNoReplyUser = take("BROKER_NOREPLY_USER", false);
  env.rabbitmqctl = take("RABBITMQCTL");
  env.mysqlHost = take("MYSQL_HOST", false);
  std::string mysqlPort = take("MYSQL_PORT", false);
  env.mysqlUser = take("MYSQL_USER", false);
  env.mysqlPassword = take("MYSQL_PASSWORD");
  env.mysqlSocket = take("MYSQL_SOCKET");
  env.mysqlClientCnf = take("MYSQL_CLIENT_CNF", false);
  // Comma-separated lists, with empty items dropped: "a,,b" gives two entries, and an absent key
  // gives none.
  std::istringstream addresses(take("CLUSTER_ADDRESSES", false));
  for (std::string address; std::getline(addresses, address, ',');) {
    if (!address.empty()) env.clusterAddresses.push_back(address);
  }
  std::istringstream nodes(take("CLUSTER_NODES", false));
  for (std::string node; std::getline(nodes, node, ',');) {
    if (!node.empty()) env.clusterNodes.push_back(node);
  }
  env.clusterQueue = take("CLUSTER_QUEUE", false);
  // Checked only after the last take(), so that one error names all the missing keys together.
  if (!missing.empty()) return fail("the test services' environment lacks " + missing);

  // Defaults apply to absent and empty values alike. The port's must be set before toPort, which
  // refuses empty text.
  if (env.mysqlHost.empty()) env.mysqlHost = "127.0.0.1";
  if (env.mysqlUser.empty()) env.mysqlUser = "root";
  if (mysqlPort.empty()) mysqlPort = "3306";
  auto bp = toPort(brokerPort, "QUORVEL_TEST_BROKER_PORT");
  if (!bp) return tl::unexpected(bp.error());
  auto mp = toPort(mysqlPort, "QUORVEL_TEST_MYSQL_PORT");
  if (!mp) return tl::unexpected(mp.error());
  env.brokerPort = *bp;
  env.mysqlPort = *mp;
  return env;
}

Result<HarnessEnv> HarnessEnv::load() {
  // A variable that is set but empty is treated as unset. A named file that cannot be opened is an
  // error, with no fallback to the environment.
  if (const char* file = std::getenv("QUORVEL_TEST_ENV"); file != nullptr && *file != '\0') {
    std::ifstream in(file, std::ios::binary);
    if (!in) return fail(std::string("cannot read the test services' env file ") + file);
    std::ostringstream text;
    text << in.rdbuf();
    return parse(text.str());
  }
  std::string text;
  // Environment entries already have the form KEY=VALUE, so joined by newlines they make the same
  // text as an env file.
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, kPrefix.data(), kPrefix.size()) == 0) text.append(*e).append("\n");
  }
  if (text.empty()) {
    return fail("no test services: QUORVEL_TEST_ENV is not set (tools/run-tests.sh starts them)");
  }
  return parse(text);
}

Result<HarnessEnv> HarnessEnv::loadCluster() {
  const char* file = std::getenv("QUORVEL_TEST_CLUSTER_ENV");
  if (file == nullptr || *file == '\0') {
    return fail("no test cluster: QUORVEL_TEST_CLUSTER_ENV is not set (services.sh cluster-start makes one)");
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) return fail(std::string("cannot read the test cluster's env file ") + file);
  std::ostringstream text;
  text << in.rdbuf();
  auto env = parse(text.str());
  // Addresses and nodes belong together by position, so their counts must match. An error from
  // parse() skips this test and is returned as it is.
  if (env && (env->clusterAddresses.empty() || env->clusterAddresses.size() != env->clusterNodes.size() ||
              env->clusterQueue.empty())) {
    return fail(std::string(file) + " names no cluster nodes or no service queue");
  }
  return env;
}

// `server` is inserted unchanged, so it has to bring its own port; the default is built from the
// broker's host and port.
std::string HarnessEnv::brokerSettings(std::string_view server) const {
  std::string address = server.empty() ? brokerHost + ":" + std::to_string(brokerPort) : std::string(server);
  return "rabbit_user=" + brokerUser + "\n" +      //
         "rabbit_password=" + brokerPassword + "\n" +  //
         "rabbit_server=" + address + "\n" +           //
         "ca_certificate=" + ca + "\n" +               //
         "client_certificate=" + clientCert + "\n" +   //
         "client_key=" + clientKey + "\n";
}

// An empty field between tabs is kept, but one at the end of a line is lost: "a\t" gives one
// field, and an empty line a row with none. Check a row's size before indexing it.
std::vector<std::vector<std::string>> rabbitmqctlRows(std::string_view table) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream lines{std::string(table)};
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> fields;
    std::istringstream in(line);
    for (std::string field; std::getline(in, field, '\t');) fields.push_back(field);
    rows.push_back(std::move(fields));
  }
  return rows;
}

Result<CommandOutput> HarnessEnv::runRabbitmqctl(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{rabbitmqctl, "-q"};
  argv.insert(argv.end(), args.begin(), args.end());
  return runCommand(argv);
}

// The SQL travels on standard input. The client accepts --defaults-file only as its first option,
// so new options go after it.
Result<CommandOutput> HarnessEnv::runMysql(std::string_view sql) const {
  // The password comes from the client file, never from the argument vector.
  if (mysqlClientCnf.empty()) return fail("QUORVEL_TEST_MYSQL_CLIENT_CNF is not set");
  return runCommand({"mariadb", "--defaults-file=" + mysqlClientCnf, "-N", "-B"}, sql);
}

// Unlike the two above, this turns a non-zero exit status into an error that carries the script's
// standard error.
Status HarnessEnv::runServices(std::string_view command) const {
  auto run = runCommand({services, std::string(command), state});
  if (!run) return tl::unexpected(run.error());
  if (run->status != 0) {
    return fail("services.sh " + std::string(command) + " ended with status " + std::to_string(run->status) +
                ": " + run->err);
  }
  return {};
}

// Here the state directory stands before the action and the node, whereas runServices puts it
// last.
Status HarnessEnv::runClusterNode(std::string_view action, int node) const {
  auto run = runCommand({services, "cluster-node", state, std::string(action), std::to_string(node)});
  if (!run) return tl::unexpected(run.error());
  if (run->status != 0) {
    return fail("services.sh cluster-node " + std::string(action) + " " + std::to_string(node) +
                " ended with status " + std::to_string(run->status) + ": " + run->err);
  }
  return {};
}

}  // namespace quorvel::test
