// Agents against the test cluster (services.sh cluster-start): the broker name resolved to the
// nodes' addresses, and which node holds each agent's connection and queue.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "common/result.h"
#include "tests/support/harness_env.h"

namespace quorvel::test {

// An /etc/hosts of localhost and one line per address for the cluster's name, in the given
// order (glibc returns them in that order): what an agent's sandbox gets.
std::string clusterHosts(const HarnessEnv& cluster, const std::vector<std::string>& addresses);

// Moves the calling process into a mount namespace of its own where /etc/hosts names the
// cluster at `addresses` only, so that its own clients reach the nodes by the certificate's name.
// Call it while the process has one thread (unshare refuses otherwise); later calls with the
// same addresses do nothing.
Status resolveClusterHere(const HarnessEnv& cluster, const std::vector<std::string>& addresses);

// Where an agent is served: the node (1-based, 0 when unknown) of the channel consuming its
// request queue, and the node holding the queue.
struct Placement {
  int connectionNode = 0;
  int queueNode = 0;
};
// By request queue name (rpc_<server id>), for every consumed queue of the cluster.
Result<std::map<std::string, Placement>> placements(const HarnessEnv& cluster);

}  // namespace quorvel::test
