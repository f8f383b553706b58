// Reservations on Slurm hold the slots asked as cores of the node, and no more: another user's job runs on
// the rest of the node, and a reservation can be made beside running jobs while cores are free.
#include <slurm/slurm.h>

#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "slurm_cluster.h"
#include "unix_user.h"

using namespace slurmtest;

namespace {

// Slurm's record of one reservation.
struct SlurmReservation {
    bool found = false;
    uint32_t cores = 0;
    std::string nodes, tres;
};

SlurmReservation slurmReservation(const std::string &id) {
    SlurmReservation r;
    reserve_info_msg_t *msg = nullptr;
    if (slurm_load_reservations(0, &msg) != SLURM_SUCCESS) {
        ADD_FAILURE() << slurm_strerror(slurm_get_errno());
        return r;
    }
    for (uint32_t i = 0; i < msg->record_count; ++i) {
        const reserve_info_t &info = msg->reservation_array[i];
        if (id != info.name) continue;
        r.found = true;
        r.cores = info.core_cnt;
        r.nodes = info.node_list ? info.node_list : "";
        r.tres = info.tres_str ? info.tres_str : "";
    }
    slurm_free_reservation_info_msg(msg);
    return r;
}

// A reservation made through the library, removed at the end of the test whatever happened.
struct Held {
    std::string id;
    ~Held() {
        if (!id.empty()) lsb_removereservation(id.data());
    }
};

// CPUs of the node that no job holds now.
int freeCpus() {
    node_info_msg_t *msg = nullptr;
    if (slurm_load_node(0, &msg, SHOW_ALL) != SLURM_SUCCESS || msg->record_count == 0) return 0;
    uint16_t alloc = 0;
    slurm_get_select_nodeinfo(msg->node_array[0].select_nodeinfo, SELECT_NODEDATA_SUBCNT, NODE_STATE_ALLOCATED, &alloc);
    int cpus = msg->node_array[0].cpus;
    slurm_free_node_info_msg(msg);
    return cpus - alloc;
}

// A one-CPU job of user, submitted with Slurm's own sbatch: its ID, or 0.
uint32_t sbatchAs(const std::string &user) {
    std::string cmd = "runuser -u " + user + " -- sbatch --parsable -n 1 -D /tmp -o /dev/null --wrap true 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return 0;
    char line[256] = {};
    bool read = fgets(line, sizeof line, p) != nullptr;
    pclose(p);
    if (!read) return 0;
    EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(line[0]))) << line;
    return uint32_t(std::strtoul(line, nullptr, 10));
}

// Waits (a generous limit, never asserted as a time) while Slurm keeps the job pending.
SlurmJob waitWhilePending(uint32_t id) {
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    SlurmJob j = slurmJob(id);
    while (j.found && (j.state & JOB_STATE_BASE) == JOB_PENDING && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        j = slurmJob(id);
    }
    return j;
}

TEST(SlurmReservation, OneSlotHoldsOneCoreAndAnotherUsersJobRunsBesideIt) {
    SKIP_WITHOUT_SLURM();
    UnixUser other('o', "Sl31-other-pw", "sl31");
    if (!other.ready()) GTEST_SKIP() << other.why();
    if (freeCpus() < 2) GTEST_SKIP() << "the node needs two free CPUs: one reserved, one for the other user's job";
    Held held;
    ASSERT_EQ(reserveSlot("root", time(nullptr) + 60, held.id), 0) << lsb_sysmsg();
    SlurmReservation r = slurmReservation(held.id);
    EXPECT_TRUE(r.found);
    EXPECT_EQ(r.cores, 1u);
    EXPECT_EQ(r.nodes, nodeName());
    EXPECT_EQ(r.tres, "cpu=1");

    // The job has no time limit, so it overlaps the reservation's window: it runs on a core the reservation
    // leaves free.
    uint32_t job = sbatchAs(other.name());
    ASSERT_NE(job, 0u);
    SlurmJob j = waitWhilePending(job);
    slurm_kill_job(job, SIGKILL, 0);
    ASSERT_TRUE(j.found);
    EXPECT_NE(j.state & JOB_STATE_BASE, uint32_t(JOB_PENDING)) << "still pending, Slurm's reason " << j.reason;
    EXPECT_EQ(j.userId, other.uid());
}

TEST(SlurmReservation, BesideARunningJobItTakesTheCoresLeftAndNoMore) {
    SKIP_WITHOUT_SLURM();
    int free = freeCpus();
    if (free < 2) GTEST_SKIP() << "the node needs two free CPUs: one for the running job, one to reserve";
    // A job on all free CPUs but one.
    Request busy("sleep 300");
    busy.cwd = clusterDir();
    busy.req.numProcessors = busy.req.maxNumProcessors = free - 1;
    LS_LONG_INT job = busy.send();
    ASSERT_GT(job, 0) << lsb_sysmsg();
    EXPECT_EQ(waitJob(job, running).status, JOB_STAT_RUN);

    Held held, second;
    EXPECT_EQ(reserveSlot("root", time(nullptr) + 60, held.id), 0) << lsb_sysmsg();
    EXPECT_EQ(slurmReservation(held.id).cores, 1u);
    // The last free core is held now: a second reservation finds none.
    EXPECT_EQ(reserveSlot("root", time(nullptr) + 60, second.id), -1);
    EXPECT_EQ(lsberrno, LSBE_FEWER_PROCS) << lsb_sysmsg();
    second.id.clear();

    EXPECT_EQ(lsb_forcekilljob(job), 0) << lsb_sysmsg();
    waitJob(job, ended);
}

}  // namespace
