/*
 * Points this process at chosen cluster nodes through a private /etc/hosts, and works out from
 * rabbitmqctl tables which node serves each queue. Both tables go through one helper that turns
 * the pid column into a node number, and the results are joined by queue name. Failures come back
 * as error results, not exceptions.
 */
#include "tests/e2e/cluster_support.h"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

namespace quorvel::test {
namespace {

// The node of an Erlang pid as rabbitmqctl prints it ("<qc2@localhost.1699.1234.0>").
int nodeOfPid(const HarnessEnv& cluster, const std::string& pid) {
  // The dot after the name ends the match, so a node whose name merely begins with another's is
  // not taken for it. The second entry of clusterNodes gives 2; a pid of no listed node gives 0.
  for (size_t i = 0; i < cluster.clusterNodes.size(); ++i) {
    if (pid.starts_with("<" + cluster.clusterNodes[i] + ".")) return static_cast<int>(i) + 1;
  }
  return 0;
}

// {name column, pid column} of `args`' table.
Result<std::map<std::string, int>> nodesOf(const HarnessEnv& cluster, const std::vector<std::string>& args) {
  auto out = cluster.runRabbitmqctl(args);
  if (!out) return tl::unexpected(out.error());
  if (out->status != 0) return fail(args[0] + ": " + out->err);
  std::map<std::string, int> nodes;
  auto rows = rabbitmqctlRows(out->out);
  // Row 0 is the column header. If a name occurs twice, as a queue with two consumers does, the
  // later row wins.
  for (size_t i = 1; i < rows.size(); ++i) {
    if (rows[i].size() >= 2) nodes[rows[i][0]] = nodeOfPid(cluster, rows[i][1]);
  }
  return nodes;
}

}  // namespace

std::string clusterHosts(const HarnessEnv& cluster, const std::vector<std::string>& addresses) {
  std::ostringstream text;
  text << "127.0.0.1 localhost\n::1 localhost ip6-localhost ip6-loopback\n";
  for (const std::string& address : addresses) text << address << " " << cluster.brokerHost << "\n";
  return text.str();
}

Status resolveClusterHere(const HarnessEnv& cluster, const std::vector<std::string>& addresses) {
  // Once per process: the bind mount's file is unlinked, and nothing can be mounted on it.
  static std::optional<std::vector<std::string>> done;
  if (done) return *done == addresses ? Status{} : fail("this process resolves the cluster's name already");
  char dir[] = "/tmp/quorvel-hosts-XXXXXX";
  if (::mkdtemp(dir) == nullptr) return fail(std::string("mkdtemp: ") + std::strerror(errno));
  const std::string file = std::string(dir) + "/hosts";
  {
    std::ofstream out(file, std::ios::trunc);
    out << clusterHosts(cluster, addresses);
    // Flushed before the mount, so a failed write is reported here and /etc/hosts is never covered
    // by a partial file.
    if (!out.flush()) return fail("cannot write " + file);
  }
  if (::unshare(CLONE_NEWNS) != 0) return fail(std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno));
  // Making the whole tree private first keeps the bind mount from propagating back to the
  // namespace this process came from.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount(file.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
    return fail(std::string("mount /etc/hosts: ") + std::strerror(errno));
  }
  // The bind mount holds the file; the name can go.
  ::unlink(file.c_str());
  ::rmdir(dir);
  // Set only after both mounts succeeded, so a failed attempt is not remembered as done.
  done = addresses;
  return {};
}

Result<std::map<std::string, Placement>> placements(const HarnessEnv& cluster) {
  auto channels = nodesOf(cluster, {"list_consumers", "queue_name", "channel_pid"});
  if (!channels) return tl::unexpected(channels.error());
  auto queues = nodesOf(cluster, {"list_queues", "name", "pid"});
  if (!queues) return tl::unexpected(queues.error());
  std::map<std::string, Placement> found;
  for (const auto& [queue, node] : *channels) {
    auto q = queues->find(queue);
    // The two lists are taken one after the other; a queue gone by the second keeps its connection
    // node and gets queue node 0.
    found[queue] = Placement{node, q == queues->end() ? 0 : q->second};
  }
  return found;
}

}  // namespace quorvel::test
