// The batch service's state and its answers: hosts, queues, jobs and
// reservations; scheduling; starting, reaping and killing jobs; the controls.
#pragma once

#include <map>
#include <set>
#include <string>
#include <sys/types.h>
#include <vector>

#include "../common/records.h"
#include "../common/wire.h"
#include "cluster.h"
#include "job.h"
#include "store.h"

namespace lsflocal {

// A line in the service's log (its standard error).
void logLine(const std::string &s);

struct Peer {
    uid_t uid = 0;
    gid_t gid = 0;
    pid_t pid = 0;
};

class Service {
public:
    Service(std::string stateDir, std::string configPath);
    // Reads the configuration, opens the state and takes up the jobs found there.
    bool start(std::string &why);
    void stop();

    Message handle(const Message &req, const Peer &peer);
    // Submissions handled between beginBatch and endBatch are stored in one commit, one write to the disk for
    // all of them, so their answers must wait for endBatch. Any other request ends the batch first.
    void beginBatch();
    // Commits the batch. When it cannot be stored, every job it made is undone (its number stays used), undone
    // holds their IDs and why says what failed.
    bool endBatch(std::set<int64_t> &undone, std::string &why);
    bool batchOpen() const { return batching_; }
    // A child ended: a job's supervisor, whose job has ended.
    void onChildExit(pid_t pid);
    // Periodic work: jobs from before a restart, run limits, reservations that ended.
    void tick();
    // Starts pending jobs where slots are free, when something changed.
    void scheduleIfNeeded();
    bool shutdownRequested() const { return shutdown_; }

private:
    struct HostState {
        HostConf conf;
        int32_t ctlBits = 0;
    };
    struct Failure {
        int32_t count = 0, error = 0;
    };
    struct Usage;

    Message ok(Message payload = {});
    Message fail(int lsberr, int lserr, const std::string &why);
    bool injected(const std::string &op, bool lim, Message &reply);

    Message opHosts(const Message &req);
    Message opQueues(const Message &req);
    Message opSubmit(const Message &req, const Peer &peer);
    Message opJobs(const Message &req);
    Message opKill(const Message &req, const Peer &peer);
    Message opRsvAdd(const Message &req, const Peer &peer);
    Message opRsvDel(const Message &req, const Peer &peer);
    Message opControl(const Message &req, const Peer &peer);

    HostState *findHost(const std::string &name);
    QueueConf *findQueue(const std::string &name);
    HostView viewOf(const HostState &h);
    HostRec recOf(const HostState &h, const Usage &u);
    JobRec recOf(const Job &j, uint32_t mask) const;
    std::set<std::string> knownResources() const;
    Usage usage(int64_t now) const;
    int32_t activeReserved(const std::string &host, const std::string &exceptUser, int64_t now) const;
    // Root, the service's own user and the configured administrators: they may make anyone's reservations.
    bool administrator(uid_t uid) const;

    bool tryStart(Job &j, Usage &u, int64_t now);
    bool launch(Job &j);
    // Records the end; false when it could not be stored (it holds in memory all the same).
    bool finish(Job &j, int32_t status, int32_t exitStatus, int32_t exitInfo);
    // The end of a job whose supervisor has gone, as the supervisor recorded it.
    void collect(Job &j);
    bool supervisorAlive(const Job &j) const;
    // Has the supervisor kill the job; false when the job can no longer be reached.
    bool killJob(Job &j, int32_t reason);
    bool save(const Job &j);
    // A job joins or leaves the pending jobs (and its queue's count of them).
    void addPending(const Job &j);
    void dropPending(const Job &j);
    // Keeps nextBegin_ the earliest begin time after t of the pending jobs.
    void noteBegin(const Job &j, int64_t t);
    std::string dump() const;
    void refreshLoads();

    std::string stateDir_, configPath_, exitDir_;
    int exitsFd_ = -1;  // the folder exitDir_, open: statuses are read and removed there, whatever its path leads to
    ClusterConf conf_;
    std::vector<HostState> hosts_;
    std::vector<QueueConf> queues_;
    std::map<int64_t, Job> jobs_;
    std::set<int64_t> pending_;
    std::map<std::string, int32_t> pendingPerQueue_;  // queue -> its jobs in pending_
    std::map<pid_t, int64_t> running_;   // the supervisors that are our children, and their jobs
    std::set<int64_t> orphans_;          // jobs whose supervisor ran before a restart
    std::map<std::pair<uid_t, std::string>, int64_t> keys_;  // (user, idempotency key) -> job
    std::vector<Reservation> reservations_;
    std::map<std::string, Failure> failures_;
    Store store_;
    int64_t nextJobId_ = 1;
    int64_t nextRsvId_ = 1;
    int64_t nextBegin_ = 0;    // when the next pending job's begin time comes (tick); 0: none waits for one
    bool dirty_ = true;
    bool retryStart_ = false;  // a start could not be stored: try again on the next tick
    bool batching_ = false;    // a batch of submissions is open (beginBatch)
    bool batchBroken_ = false; // a job of the batch could not be stored: the batch stores none
    std::vector<int64_t> batchJobs_;
    bool shutdown_ = false;
    uid_t self_ = 0;
    std::vector<double> loads_;
    int64_t loadsAt_ = 0;
    int32_t freeMemMb_ = 0, totalMemMb_ = 0, swapMb_ = 0, tmpMb_ = 0;
};

}  // namespace lsflocal
