// Hosts, slots and reservations on Slurm through gridhost: the usable hosts and the slot count are those sinfo
// shows, and a reservation is a Slurm reservation on the host, gone once it is freed.
#include <slurm/slurm.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>

#include "slurm_cluster.h"

using namespace slurmtest;

namespace {

// What sinfo says of a node's CPUs: allocated, idle, other (down or drained) and in all.
struct SinfoNode {
    std::string name;
    int allocated = 0, idle = 0, other = 0, total = 0;
};

std::vector<SinfoNode> sinfoNodes() {
    std::vector<SinfoNode> out;
    FILE *p = popen("sinfo -h -N -o '%N %C' 2>&1", "r");
    if (!p) {
        ADD_FAILURE() << "cannot run sinfo";
        return out;
    }
    char line[512];
    while (fgets(line, sizeof line, p)) {
        char name[256];
        SinfoNode n;
        if (std::sscanf(line, "%255s %d/%d/%d/%d", name, &n.allocated, &n.idle, &n.other, &n.total) != 5) {
            ADD_FAILURE() << "sinfo: " << line;
            continue;
        }
        n.name = name;
        if (std::none_of(out.begin(), out.end(), [&](const SinfoNode &o) { return o.name == n.name; }))
            out.push_back(n);
    }
    pclose(p);
    return out;
}

// Waits (a generous limit, never asserted as a time) until no job holds a CPU; false when one still does.
bool waitUntilNoCpuIsAllocated() {
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < limit) {
        std::vector<SinfoNode> nodes = sinfoNodes();
        if (std::all_of(nodes.begin(), nodes.end(), [](const SinfoNode &n) { return n.allocated == 0; })) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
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

// hosts, slots and reserve through gridhost and lsfplug9 agree with sinfo's idle CPUs: a node is usable while a
// CPU of it is idle. slurmctld sends a node that runs a 1-CPU job as ALLOCATED (sinfo works out "mix" from its
// CPU counts); it is listed and takes a one-slot reservation. A node with every CPU allocated is not.
TEST(SlurmHosts, HostsSlotsAndReservationsFollowTheIdleCpus) {
    SKIP_WITHOUT_SLURM();
    ASSERT_TRUE(waitUntilNoCpuIsAllocated()) << "jobs of earlier tests still hold CPUs";
    struct Case {
        const char *what;
        int busy;  // CPUs a job holds meanwhile
    } cases[] = {{"no job", 0}, {"a 1-CPU job", 1}, {"a job on every CPU", nodeCpus()}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        LS_LONG_INT job = 0;
        if (c.busy > 0) {
            Request busy("sleep 300");
            busy.cwd = clusterDir();
            busy.req.numProcessors = busy.req.maxNumProcessors = c.busy;
            job = busy.send();
            ASSERT_GT(job, 0) << lsb_sysmsg();
            ASSERT_EQ(waitJob(job, running).status, JOB_STAT_RUN);
        }
        std::vector<SinfoNode> nodes = sinfoNodes();
        ASSERT_FALSE(nodes.empty());
        std::string usable;
        int slots = 0;
        for (const SinfoNode &n : nodes) {
            if (n.idle > 0) usable += (usable.empty() ? "" : ",") + n.name;
            slots += n.total - n.other;
        }
        EXPECT_EQ(usable.empty(), c.busy == nodeCpus());
        std::string hosts, counted, reserved;
        EXPECT_EQ(Gridhost::run({"hosts"}, hosts), 0) << hosts;
        EXPECT_EQ(hosts, usable + "\n");
        EXPECT_EQ(Gridhost::run({"slots"}, counted), 0) << counted;
        EXPECT_EQ(counted, std::to_string(slots) + "\n");
        int code = Gridhost::run({"reserve", "--hold", "0"}, reserved);
        if (usable.empty()) {
            EXPECT_EQ(code, 1) << reserved;
        } else {
            std::string first = usable.substr(0, usable.find(','));
            EXPECT_EQ(code, 0) << reserved;
            EXPECT_EQ(reserved, "reserved " + first + "\nasked the grid to release " + first + "\n");
        }
        EXPECT_TRUE(reservations().empty());
        if (job > 0) {
            EXPECT_EQ(lsb_forcekilljob(job), 0) << lsb_sysmsg();
            waitJob(job, ended);
            EXPECT_TRUE(waitUntilNoCpuIsAllocated());
        }
    }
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
