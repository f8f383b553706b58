// The cluster the service runs: hosts with their slots and resources, queues
// with their limits, from a small configuration file or the default.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace lsflocal {

constexpr int32_t kUnlimited = 0x7fffffff;

struct HostConf {
    std::string name;
    int32_t slots = 1, ncpus = 1, userLimit = kUnlimited;
    std::string type = "X86_64", model = "local";
    int32_t mem = 0;  // MB; 0: this machine's
    std::set<std::string> resources;
};

struct QueueConf {
    std::string name;
    int32_t hostLimit = kUnlimited, userLimit = kUnlimited, slots = kUnlimited, share = kUnlimited, priority = 30;
    std::set<std::string> users;  // empty: everyone
    bool open = true;
};

struct ClusterConf {
    std::vector<HostConf> hosts;
    std::vector<QueueConf> queues;
    std::set<std::string> resources;  // boolean resources the cluster knows
    int64_t rsvMaxWindow = 24 * 3600;  // seconds a reservation may hold its slots
    int32_t rsvUserSlots = 0;          // reserved slots a user who is no administrator may hold; 0: none
    std::set<std::string> administrators;  // users who, like root, may make anyone's reservations
};

// Reads the file; false with why on an error (names the line).
bool loadClusterConf(const std::string &path, ClusterConf &out, std::string &why);
// This machine under its own name, a slot per core, the queue "normal".
ClusterConf defaultCluster();
std::string localHostName();

}  // namespace lsflocal
