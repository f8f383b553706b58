/*
 * Runs the local batch service: it loads the cluster configuration and the stored jobs and
 * reservations, answers requests that handle routes by operation name, and starts pending jobs on
 * hosts by counting slots. Its state is held in several members: jobs_ holds every job by ID,
 * pending_ and pendingPerQueue_ track waiting jobs, running_ maps a supervisor pid to its job,
 * orphans_ holds jobs still running under a supervisor from before a restart, and reservations_
 * holds reserved slots. start must succeed before anything else is called. Handlers and tick set
 * dirty_, and scheduleIfNeeded clears it, builds one Usage and offers each pending job to
 * tryStart. Submissions can be grouped between beginBatch and endBatch, so that a failed commit
 * also removes those jobs from memory. Each reply is a Message whose first two entries are the
 * batch and lim error codes.
 */
#include "service.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <grp.h>
#include <pwd.h>
#include <sstream>
#include <sys/statvfs.h>
#include <sys/sysinfo.h>
#include <sys/wait.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include "lsflocal.h"
#include "../common/settings.h"
#include "procinfo.h"
#include "supervise.h"
#include "trust.h"

namespace lsflocal {

namespace {

// Seconds since the epoch. Submit, begin, end and reservation times are all compared against this
// clock.
int64_t now() { return int64_t(::time(nullptr)); }

// If the account cannot be looked up, the decimal uid is returned, so job owners and messages
// still get a name.
std::string userName(uid_t uid) {
    struct passwd pw, *res = nullptr;
    std::vector<char> buf(16384);
    // getpwuid_r fails, or leaves res null, when there is no entry or the 16384-byte buffer is too
    // small. Both cases take the numeric fallback.
    if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &res) == 0 && res) return pw.pw_name;
    return std::to_string(uid);
}

// Returns false for an unknown name or a failed lookup, and leaves uid and gid untouched in that
// case.
bool userByName(const std::string &name, uid_t &uid, gid_t &gid) {
    struct passwd pw, *res = nullptr;
    std::vector<char> buf(16384);
    if (getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &res) != 0 || !res) return false;
    uid = pw.pw_uid;
    gid = pw.pw_gid;
    return true;
}

// Only DONE and EXIT count as ended. Pending, running and suspended jobs all count as current in
// opJobs.
bool finished(int32_t status) { return status == JOB_STAT_DONE || status == JOB_STAT_EXIT; }

// Job IDs: a root service gives those below kUserJobIds, a service of a user's own those from it up to the largest a
// caller takes; so no ID of a user's own service ever names a job of the root service, or the other way round.
constexpr int64_t kUserJobIds = 1000000000;
// The lowest ID a service hands out. start uses it as the floor for nextJobId_, so a root service
// begins at 1 and a user's service at 1000000000.
int64_t firstJobId(uid_t self) { return self == 0 ? 1 : kUserJobIds; }
// The highest ID a service hands out: 999999999 as root, or 2147483647 otherwise. opSubmit refuses
// new jobs once nextJobId_ passes this value.
int64_t lastJobId(uid_t self) { return self == 0 ? kUserJobIds - 1 : INT32_MAX; }

// Takes the smaller of a and b, clamps it at 0 from below, and narrows it to int32. For example,
// capMin(-3, 4) is 0 and capMin(7, 4) is 4, so a host whose limits make its free count negative
// contributes no slots.
int32_t capMin(int64_t a, int64_t b) { return int32_t(std::max<int64_t>(0, std::min(a, b))); }

// An idempotency key: what the library makes (hexadecimal), at most 64 characters.
bool validKey(const std::string &k) {
    // An empty key, or one over 64 characters, is refused before the characters are checked.
    if (k.empty() || k.size() > 64) return false;
    // Casting to unsigned char keeps isalnum defined for bytes above 127. Only letters, digits,
    // '-' and '.' pass.
    for (unsigned char c : k)
        if (!std::isalnum(c) && c != '-' && c != '.') return false;
    return true;
}

}  // namespace

// Each line is stamped with the local time and flushed at once, so it is visible even if the
// process stops right afterwards.
void logLine(const std::string &s) {
    char stamp[32];
    time_t t = ::time(nullptr);
    struct tm tmv;
    localtime_r(&t, &tmv);
    strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tmv);
    std::fprintf(stderr, "%s lsfbatchd: %s\n", stamp, s.c_str());
    std::fflush(stderr);
}

// Slots in use, counted from the running jobs.
struct Service::Usage {
    // Counts one per exHosts entry. A job holding 4 slots on a host therefore adds 4 here.
    std::map<std::string, int32_t> host;                            // host -> slots
    std::map<std::pair<std::string, std::string>, int32_t> hostUser;  // (host, user)
    std::map<std::string, int32_t> queue;                           // queue -> slots
    std::map<std::pair<std::string, std::string>, int32_t> queueUser; // (queue, user)
    std::map<std::pair<std::string, std::string>, int32_t> queueHost; // (queue, host)
    // A host in this set is full for everyone else; both recOf and tryStart treat it so.
    std::set<std::string> exclusive;                                // hosts running an exclusive job
    // The sum of the slots held by all counted jobs.
    int32_t total = 0;

    // Each exHosts entry is one slot. For example, exHosts {a, a, b} adds 2 to host a and 1 to
    // host b, adds 3 to the job's queue, to its queue-user pair and to total, and marks both a and
    // b if the job is exclusive.
    void add(const Job &j) {
        for (const auto &h : j.exHosts) {
            host[h]++;
            hostUser[{h, j.user}]++;
            queueHost[{j.queue, h}]++;
            if (j.exclusive) exclusive.insert(h);
        }
        int32_t n = int32_t(j.exHosts.size());
        queue[j.queue] += n;
        queueUser[{j.queue, j.user}] += n;
        total += n;
    }
    template <class M, class K>
    static int32_t get(const M &m, const K &k) {
        auto it = m.find(k);
        return it == m.end() ? 0 : it->second;
    }
};

// self_ is the effective uid. It decides the job ID range, who may submit, and who may send
// controls.
Service::Service(std::string stateDir, std::string configPath)
    : stateDir_(std::move(stateDir)), configPath_(std::move(configPath)), self_(geteuid()) {}

