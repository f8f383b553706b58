// Hosts, slots and reservations on Slurm through gridhost: the usable hosts and the slot count are those of
// Slurm's node table, and a reservation is a Slurm reservation on the host, gone once it is freed.
#include <slurm/slurm.h>

#include <algorithm>
#include <ctime>
#include <numeric>

#include "slurm_cluster.h"

using namespace slurmtest;

namespace {

struct NodeTable {
    std::vector<std::string> usable;  // idle or partly used, neither down nor drained
    int cpus = 0;                     // of the nodes that are not down
};

NodeTable nodeTable() {
    NodeTable t;
    node_info_msg_t *msg = nullptr;
    if (slurm_load_node(0, &msg, SHOW_ALL) != SLURM_SUCCESS) {
        ADD_FAILURE() << slurm_strerror(slurm_get_errno());
        return t;
    }
    for (uint32_t i = 0; i < msg->record_count; ++i) {
        const node_info_t &n = msg->node_array[i];
        uint32_t base = n.node_state & NODE_STATE_BASE;
        if (base == NODE_STATE_DOWN || base == NODE_STATE_FUTURE) continue;
        t.cpus += n.cpus;
        if ((base == NODE_STATE_IDLE || base == NODE_STATE_MIXED) && !(n.node_state & NODE_STATE_DRAIN))
            t.usable.push_back(n.name);
    }
    slurm_free_node_info_msg(msg);
    return t;
}

// Slurm's reservations: name, nodes and users of each.
std::vector<std::string> reservations() {
    std::vector<std::string> out;
    reserve_info_msg_t *msg = nullptr;
    if (slurm_load_reservations(0, &msg) != SLURM_SUCCESS) {
        ADD_FAILURE() << slurm_strerror(slurm_get_errno());
        return out;
    }
    for (uint32_t i = 0; i < msg->record_count; ++i) {
        const reserve_info_t &r = msg->reservation_array[i];
        out.push_back(std::string(r.name) + " " + r.node_list + " " + r.users);
    }
    slurm_free_reservation_info_msg(msg);
    return out;
}

TEST(SlurmHosts, HostListAndSlotCountMatchTheNodeTable) {
    SKIP_WITHOUT_SLURM();
    NodeTable t = nodeTable();
    ASSERT_FALSE(t.usable.empty());
    std::string hosts, slots;
    ASSERT_EQ(Gridhost::run({"hosts"}, hosts), 0) << hosts;
    std::string expected = std::accumulate(std::next(t.usable.begin()), t.usable.end(), t.usable.front(),
                                           [](std::string a, const std::string &b) { return a + "," + b; });
    EXPECT_EQ(hosts, expected + "\n");
    ASSERT_EQ(Gridhost::run({"slots"}, slots), 0) << slots;
    EXPECT_EQ(slots, std::to_string(t.cpus) + "\n");
    EXPECT_EQ(t.cpus, nodeCpus());
}

TEST(SlurmHosts, AReservationIsSlurmsOwnAndGoesWhenFreed) {
    SKIP_WITHOUT_SLURM();
    ASSERT_TRUE(reservations().empty());
    std::string node = nodeName(), id;
    ASSERT_EQ(reserveSlot("root", time(nullptr) + 60, id), 0) << lsb_sysmsg();
    EXPECT_EQ(reservations(), std::vector<std::string>{id + " " + node + " root"});
    ASSERT_EQ(lsb_removereservation(id.data()), 0) << lsb_sysmsg();
    EXPECT_TRUE(reservations().empty());
    EXPECT_EQ(lsb_removereservation(id.data()), -1);
    EXPECT_EQ(lsberrno, LSBE_BAD_RSVID) << lsb_sysmsg();
    // A window that begins now is refused as the plug-in expects, so that it tries a later one.
    EXPECT_EQ(reserveSlot("root", time(nullptr), id), -1);
    EXPECT_EQ(lsberrno, LSBE_BEGIN_TIME_INVALID);

    // gridhost reserve: the plug-in reserves the node and frees it.
    std::string out;
    ASSERT_EQ(Gridhost::run({"reserve", "--hold", "0"}, out), 0) << out;
    EXPECT_EQ(out, "reserved " + node + "\nasked the grid to release " + node + "\n");
    EXPECT_TRUE(reservations().empty());
}

}  // namespace