// Each step depends on the one before: configuration, hosts and queues, the exits folder, the
// store, jobs, then reservations. On the first failure it returns false with why set, and what was
// already loaded stays in place.
bool Service::start(std::string &why) {
    if (configPath_.empty()) {
        // Without a configuration path, the built-in default cluster is used.
        conf_ = defaultCluster();
    } else if (!loadClusterConf(configPath_, conf_, why)) {
        return false;
    }
    // Every host starts with no control bits set, so it counts as open.
    for (const auto &h : conf_.hosts) hosts_.push_back(HostState{h, 0});
    queues_ = conf_.queues;
    exitDir_ = stateDir_ + "/exits";
    // The jobs' exit statuses are read from it: a folder of the service's own, as the state folder is.
    exitsFd_ = openStateFolder(exitDir_, why);
    if (exitsFd_ < 0) {
        why = "refused the state folder " + stateDir_ + ": its folder " + exitDir_ + ": " + why;
        return false;
    }
    if (!store_.open(stateDir_ + "/state.db", why)) return false;
    std::vector<Job> jobs;
    std::vector<Reservation> rsvs;
    if (!store_.loadJobs(jobs, why) || !store_.loadReservations(rsvs, why)) return false;
    // The ID counter starts at the floor of this service's range and is then raised past every
    // stored ID, so IDs are not reused across restarts. For example, stored IDs 5 and 9 on a root
    // service give 10.
    nextJobId_ = firstJobId(self_);
    for (auto &j : jobs) {
        nextJobId_ = std::max(nextJobId_, j.id + 1);
        ResReq::Error err;
        std::string w;
        // The requirement is parsed again against today's resources.
        j.req = ResReq::parse(j.resReq, knownResources(), err, w);
        // A stored requirement that no longer parses, for instance one naming a resource the
        // configuration has dropped, is replaced by the one parsed from empty text. This keeps
        // j.req set for matches.
        if (!j.req) j.req = ResReq::parse("", {}, err, w);
        // Keys are restored so that a submission repeated after a restart still finds its job.
        if (!j.key.empty()) keys_[{j.uid, j.key}] = j.id;
        if (j.status == JOB_STAT_PEND) {
            // The reason is a placeholder; tryStart sets a real one on its next pass.
            j.reason = PEND_HOST_JOB_LIMIT;
            addPending(j);
        } else if (j.status == JOB_STAT_RUN) {
            // A RUN job whose supervisor is gone has ended while the service was down. collect
            // reads its exit file, or marks its status unknown.
            if (supervisorAlive(j)) {
                // Not our child any more: follow its supervisor until it has gone.
                j.orphan = true;
                orphans_.insert(j.id);
                logLine("job " + std::to_string(j.id) + " still runs under supervisor " + std::to_string(j.pid) +
                        " from before the restart");
            } else {
                collect(j);
            }
        }
        // j is moved only after every use above, including addPending and the keys_ entry.
        jobs_.emplace(j.id, std::move(j));
    }
    // Statuses of jobs already recorded as ended are not needed any more.
    int listFd = ::openat(exitsFd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (DIR *d = listFd >= 0 ? ::fdopendir(listFd) : nullptr) {
        while (struct dirent *e = ::readdir(d)) {
            int64_t id;
            // Skips '.', '..' and any hidden name.
            if (e->d_name[0] == '.') continue;
            // A file is kept only if its name parses to the ID of a job still RUN, which here
            // means an orphan whose status may be needed later. Files for unknown or ended jobs
            // are removed.
            auto it = parseInt64(e->d_name, id) ? jobs_.find(id) : jobs_.end();
            if (it == jobs_.end() || it->second.status != JOB_STAT_RUN) ::unlinkat(exitsFd_, e->d_name, 0);
        }
        ::closedir(d);
    } else if (listFd >= 0) {
        ::close(listFd);
    }
    // Reservation IDs look like user#N. nextRsvId_ is raised past the largest N, so "user#7" makes
    // the next ID at least 8.
    for (const auto &r : rsvs) {
        std::size_t hash = r.id.rfind('#');
        int64_t n;
        if (hash != std::string::npos && parseInt64(r.id.substr(hash + 1), n)) nextRsvId_ = std::max(nextRsvId_, n + 1);
        reservations_.push_back(r);
    }
    // Loads are filled in so the first requests see measured values.
    refreshLoads();
    return true;
}

// exitsFd_ is reset to -1 so that a second stop does not close the descriptor again.
void Service::stop() {
    store_.close();
    if (exitsFd_ >= 0) ::close(exitsFd_);
    exitsFd_ = -1;
}

// A nested call does nothing. batching_ becomes true only if the store actually opened a
// transaction.
void Service::beginBatch() {
    if (batching_) return;
    // Without a transaction each submission is stored by itself, as outside a batch.
    batching_ = store_.begin();
    batchBroken_ = false;
    batchJobs_.clear();
}

// Returns true when no batch is open or the commit succeeds. Otherwise it rolls back and removes
// each job of the batch from memory: its key, its pending entry and its jobs_ entry. Their IDs go
// into undone, while nextJobId_ stays where it is.
bool Service::endBatch(std::set<int64_t> &undone, std::string &why) {
    undone.clear();
    if (!batching_) return true;
    batching_ = false;
    // A commit is attempted only if no submission in the batch failed to save.
    if (!batchBroken_ && store_.commit()) return true;
    why = store_.lastError();
    store_.rollback();
    logLine("cannot store " + std::to_string(batchJobs_.size()) + " submitted jobs: " + why);
    for (int64_t id : batchJobs_) {
        auto it = jobs_.find(id);
        if (it == jobs_.end()) continue;
        const Job &j = it->second;
        if (!j.key.empty()) keys_.erase({j.uid, j.key});
        dropPending(j);
        jobs_.erase(it);
        undone.insert(id);
    }
    // The batch state is cleared so the next beginBatch starts fresh.
    batchBroken_ = false;
    batchJobs_.clear();
    return false;
}

// insert().second keeps a job that is added twice from being counted twice in its queue. noteBegin
// lets a future begin time wake tick.
void Service::addPending(const Job &j) {
    if (pending_.insert(j.id).second) ++pendingPerQueue_[j.queue];
    noteBegin(j, now());
}

void Service::noteBegin(const Job &j, int64_t t) {
    // Keeps nextBegin_ as the earliest begin time still in the future, with 0 meaning none. For
    // example, from 0, a job beginning at t+60 sets it, one at t+30 lowers it, and one at t-5
    // leaves it alone.
    if (j.beginTime > t && (nextBegin_ == 0 || j.beginTime < nextBegin_)) nextBegin_ = j.beginTime;
}

void Service::dropPending(const Job &j) {
    // The count drops only if the job really was pending, so counts stay in step with pending_.
    if (pending_.erase(j.id)) --pendingPerQueue_[j.queue];
}

// Logs a failed save and returns false. Each caller decides whether the failure matters.
bool Service::save(const Job &j) {
    if (store_.saveJob(j)) return true;
    logLine("cannot store job " + std::to_string(j.id) + ": " + store_.lastError());
    return false;
}

// Both error codes are "0", followed by the payload entries moved in.
Message Service::ok(Message payload) {
    Message m{"0", "0"};
    m.insert(m.end(), std::make_move_iterator(payload.begin()), std::make_move_iterator(payload.end()));
    return m;
}

// Always three entries: the batch error code, the lim error code, and the text.
Message Service::fail(int lsberr, int lserr, const std::string &why) {
    return {std::to_string(lsberr), std::to_string(lserr), why};
}

// Each call for a registered op uses up one count, and the entry is removed when the count reaches
// 0. So a count of 2 fails the next two calls and lets the third through. lim puts the code in the
// second slot instead of the first.
bool Service::injected(const std::string &op, bool lim, Message &reply) {
    auto it = failures_.find(op);
    if (it == failures_.end() || it->second.count <= 0) return false;
    int32_t e = it->second.error;
    if (--it->second.count == 0) failures_.erase(it);
    reply = lim ? fail(0, e, "failure injected by a control") : fail(e, 0, "failure injected by a control");
    return true;
}

// Linear search by name. The pointer points into hosts_, which addhost's push_back can move, so
// pointers are used only within one request here.
Service::HostState *Service::findHost(const std::string &name) {
    for (auto &h : hosts_)
        if (h.conf.name == name) return &h;
    return nullptr;
}

QueueConf *Service::findQueue(const std::string &name) {
    for (auto &q : queues_)
        if (q.name == name) return &q;
    return nullptr;
}

// The union of the cluster's and every host's boolean resources. Requirement texts are checked
// against it.
std::set<std::string> Service::knownResources() const {
    std::set<std::string> s = conf_.resources;
    for (const auto &h : hosts_) s.insert(h.conf.resources.begin(), h.conf.resources.end());
    return s;
}

// Cached per second: a second call in the same second returns at once.
void Service::refreshLoads() {
    int64_t t = now();
    if (!loads_.empty() && t == loadsAt_) return;
    loadsAt_ = t;
    loads_.assign(NBUILTINDEX, 0.0);
    std::ifstream la("/proc/loadavg");
    la >> loads_[R1M] >> loads_[R15M];  // 1- and 5-minute averages
    // r15s has no source of its own, so it takes the 1-minute value.
    loads_[R15S] = loads_[R1M];
    double fifteen = 0;
    la >> fifteen;
    // The third field, the 15-minute average, overwrites the 5-minute value read into R15M above.
    // For "0.50 0.40 0.30", R1M and R15S are 0.5 and R15M is 0.3. If the file is unreadable, all
    // three stay 0.
    loads_[R15M] = fifteen;
    struct sysinfo si {};
    if (sysinfo(&si) == 0) {
        // A mem_unit of 0 is taken as 1 byte. Buffers count as free memory, and every figure is in
        // MB of 1048576 bytes. If sysinfo fails, the previous values stay.
        double unit = si.mem_unit ? si.mem_unit : 1;
        freeMemMb_ = int32_t(double(si.freeram + si.bufferram) * unit / 1048576.0);
        totalMemMb_ = int32_t(double(si.totalram) * unit / 1048576.0);
        swapMb_ = int32_t(double(si.freeswap) * unit / 1048576.0);
    }
    struct statvfs sv {};
    // Space in /tmp available to unprivileged users, in MB. On failure the previous value stays.
    if (statvfs("/tmp", &sv) == 0) tmpMb_ = int32_t(double(sv.f_bavail) * double(sv.f_frsize) / 1048576.0);
    loads_[MEM] = freeMemMb_;
    loads_[SWP] = swapMb_;
    loads_[TMP] = tmpMb_;
}

// Builds what a requirement may test. A configured mem replaces the measured free memory, and load
// figures are those of the local machine for every host. ut, pg, io, ls, it and ndisks are 0, and
// cpuf is 1.
HostView Service::viewOf(const HostState &h) {
    HostView v;
    v.name = h.conf.name;
    v.type = h.conf.type;
    v.model = h.conf.model;
    v.resources = h.conf.resources;
    int32_t mem = h.conf.mem ? h.conf.mem : freeMemMb_;
    v.numbers = {{"ncpus", h.conf.ncpus}, {"maxslots", h.conf.slots}, {"slots", h.conf.slots},
                 {"mem", mem},           {"maxmem", h.conf.mem ? h.conf.mem : totalMemMb_},
                 {"swp", swapMb_},       {"maxswp", swapMb_}, {"tmp", tmpMb_}, {"maxtmp", tmpMb_},
                 {"r15s", loads_[R15S]}, {"r1m", loads_[R1M]}, {"r15m", loads_[R15M]}, {"ut", 0}, {"pg", 0},
                 {"io", 0}, {"ls", 0}, {"it", 0}, {"cpuf", 1}, {"ndisks", 0}};
    return v;
}

// Adds up the slots of reservations on the host whose window [begin, end) contains t, skipping
// those of exceptUser. An empty exceptUser counts every user's reservations.
int32_t Service::activeReserved(const std::string &host, const std::string &exceptUser, int64_t t) const {
    int32_t n = 0;
    for (const auto &r : reservations_)
        if (r.host == host && r.begin <= t && t < r.end && r.user != exceptUser) n += r.slots;
    return n;
}

// Only running jobs and orphans hold slots; pending and ended jobs add nothing. The time argument
// is not read.
Service::Usage Service::usage(int64_t) const {
    Usage u;
    for (const auto &[pid, id] : running_) u.add(jobs_.at(id));
    for (int64_t id : orphans_) u.add(jobs_.at(id));
    return u;
}

// running plus active reserved slots decide FULL. For example, 4 slots with 2 running and 2
// reserved gives FULL. An exclusive host is both EXCLUSIVE and FULL, and the control bits are
// copied through.
HostRec Service::recOf(const HostState &h, const Usage &u) {
    HostRec r;
    int64_t t = now();
    r.name = h.conf.name;
    int32_t used = Usage::get(u.host, h.conf.name);
    int32_t reserved = activeReserved(h.conf.name, std::string(), t);
    r.status = h.ctlBits;
    if (used + reserved >= h.conf.slots) r.status |= HOST_STAT_FULL;
    if (u.exclusive.count(h.conf.name)) r.status |= HOST_STAT_EXCLUSIVE | HOST_STAT_FULL;
    r.userJobLimit = h.conf.userLimit;
    r.maxJobs = h.conf.slots;
    r.numJobs = used + reserved;
    r.numRUN = used;
    r.numRESERVE = reserved;
    r.ncpus = h.conf.ncpus;
    r.type = h.conf.type;
    r.model = h.conf.model;
    r.maxMem = h.conf.mem ? h.conf.mem : totalMemMb_;
    r.maxSwap = swapMb_;
    r.maxTmp = tmpMb_;
    r.resources.assign(h.conf.resources.begin(), h.conf.resources.end());
    // Any of the unavailable bits makes the host report LIM_UNAVAIL.
    if (h.ctlBits & (HOST_STAT_UNAVAIL | HOST_STAT_UNREACH | HOST_STAT_NO_LIM)) r.limStatus = LIM_UNAVAIL;
    r.loads = loads_;
    return r;
}

// Each column is one bit of mask, and only id is always set. Both exhost columns fill exHosts.
JobRec Service::recOf(const Job &j, uint32_t mask) const {
    JobRec r;
    r.id = j.id;
    auto want = [&](int f) { return (mask >> f) & 1u; };
    if (want(LSFLOCAL_COL_STATUS)) r.status = j.status;
    if (want(LSFLOCAL_COL_USER)) r.user = j.user;
    if (want(LSFLOCAL_COL_QUEUE)) r.queue = j.queue;
    if (want(LSFLOCAL_COL_NUM_EXHOSTS) || want(LSFLOCAL_COL_EXHOSTS)) r.exHosts = j.exHosts;
    if (want(LSFLOCAL_COL_TIMES)) {
        r.submitTime = j.submitTime;
        r.startTime = j.startTime;
        r.endTime = j.endTime;
    }
    if (want(LSFLOCAL_COL_EXIT)) {
        r.exitStatus = j.exitStatus;
        r.exitInfo = j.exitInfo;
    }
    // A control-set reason wins; then a begin time still ahead; then the stored reason.
    if (want(LSFLOCAL_COL_REASONS) && j.status == JOB_STAT_PEND) {
        if (!j.ctlReasons.empty()) r.reasons = j.ctlReasons;
        else if (j.beginTime && j.beginTime > now()) r.reasons = {PEND_JOB_START_TIME};
        else if (j.reason) r.reasons = {j.reason};
    }
    // Only the full mask ~0 adds the descriptive fields. The job pid is reported only while the
    // job runs.
    if (mask == ~0u) {
        r.name = j.name;
        r.command = j.command;
        r.cwd = j.cwd;
        r.outFile = j.outFile;
        r.errFile = j.errFile;
        r.fromHost = j.fromHost;
        r.project = j.project;
        r.subAdditional = j.subAdditional;
        r.numProcessors = j.numProcessors;
        r.pid = j.status == JOB_STAT_RUN ? j.jobPid : 0;
    }
    return r;
}

// Routes on req[0]. Every operation starting with "ctl." goes to opControl, which checks the
// caller.
Message Service::handle(const Message &req, const Peer &peer) {
    if (req.empty()) return fail(LSBE_PROTOCOL, 0, "empty request");
    const std::string &op = req[0];
    if (op == "ping") return req.size() == 1 ? ok({"lsfbatchd 1"}) : fail(LSBE_PROTOCOL, 0, "bad ping");
    if (op == "hosts") return opHosts(req);
    if (op == "queues") return opQueues(req);
    if (op == "submit") return opSubmit(req, peer);
    if (op == "jobs") return opJobs(req);
    if (op == "kill") return opKill(req, peer);
    if (op == "rsvadd") return opRsvAdd(req, peer);
    if (op == "rsvdel") return opRsvDel(req, peer);
    if (op == "cluster") {
        // Names the first configured host, or the local host name when none is configured.
        return req.size() == 1 ? ok({"lsflocal", hosts_.empty() ? localHostName() : hosts_.front().conf.name})
                               : fail(LSBE_PROTOCOL, 0, "bad cluster request");
    }
    if (op.rfind("ctl.", 0) == 0) return opControl(req, peer);
    return fail(LSBE_PROTOCOL, 0, "unknown operation");
}

// req[1] is the kind, req[2] the requirement text, and any further entries are host names. The
// batch kind reports errors in the first code slot; the other kinds use the lim slot, under their
// own injection names.
Message Service::opHosts(const Message &req) {
    if (req.size() < 3) return fail(LSBE_PROTOCOL, 0, "bad host request");
    const std::string &kind = req[1];
    bool batch = kind == "batch";
    if (!batch && kind != "hostinfo" && kind != "load") return fail(LSBE_PROTOCOL, 0, "bad host request kind");
    Message reply;
    if (injected(batch ? "hostinfo" : kind == "load" ? "loadinfo" : "gethostinfo", !batch, reply)) return reply;
    refreshLoads();
    ResReq::Error err;
    std::string why;
    auto rr = ResReq::parse(req[2], knownResources(), err, why);
    if (!rr) {
        if (batch) return fail(LSBE_BAD_RESREQ, 0, why);
        return fail(0, err == ResReq::Error::UnknownName ? LSE_UNKWN_RESNAME : LSE_BAD_EXP, why);
    }
    std::vector<HostState *> cands;
    // Unknown names are skipped and duplicates dropped. The request fails only if none of the
    // names is known.
    if (req.size() > 3) {
        for (std::size_t i = 3; i < req.size(); ++i) {
            HostState *h = findHost(req[i]);
            if (h && std::find(cands.begin(), cands.end(), h) == cands.end()) cands.push_back(h);
        }
        if (cands.empty()) return batch ? fail(LSBE_BAD_HOST, 0, "no such host") : fail(0, LSE_BAD_HOST, "no such host");
    } else {
        for (auto &h : hosts_) cands.push_back(&h);
    }
    Usage u = usage(now());
    // Placeholder entry, replaced by the count after the loop.
    Message payload{""};
    int32_t count = 0;
    for (HostState *h : cands) {
        if (!rr->matches(viewOf(*h))) continue;
        putHost(payload, recOf(*h, u));
        ++count;
    }
    // No matching host is an error rather than an empty list.
    if (count == 0)
        return batch ? fail(LSBE_NO_ENOUGH_HOST, 0, "no host satisfies the requirement")
                     : fail(0, LSE_NO_ELHOST, "no host satisfies the requirement");
    payload[0] = std::to_string(count);
    return ok(std::move(payload));
}

// Fails as a whole if any named queue is unknown. With no names, every queue is reported.
Message Service::opQueues(const Message &req) {
    Message reply;
    if (injected("queueinfo", false, reply)) return reply;
    std::vector<const QueueConf *> qs;
    if (req.size() > 1) {
        for (std::size_t i = 1; i < req.size(); ++i) {
            const QueueConf *q = findQueue(req[i]);
            if (!q) return fail(LSBE_BAD_QUEUE, 0, "no such queue: " + req[i]);
            qs.push_back(q);
        }
    } else {
        for (const auto &q : queues_) qs.push_back(&q);
    }
    Message payload{std::to_string(qs.size())};
    for (const QueueConf *q : qs) {
        QueueRec r;
        r.name = q->name;
        r.description = "queue " + q->name + " of the local batch service";
        r.priority = q->priority;
        // Every queue is reported ACTIVE; OPEN only if it accepts submissions.
        r.qStatus = (q->open ? QUEUE_STAT_OPEN : 0) | QUEUE_STAT_ACTIVE;
        r.userJobLimit = q->userLimit;
        r.hostJobLimit = q->hostLimit;
        r.maxJobs = q->slots;
        r.slotShare = q->share;
        r.numPEND = Usage::get(pendingPerQueue_, q->name);
        // Running slots are counted per job, from running_ and orphans_ alike.
        for (const auto &[pid, id] : running_)
            if (jobs_.at(id).queue == q->name) r.numRUN++;
        for (int64_t id : orphans_)
            if (jobs_.at(id).queue == q->name) r.numRUN++;
        r.numJobs = r.numPEND + r.numRUN;
        r.users = q->users.empty() ? "all users" : joinList({q->users.begin(), q->users.end()}, ' ');
        r.hosts = "all hosts";
        putQueue(payload, r);
    }
    return ok(std::move(payload));
}

Message Service::opSubmit(const Message &req, const Peer &peer) {
    // The op is followed by key/value pairs, so the size must be odd. For example, {"submit",
    // "command", "sleep 1", "cwd", "/tmp"} has 5 entries.
    if (req.size() % 2 != 1) return fail(LSBE_PROTOCOL, 0, "bad submission");
    Job j;
    bool haveCommand = false;
    for (std::size_t i = 1; i < req.size(); i += 2) {
        const std::string &k = req[i], &v = req[i + 1];
        if (v.find('\0') != std::string::npos) return fail(LSBE_BAD_ARG, 0, "NUL in the value of " + k);
        int32_t n = 0;
        // Parses v into n and requires n to be at least lo.
        auto number = [&](int32_t lo) { return parseInt32(v, n) && n >= lo; };
        if (k == "command") { j.command = v; haveCommand = true; }
        else if (k == "queue") j.queue = v;
        else if (k == "name") j.name = v;
        else if (k == "resreq") j.resReq = v;
        else if (k == "cwd") j.cwd = v;
        else if (k == "in") j.inFile = v;
        else if (k == "out") j.outFile = v;
        else if (k == "err") j.errFile = v;
        else if (k == "project") j.project = v;
        else if (k == "usergroup") j.userGroup = v;
        else if (k == "jobgroup") j.jobGroup = v;
        else if (k == "sla") j.sla = v;
        else if (k == "app") j.app = v;
        else if (k == "subadd") j.subAdditional = v;
        else if (k == "key") { if (!validKey(v)) return fail(LSBE_BAD_ARG, 0, "bad submission key"); j.key = v; }
        else if (k == "host") j.askedHosts.push_back(v);
        else if (k == "env") {
            // "A=1" passes, while "=1" and "A" fail. front() is reached only after find has shown
            // v is not empty.
            if (v.find('=') == std::string::npos || v.front() == '=') return fail(LSBE_BAD_ARG, 0, "bad environment entry");
            j.environment.push_back(v);
        } else if (k == "nproc") { if (!number(1)) return fail(LSBE_BAD_ARG, 0, "bad nproc"); j.numProcessors = n; }
        else if (k == "maxproc") { if (!number(1)) return fail(LSBE_BAD_ARG, 0, "bad maxproc"); j.maxProcessors = n; }
        else if (k == "priority") { if (!number(0)) return fail(LSBE_BAD_ARG, 0, "bad priority"); j.priority = n; }
        else if (k == "runlimit") { if (!number(0)) return fail(LSBE_BAD_ARG, 0, "bad runlimit"); j.runLimit = n; }
        else if (k == "exclusive") { if (v != "0" && v != "1") return fail(LSBE_BAD_ARG, 0, "bad exclusive"); j.exclusive = v == "1"; }
        else if (k == "rerunnable") { if (v != "0" && v != "1") return fail(LSBE_BAD_ARG, 0, "bad rerunnable"); j.rerunnable = v == "1"; }
        else if (k == "begin") { if (!parseInt64(v, j.beginTime) || j.beginTime < 0) return fail(LSBE_BAD_TIME, 0, "bad begin time " + v); }
        else return fail(LSBE_PROTOCOL, 0, "unknown submission field " + k);
    }
    if (!haveCommand || j.command.empty()) return fail(LSBE_BAD_ARG, 0, "the job has no command");
    if (j.cwd.empty() || j.cwd.front() != '/') return fail(LSBE_BAD_ARG, 0, "the working folder must be an absolute path");
    if (j.queue.empty()) j.queue = "normal";
    // maxProcessors is raised to at least numProcessors.
    if (j.maxProcessors < j.numProcessors) j.maxProcessors = j.numProcessors;
    // A submission made again (its answer was lost) is the job it made the first time.
    if (!j.key.empty()) {
        // Keys belong to the submitting uid, so two users with the same key get separate jobs. The
        // lookup comes before the injection and permission checks, so a repeat gets the same
        // answer.
        auto known = keys_.find({peer.uid, j.key});
        if (known != keys_.end()) {
            const Job &first = jobs_.at(known->second);
            return ok({std::to_string(first.id), first.queue});
        }
    }

    Message reply;
    if (injected("submit", false, reply)) {
        // The queue is appended so the injected failure has as many entries as a successful reply.
        reply.push_back(j.queue);
        return reply;
    }
    // Who runs it.
    if (self_ != 0 && peer.uid != self_)
        return fail(LSBE_PERMISSION, 0,
                    "this batch service runs as " + userName(self_) + " and runs only that user's jobs; " +
                        userName(peer.uid) + " needs a service of its own or one run by root");
    j.uid = peer.uid;
    j.user = userName(peer.uid);
    uid_t uid;
    gid_t gid;
    // The uid's name must map back to the same uid. A uid with no account gets a numeric name,
    // which must still resolve to that uid.
    if (!userByName(j.user, uid, gid) || uid != peer.uid)
        return fail(LSBE_BAD_USER, 0, "user " + std::to_string(peer.uid) + " has no account on this host");
    j.gid = gid;
    QueueConf *q = findQueue(j.queue);
    if (!q) return fail(LSBE_QUEUE_USE, 0, "no such queue: " + j.queue);
    // An empty user list opens the queue to everyone.
    if (!q->users.empty() && !q->users.count(j.user))
        return fail(LSBE_QUEUE_USE, 0, "user " + j.user + " may not use queue " + j.queue);
    if (!q->open) return fail(LSBE_QUEUE_CLOSED, 0, "queue " + j.queue + " is closed");
    ResReq::Error err;
    std::string why;
    j.req = ResReq::parse(j.resReq, knownResources(), err, why);
    if (!j.req) return fail(LSBE_BAD_RESREQ, 0, why);
    // Asked hosts must exist; the job must fit somewhere some day.
    std::vector<std::string> asked;
    bool others = false;
    for (const auto &a : j.askedHosts) {
        std::string name = a;
        // A trailing '!' only marks the preferred host, and "others" is not a host. Both are
        // resolved in tryStart.
        if (!name.empty() && name.back() == '!') name.pop_back();
        if (name == "others") {
            others = true;
            continue;
        }
        if (!findHost(name)) return fail(LSBE_BAD_HOST, 0, "no such host: " + name);
        asked.push_back(name);
    }
    // Each matching host counts min(slots, queue hostLimit, ptile) from configured slots, not
    // current use, so a job is refused only if it could never fit. For example, two 8-slot hosts
    // with hostLimit 4 give capacity 8 and widest 4.
    int64_t capacity = 0, widest = 0;
    refreshLoads();
    for (auto &h : hosts_) {
        bool inList = asked.empty() || others || std::find(asked.begin(), asked.end(), h.conf.name) != asked.end();
        if (!inList || !j.req->matches(viewOf(h))) continue;
        int64_t c = std::min<int64_t>(h.conf.slots, q->hostLimit);
        if (j.req->ptile() > 0) c = std::min<int64_t>(c, j.req->ptile());
        capacity += c;
        widest = std::max(widest, c);
    }
    // All on one host: that host alone must have the slots.
    if (j.req->spanHosts() == 1) capacity = widest;
    // With span[hosts=1], the 6-slot job of the example above fails against widest 4. Capacity 0
    // is refused even when nproc asks for fewer slots.
    if (capacity < j.numProcessors || capacity == 0)
        return fail(LSBE_NO_ENOUGH_HOST, 0, "no eligible host can run the job");

    // The job exists once it is stored: only then does the caller hear its number. A number is never
    // handed out twice, not even one whose job could not be stored.
    if (nextJobId_ > lastJobId(self_))
        return fail(LSBE_SYS_CALL, 0,
                    "no job ID is left: this service gives IDs up to " + std::to_string(lastJobId(self_)));
    j.id = nextJobId_++;
    j.status = JOB_STAT_PEND;
    j.reason = PEND_HOST_JOB_LIMIT;
    j.submitTime = now();
    j.fromHost = localHostName();
    // Once a save fails inside a batch, batchBroken_ stays set and later submissions of that batch
    // fail without being stored. Outside a batch it stays false. The ID is used up either way.
    if (batchBroken_ || !save(j)) {
        batchBroken_ = batching_;
        return fail(LSBE_SYS_CALL, 0, "cannot store the job: " + store_.lastError());
    }
    // Recorded so that endBatch can undo the job if the commit fails.
    if (batching_) batchJobs_.push_back(j.id);
    if (!j.key.empty()) keys_[{j.uid, j.key}] = j.id;
    addPending(j);
    dirty_ = true;
    // The queue and ID are copied before j is moved into jobs_.
    std::string queue = j.queue;
    int64_t id = j.id;
    jobs_.emplace(id, std::move(j));
    return ok({std::to_string(id), queue});
}

// req[1] holds the selection bits and req[2] the column mask (0 to 2^32-1). req[3..6] are the
// name, user, queue and host filters, empty meaning any, and any further entries are job IDs.
Message Service::opJobs(const Message &req) {
    if (req.size() < 7) return fail(LSBE_PROTOCOL, 0, "bad job request");
    Message reply;
    if (injected("jobinfo", false, reply)) return reply;
    int32_t sel;
    int64_t mask64;
    if (!parseInt32(req[1], sel) || sel < 0 || !parseInt64(req[2], mask64) || mask64 < 0 || mask64 > 0xffffffffLL)
        return fail(LSBE_PROTOCOL, 0, "bad job request");
    uint32_t mask = uint32_t(mask64);
    const std::string &name = req[3], &user = req[4], &queue = req[5], &host = req[6];
    // Filters apply first. Then ALL_JOB takes everything, 0 or CUR_JOB takes unfinished jobs, and
    // each other bit adds its states. For example, DONE_JOB|RUN_JOB gives running and ended jobs
    // but not pending ones.
    auto selected = [&](const Job &j) {
        if (!name.empty() && j.name != name) return false;
        if (!user.empty() && j.user != user) return false;
        if (!queue.empty() && j.queue != queue) return false;
        if (!host.empty() && std::find(j.exHosts.begin(), j.exHosts.end(), host) == j.exHosts.end()) return false;
        if (sel & ALL_JOB) return true;
        if ((sel == 0 || (sel & CUR_JOB)) && !finished(j.status)) return true;
        if ((sel & DONE_JOB) && finished(j.status)) return true;
        if ((sel & PEND_JOB) && (j.status == JOB_STAT_PEND || j.status == JOB_STAT_PSUSP)) return true;
        if ((sel & SUSP_JOB) && (j.status == JOB_STAT_SSUSP || j.status == JOB_STAT_USUSP)) return true;
        if ((sel & RUN_JOB) && j.status == JOB_STAT_RUN) return true;
        return false;
    };
    std::string fields;
    int32_t count = 0;
    auto add = [&](const Job &j) {
        appendJob(fields, recOf(j, mask), mask);
        ++count;
    };
    // Unknown IDs are skipped, but an ID that does not parse fails the whole request. About 96
    // bytes are reserved per record.
    if (req.size() > 7) {
        fields.reserve((req.size() - 7) * 96);
        for (std::size_t i = 7; i < req.size(); ++i) {
            int64_t id;
            if (!parseInt64(req[i], id)) return fail(LSBE_PROTOCOL, 0, "bad job ID");
            auto it = jobs_.find(id);
            if (it != jobs_.end() && selected(it->second)) add(it->second);
        }
    } else {
        for (const auto &[id, j] : jobs_)
            if (selected(j)) add(j);
    }
    // [count, the records' fields as one message body]
    return ok({std::to_string(count), bodyOf(fields, size_t(count) * jobFieldCount(mask))});
}

// The job's owner, root or the service's user may kill it. A pending job is ended at once; a
// running job gets its supervisor signalled.
Message Service::opKill(const Message &req, const Peer &peer) {
    int64_t id;
    if (req.size() != 2 || !parseInt64(req[1], id)) return fail(LSBE_PROTOCOL, 0, "bad kill request");
    Message reply;
    if (injected("kill", false, reply)) return reply;
    auto it = jobs_.find(id);
    if (it == jobs_.end()) return fail(LSBE_NO_JOB, 0, "no job " + std::to_string(id));
    Job &j = it->second;
    if (peer.uid != j.uid && peer.uid != 0 && peer.uid != self_)
        return fail(LSBE_PERMISSION, 0, "job " + std::to_string(id) + " belongs to " + j.user);
    if (finished(j.status)) return fail(LSBE_JOB_FINISH, 0, "job " + std::to_string(id) + " has already ended");
    if (j.status == JOB_STAT_PEND) {
        // Stored first: a killed job must not come back pending after a restart. It never ran, so no process
        // ended: it has no wait status (0), neither an exit code nor a signal of its own.
        Job ended = j;
        // finish works on a copy, so if the save fails the job stays pending and unchanged in
        // memory.
        if (!finish(ended, JOB_STAT_EXIT, 0, TERM_FORCE_OWNER))
            return fail(LSBE_SYS_CALL, 0, "cannot store the kill: " + store_.lastError());
        j = std::move(ended);
        dropPending(j);
        return ok();
    }
    // killJob leaves errno describing the signal failure, for the message.
    if (!killJob(j, TERM_FORCE_OWNER))
        return fail(LSBE_SYS_CALL, 0, std::string("cannot kill the job: ") + std::strerror(errno));
    return ok();
}

// A pid can be reused, so the process must also have the recorded start time. A zombie counts as
// gone.
bool Service::supervisorAlive(const Job &j) const {
    ProcInfo pi;
    return j.pid > 0 && readProcInfo(j.pid, pi) && pi.startTime == j.pidStart && !pi.zombie;
}

bool Service::killJob(Job &j, int32_t reason) {
    // The first reason sticks, so a later run-limit kill does not overwrite an owner's kill. A
    // failed save is only logged.
    if (!j.killReason) {
        j.killReason = reason;
        save(j);
    }
    // Only the process that started as the job's supervisor is signalled; gone, it has ended, and its end is
    // collected (reaped, or by tick for one from before a restart).
    if (j.pid <= 0) return true;
    // errno is set from the return value so that opKill can report it. ESRCH means the supervisor
    // has already gone, and its end is collected later.
    errno = signalProcess(j.pid, j.pidStart, SIGUSR1);
    return errno == 0 || errno == ESRCH;
}

// Root, the service's user, or a name listed as administrator in the configuration.
bool Service::administrator(uid_t uid) const {
    return uid == 0 || uid == self_ || conf_.administrators.count(userName(uid)) > 0;
}

// req holds options, user, requirement, min slots, max slots, begin, end, then optional host
// names. All slots of a reservation go on one host.
Message Service::opRsvAdd(const Message &req, const Peer &peer) {
    int32_t options, minSlots, maxSlots;
    int64_t begin, end;
    if (req.size() < 8 || !parseInt32(req[1], options) || !parseInt32(req[4], minSlots) ||
        !parseInt32(req[5], maxSlots) || !parseInt64(req[6], begin) || !parseInt64(req[7], end))
        return fail(LSBE_PROTOCOL, 0, "bad reservation request");
    Message reply;
    if (injected("reserve", false, reply)) return reply;
    if (!(options & RSV_OPTION_USER)) return fail(LSBE_BAD_ARG, 0, "only reservations for a user are supported");
    std::string user = req[2];
    uid_t uid;
    gid_t gid;
    // An empty user means the caller.
    if (user.empty()) user = userName(peer.uid);
    if (!userByName(user, uid, gid)) return fail(LSBE_BAD_USER, 0, "no such user: " + user);
    bool admin = administrator(peer.uid);
    if (peer.uid != uid && !admin)
        return fail(LSBE_PERMISSION, 0, "only " + user + " or an administrator may reserve for " + user);
    if (!admin && conf_.rsvUserSlots == 0)
        return fail(LSBE_PERMISSION, 0, "only administrators may make reservations: the configuration grants " + user +
                                            " no reserved slots");
    // A minimum below 1 is raised to 1.
    if (minSlots < 1) minSlots = 1;
    if (end <= begin) return fail(LSBE_BAD_TIME, 0, "the window ends before it begins");
    int64_t t = now();
    if (begin <= t) return fail(LSBE_BEGIN_TIME_INVALID, 0, "begin " + std::to_string(begin) + ", now " + std::to_string(t));
    // A reservation holds its slots for the configured longest window at most.
    if (end - begin > conf_.rsvMaxWindow) end = begin + conf_.rsvMaxWindow;
    // A user's grant bounds the slots its reservations hold at any one time, on all hosts together.
    if (!admin) {
        // Counts every reservation of the user whose window overlaps [begin, end), on any host.
        // For example, a grant of 4 with 3 already held refuses a request for 2.
        int64_t held = 0;
        for (const auto &r : reservations_)
            if (r.uid == uid && r.begin < end && begin < r.end) held += r.slots;
        if (held + minSlots > conf_.rsvUserSlots)
            return fail(LSBE_PERMISSION, 0, user + " may hold " + std::to_string(conf_.rsvUserSlots) +
                                                " reserved slot(s) at a time and holds " + std::to_string(held) +
                                                " in the window");
    }
    ResReq::Error err;
    std::string why;
    auto rr = ResReq::parse(req[3], knownResources(), err, why);
    if (!rr) return fail(LSBE_BAD_RESREQ, 0, why);
    std::vector<HostState *> cands;
    // Named hosts must all exist. RSV_OPTION_HOST without names fails, and otherwise every host is
    // a candidate.
    if (req.size() > 8) {
        for (std::size_t i = 8; i < req.size(); ++i) {
            HostState *h = findHost(req[i]);
            if (!h) return fail(LSBE_BAD_HOST, 0, "no such host: " + req[i]);
            cands.push_back(h);
        }
    } else if (options & RSV_OPTION_HOST) {
        return fail(LSBE_BAD_ARG, 0, "no host named");
    } else {
        for (auto &h : hosts_) cands.push_back(&h);
    }
    refreshLoads();
    bool userLimited = false;
    for (HostState *h : cands) {
        // A host with any control bit set is skipped, as is one the requirement does not match.
        if (h->ctlBits != 0 || !rr->matches(viewOf(*h))) continue;
        int64_t held = 0, mine = 0;
        for (const auto &r : reservations_) {
            // Only overlapping reservations count here, not running jobs. For example, 8 slots
            // with 6 held skips the host for a request of 3.
            if (r.host != h->conf.name || r.end <= begin || end <= r.begin) continue;
            held += r.slots;
            if (r.user == user) mine += r.slots;
        }
        if (h->conf.slots - held < minSlots) continue;
        // Reserved slots count against the user's slot limit on the host.
        if (mine + minSlots > h->conf.userLimit) {
            userLimited = true;
            continue;
        }
        Reservation r;
        // The first host that fits takes the reservation. The counter advances even if the save
        // below fails.
        r.id = user + "#" + std::to_string(nextRsvId_++);
        r.user = user;
        r.uid = uid;
        r.host = h->conf.name;
        r.slots = minSlots;
        r.begin = begin;
        r.end = end;
        if (!store_.saveReservation(r)) return fail(LSBE_SYS_CALL, 0, "cannot store the reservation");
        reservations_.push_back(r);
        dirty_ = true;
        return ok({r.id});
    }
    // Tells the two cases apart: the user's own limit was reached on some host, or no host had
    // room.
    if (userLimited)
        return fail(LSBE_FEWER_PROCS, 0, "the slots " + user + " may reserve on the asked hosts are reserved already");
    return fail(LSBE_FEWER_PROCS, 0, "no asked host has " + std::to_string(minSlots) + " free slot(s) in the window");
}

// Only the reservation's uid or an administrator may delete it. The entry leaves memory and the
// store, and scheduling is marked due.
Message Service::opRsvDel(const Message &req, const Peer &peer) {
    if (req.size() != 2) return fail(LSBE_PROTOCOL, 0, "bad reservation request");
    Message reply;
    if (injected("unreserve", false, reply)) return reply;
    auto it = std::find_if(reservations_.begin(), reservations_.end(), [&](const Reservation &r) { return r.id == req[1]; });
    if (it == reservations_.end()) return fail(LSBE_BAD_RSVID, 0, "no reservation " + req[1]);
    if (peer.uid != it->uid && !administrator(peer.uid))
        return fail(LSBE_PERMISSION, 0, "reservation " + req[1] + " belongs to " + it->user);
    store_.deleteReservation(it->id);
    reservations_.erase(it);
    dirty_ = true;
    return ok();
}

Message Service::opControl(const Message &req, const Peer &peer) {
    // Every control requires the caller to be the service's own uid.
    if (peer.uid != self_)
        return fail(LSBE_PERMISSION, 0, "controls are taken only from the service's own user " + userName(self_));
    const std::string op = req[0].substr(4);
    std::size_t argc = req.size() - 1;
    // arg(i) is req[i+1], skipping the op name.
    auto arg = [&](std::size_t i) -> const std::string & { return req[i + 1]; };
    // Accepts -1 and up; -1 means leave the current value.
    auto limit = [&](const std::string &s, int32_t &v) { return parseInt32(s, v) && v >= -1; };
    auto bad = [&] { return fail(LSBE_BAD_ARG, 0, "bad arguments for control " + op); };
    if (op == "hoststatus") {
        int32_t bits;
        if (argc != 2 || !parseInt32(arg(1), bits)) return bad();
        HostState *h = findHost(arg(0));
        if (!h) return fail(LSBE_BAD_HOST, 0, "no such host: " + arg(0));
        // FULL is computed in recOf, never stored, so it is stripped from the control bits.
        h->ctlBits = bits & ~HOST_STAT_FULL;
        dirty_ = true;
        return ok();
    }
    if (op == "hostlimits") {
        int32_t maxJobs, userLimit;
        if (argc != 3 || !limit(arg(1), maxJobs) || !limit(arg(2), userLimit)) return bad();
        HostState *h = findHost(arg(0));
        if (!h) return fail(LSBE_BAD_HOST, 0, "no such host: " + arg(0));
        // Each limit changes only when it is not -1.
        if (maxJobs >= 0) h->conf.slots = maxJobs;
        if (userLimit >= 0) h->conf.userLimit = userLimit;
        dirty_ = true;
        return ok();
    }
    // A new host gets ncpus equal to its slots, or 1 for 0 slots. An existing host keeps its
    // ncpus, and its resource set is replaced whole, so "a,b" gives exactly {a, b}.
    if (op == "addhost") {
        int32_t slots;
        if (argc != 3 || !validName(arg(0)) || !parseInt32(arg(1), slots) || slots < 0) return bad();
        std::set<std::string> res;
        for (const auto &r : splitList(arg(2), ',')) {
            if (!validName(r)) return bad();
            res.insert(r);
        }
        HostState *h = findHost(arg(0));
        if (!h) {
            HostConf c;
            c.name = arg(0);
            c.ncpus = slots > 0 ? slots : 1;
            hosts_.push_back(HostState{c, 0});
            h = &hosts_.back();
        }
        h->conf.slots = slots;
        h->conf.resources = res;
        dirty_ = true;
        return ok();
    }
    if (op == "queue") {
        int32_t hl, ul, mx, sh;
        if (argc != 5 || !validName(arg(0)) || !limit(arg(1), hl) || !limit(arg(2), ul) || !limit(arg(3), mx) ||
            !limit(arg(4), sh))
            return bad();
        QueueConf *q = findQueue(arg(0));
        // A missing queue is created with default settings before the limits apply.
        if (!q) {
            QueueConf c;
            c.name = arg(0);
            queues_.push_back(c);
            q = &queues_.back();
        }
        if (hl >= 0) q->hostLimit = hl;
        if (ul >= 0) q->userLimit = ul;
        if (mx >= 0) q->slots = mx;
        if (sh >= 0) q->share = sh;
        dirty_ = true;
        return ok();
    }
    if (op == "queueopen") {
        if (argc != 2 || (arg(1) != "0" && arg(1) != "1")) return bad();
        QueueConf *q = findQueue(arg(0));
        if (!q) return fail(LSBE_BAD_QUEUE, 0, "no such queue: " + arg(0));
        // A closed queue refuses submissions; jobs already pending stay pending.
        q->open = arg(1) == "1";
        return ok();
    }
    if (op == "queuerm") {
        if (argc != 1) return bad();
        auto it = std::find_if(queues_.begin(), queues_.end(), [&](const QueueConf &q) { return q.name == arg(0); });
        if (it == queues_.end()) return fail(LSBE_BAD_QUEUE, 0, "no such queue: " + arg(0));
        // Pending jobs of a removed queue find no queue in tryStart and wait with
        // PEND_QUE_JOB_LIMIT.
        queues_.erase(it);
        return ok();
    }
    if (op == "fail") {
        static const std::set<std::string> ops{"submit",    "reserve", "unreserve", "hostinfo",   "queueinfo",
                                               "jobinfo",   "kill",    "loadinfo",  "gethostinfo"};
        int32_t count, error;
        if (argc != 3 || !ops.count(arg(0)) || !parseInt32(arg(1), count) || count < 0 || !parseInt32(arg(2), error) ||
            error < 0)
            return bad();
        // A count of 0 clears the injection. The error code lands in the slot injected picks for
        // the op.
        if (count == 0) failures_.erase(arg(0));
        else failures_[arg(0)] = Failure{count, error};
        return ok();
    }
    if (op == "pend") {
        int64_t id;
        if (argc < 1 || !parseInt64(arg(0), id)) return bad();
        auto it = jobs_.find(id);
        if (it == jobs_.end()) return fail(LSBE_NO_JOB, 0, "no job " + arg(0));
        std::vector<int32_t> rs;
        for (std::size_t i = 1; i < argc; ++i) {
            int32_t r;
            if (!parseInt32(arg(i), r) || r < 0) return bad();
            rs.push_back(r);
        }
        // These reasons replace what recOf reports for a pending job. No reasons clears them.
        it->second.ctlReasons = rs;
        save(it->second);
        return ok();
    }
    if (op == "dump") return argc == 0 ? ok({dump()}) : bad();
    if (op == "shutdown") {
        if (argc != 0) return bad();
        // Only sets the flag and replies.
        shutdown_ = true;
        return ok();
    }
    return fail(LSBE_BAD_ARG, 0, "unknown control " + op);
}

// A plain-text picture of hosts, queues, jobs, reservations and injections for controls.
std::string Service::dump() const {
    std::ostringstream o;
    Usage u = usage(now());
    o << "hosts:\n";
    for (const auto &h : hosts_) {
        o << "  " << h.conf.name << " slots=" << h.conf.slots << " used=" << Usage::get(u.host, h.conf.name)
          << " userlimit=" << h.conf.userLimit << " status=0x" << std::hex << h.ctlBits << std::dec
          << " ncpus=" << h.conf.ncpus << " resources=" << joinList({h.conf.resources.begin(), h.conf.resources.end()}, ',')
          << "\n";
    }
    o << "queues:\n";
    for (const auto &q : queues_) {
        o << "  " << q.name << (q.open ? " open" : " closed") << " hostlimit=" << q.hostLimit
          << " userlimit=" << q.userLimit << " slots=" << q.slots << " share=" << q.share
          << " used=" << Usage::get(u.queue, q.name) << "\n";
    }
    o << "jobs:\n";
    for (const auto &[id, j] : jobs_) {
        const char *st = j.status == JOB_STAT_PEND ? "PEND" : j.status == JOB_STAT_RUN ? "RUN"
                         : j.status == JOB_STAT_DONE ? "DONE" : j.status == JOB_STAT_EXIT ? "EXIT" : "?";
        o << "  " << id << " " << st << " user=" << j.user << " queue=" << j.queue << " slots=" << j.numProcessors
          << " hosts=" << joinList(j.exHosts, ' ') << " exit=" << ((j.exitStatus >> 8) & 0xff)
          << " pid=" << j.pid << (j.orphan ? " (from before a restart)" : "") << " cmd=" << j.command << "\n";
    }
    o << "reservations:\n";
    for (const auto &r : reservations_)
        o << "  " << r.id << " host=" << r.host << " slots=" << r.slots << " window=" << r.begin << "-" << r.end << "\n";
    o << "injected failures:\n";
    for (const auto &[op, f] : failures_) o << "  " << op << " next " << f.count << " with " << f.error << "\n";
    return o.str();
}

// Memory is changed even if the save fails, and the save result is returned. dirty_ is set because
// freed slots may let pending jobs start.
bool Service::finish(Job &j, int32_t status, int32_t exitStatus, int32_t exitInfo) {
    j.status = status;
    j.exitStatus = exitStatus;
    j.exitInfo = exitInfo;
    j.endTime = now();
    j.pid = 0;
    j.jobPid = 0;
    j.environment.clear();
    j.orphan = false;
    dirty_ = true;
    return save(j);
}

// DONE needs a normal exit with code 0 and no kill by the service. For example, a job the owner
// killed that still exits 0 is EXIT with TERM_FORCE_OWNER.
void Service::collect(Job &j) {
    int32_t status = 0;
    if (readExitStatus(exitsFd_, j.id, status)) {
        bool done = WIFEXITED(status) && WEXITSTATUS(status) == 0 && !j.killReason;
        // The status file goes once the end is stored; until then a restart reads it again.
        if (finish(j, done ? JOB_STAT_DONE : JOB_STAT_EXIT, status, j.killReason ? j.killReason : TERM_UNKNOWN))
            ::unlinkat(exitsFd_, std::to_string(j.id).c_str(), 0);
        return;
    }
    // No status: the supervisor itself was killed (or never started the job).
    logLine("job " + std::to_string(j.id) + ": its supervisor ended without its status: exit status unknown");
    // Read as a wait status, 0xff00 is a normal exit with code 255.
    finish(j, JOB_STAT_EXIT, 0xff00, TERM_ZOMBIE);
}

// pids that are not in running_ are ignored. The entry is erased before collect, so Usage no
// longer counts the job.
void Service::onChildExit(pid_t pid) {
    auto it = running_.find(pid);
    if (it == running_.end()) return;
    Job &j = jobs_.at(it->second);
    running_.erase(it);
    collect(j);
}

// Orphans are checked first, so those that ended are collected before run limits apply.
void Service::tick() {
    int64_t t = now();
    for (auto it = orphans_.begin(); it != orphans_.end();) {
        Job &j = jobs_.at(*it);
        if (supervisorAlive(j)) {
            ++it;
            continue;
        }
        it = orphans_.erase(it);
        collect(j);
    }
    auto limit = [&](int64_t id) {
        Job &j = jobs_.at(id);
        // runLimit is in seconds from startTime. The killReason check sends the run-limit kill
        // only once.
        if (j.runLimit > 0 && !j.killReason && t - j.startTime >= j.runLimit) killJob(j, TERM_RUNLIMIT);
    };
    for (const auto &[pid, id] : running_) limit(id);
    for (int64_t id : orphans_) limit(id);
    // A pending retry becomes dirty_ for the next scheduleIfNeeded.
    if (retryStart_) {
        retryStart_ = false;
        dirty_ = true;
    }
    std::size_t before = reservations_.size();
    for (auto it = reservations_.begin(); it != reservations_.end();) {
        // A window with end ≤ t has closed and its reservation is deleted.
        if (it->end <= t) {
            store_.deleteReservation(it->id);
            it = reservations_.erase(it);
        } else {
            ++it;
        }
    }
    if (reservations_.size() != before) dirty_ = true;
    // Reservation windows open and close with time.
    if (!reservations_.empty()) dirty_ = true;
    // A begin time has come: the jobs that waited for it may start.
    if (nextBegin_ && nextBegin_ <= t) {
        // nextBegin_ is rebuilt from pending jobs. noteBegin keeps only future times, so it
        // becomes the next begin time ahead, or 0.
        nextBegin_ = 0;
        for (int64_t id : pending_) noteBegin(jobs_.at(id), t);
        dirty_ = true;
    }
}

// dirty_ is cleared either way. One Usage is built and tryStart updates it, so each job started in
// this pass is seen by the jobs after it. Jobs are tried in pending_'s iteration order.
void Service::scheduleIfNeeded() {
    if (!dirty_ || pending_.empty()) {
        dirty_ = false;
        return;
    }
    dirty_ = false;
    int64_t t = now();
    Usage u = usage(t);
    refreshLoads();
    // Nothing to do while no open host has a free slot at all.
    auto anyFree = [&] {
        for (const auto &h : hosts_)
            if (h.ctlBits == 0 && h.conf.slots - Usage::get(u.host, h.conf.name) > 0) return true;
        return false;
    };
    for (auto it = pending_.begin(); it != pending_.end() && anyFree();) {
        Job &j = jobs_.at(*it);
        if (tryStart(j, u, t)) {
            // The erase goes through the iterator, so the queue count is lowered here rather than
            // through dropPending.
            --pendingPerQueue_[j.queue];
            it = pending_.erase(it);
        } else {
            ++it;
        }
    }
}

// Every refusal sets j.reason, except a begin time still ahead and a failed launch. On success the
// slots are recorded in u.
bool Service::tryStart(Job &j, Usage &u, int64_t t) {
    if (j.beginTime > t) return false;  // its reason is its begin time (recOf)
    QueueConf *q = findQueue(j.queue);
    if (!q) {
        j.reason = PEND_QUE_JOB_LIMIT;
        return false;
    }
    int32_t n = j.numProcessors;
    // The queue's free slots are the smaller of its total room and the user's room in it.
    int64_t queueFree = std::min<int64_t>(int64_t(q->slots) - Usage::get(u.queue, q->name),
                                          int64_t(q->userLimit) - Usage::get(u.queueUser, std::make_pair(q->name, j.user)));
    if (q->share > 0 && q->share != kUnlimited) {
        int64_t total = 0;
        for (const auto &h : hosts_) total += h.conf.slots;
        // The share is a percent of all host slots, at least 1. For example, 20 slots at 25% gives
        // 5, and with 3 used a 3-slot job waits.
        int64_t cap = std::max<int64_t>(1, total * q->share / 100);
        if (cap - Usage::get(u.queue, q->name) < n) {
            j.reason = PEND_QUE_JOB_LIMIT;
            return false;
        }
    }
    if (queueFree < n) {
        // If the queue's total room is what falls short, the reason is the queue limit; otherwise
        // it is the user's limit in the queue.
        j.reason = int64_t(q->slots) - Usage::get(u.queue, q->name) < n ? PEND_QUE_JOB_LIMIT : PEND_QUE_USR_JLIMIT;
        return false;
    }
    // Candidate hosts in order: the asked ones ("name!" first, "others" for the rest), else all.
    std::vector<HostState *> cands;
    // The "name!" host, which goes first; if it cannot serve the job, the search stops.
    HostState *first = nullptr;
    if (!j.askedHosts.empty()) {
        std::vector<std::string> named;
        for (const auto &a : j.askedHosts) {
            std::string name = a;
            bool mark = !name.empty() && name.back() == '!';
            if (mark) name.pop_back();
            if (name != "others") named.push_back(name);
            if (mark && name != "others") first = findHost(name);
        }
        // For example, asked {"b", "a!", "others"} with hosts a, b, c, d gives the order a, b, c,
        // d.
        if (first) cands.push_back(first);
        for (const auto &a : j.askedHosts) {
            std::string name = a;
            if (!name.empty() && name.back() == '!') name.pop_back();
            if (name == "others") {
                for (auto &h : hosts_)
                    if (std::find(named.begin(), named.end(), h.conf.name) == named.end()) cands.push_back(&h);
            } else if (HostState *h = findHost(name); h && h != first &&
                                                    std::find(cands.begin(), cands.end(), h) == cands.end()) {
                cands.push_back(h);
            }
        }
    } else {
        for (auto &h : hosts_) cands.push_back(&h);
    }
    std::vector<std::pair<HostState *, int32_t>> take;
    int32_t got = 0;
    int32_t why = PEND_HOST_JOB_LIMIT;
    bool anyOpen = false;
    // Slots are taken greedily, host by host, until n are found.
    for (HostState *h : cands) {
        if (got >= n) break;
        const std::string &name = h->conf.name;
        if (h->ctlBits != 0 || !j.req->matches(viewOf(*h))) {
            if (h == first) break;
            continue;
        }
        anyOpen = true;
        int32_t used = Usage::get(u.host, name);
        int32_t reservedOthers = activeReserved(name, j.user, t);
        int64_t free = int64_t(h->conf.slots) - used - reservedOthers;
        // The host had free slots before other users' active reservations were counted and has
        // none after.
        if (reservedOthers > 0 && h->conf.slots - used > 0 && free <= 0) why = PEND_HOST_ADRSV_ACTIVE;
        int64_t userFree = int64_t(h->conf.userLimit) - Usage::get(u.hostUser, std::make_pair(name, j.user));
        if (userFree < free) {
            free = userFree;
            if (free <= 0) why = PEND_HOST_USR_JLIMIT;
        }
        int64_t qHostFree = int64_t(q->hostLimit) - Usage::get(u.queueHost, std::make_pair(q->name, name));
        if (qHostFree < free) {
            free = qHostFree;
            if (free <= 0) why = PEND_QUE_HOST_JLIMIT;
        }
        if (u.exclusive.count(name)) free = 0;
        // An exclusive job needs a host with nothing running and no active reservation.
        if (j.exclusive && (used > 0 || activeReserved(name, std::string(), t) > 0)) free = 0;
        if (j.req->ptile() > 0) free = std::min<int64_t>(free, j.req->ptile());
        // With span[hosts=1], a host that cannot take all n slots gives none.
        if (j.req->spanHosts() == 1 && free < n) free = 0;
        // For example, with n=6, a host with 4 free gives 4 and the next host with 2 free gives
        // the other 2.
        int32_t k = capMin(free, n - got);
        if (k > 0) {
            take.emplace_back(h, k);
            got += k;
        } else if (h == first) {
            break;
        }
    }
    if (got < n) {
        // If no candidate was open and matching, the reason is DISABLED when no hosts were asked,
        // and USR_SPEC when some were.
        j.reason = anyOpen ? why : (j.askedHosts.empty() ? PEND_HOST_DISABLED : PEND_HOST_USR_SPEC);
        return false;
    }
    j.exHosts.clear();
    // One entry per slot, the form Usage::add counts.
    for (const auto &[h, k] : take)
        for (int32_t i = 0; i < k; ++i) j.exHosts.push_back(h->conf.name);
    if (!launch(j)) {
        // A failed launch leaves the job pending, with exHosts cleared so no slots are counted for
        // it.
        j.exHosts.clear();
        return false;
    }
    j.reason = 0;
    // Updates the shared usage so later jobs in the same pass see these slots taken.
    u.add(j);
    return true;
}

}  // namespace lsflocal
