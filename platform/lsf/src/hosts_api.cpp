// Host, load and queue information, and the library's start and clean-up.
#include <cstring>
#include <string>
#include <vector>

#include "api_state.h"

namespace lsflocal {

// One mutex for every API call, created on first use. It is not recursive, so a function holding
// it must not call another function that takes it.
std::mutex &apiLock() {
    static std::mutex m;
    return m;
}

// A null list gives an empty vector, and so does a count of 0 or less. Null entries are skipped,
// so {"a", NULL, "b"} with count 3 gives {"a", "b"}. The caller must make sure count does not
// exceed the array.
std::vector<std::string> namesOf(char **names, int count) {
    std::vector<std::string> out;
    if (!names) return out;
    for (int i = 0; i < count; ++i)
        if (names[i]) out.emplace_back(names[i]);
    return out;
}

namespace {

// The names of the built-in load indexes, in the order of each host's li array, ending in a null.
// Every caller of ls_loadinfo receives this same table through indxnamelist.
const char *kIndexNames[NBUILTINDEX + 1] = {"r15s", "r1m", "r15m", "ut", "pg", "io", "ls", "it", "tmp", "swp", "mem",
                                             nullptr};

// Each thread has its own records: another thread's call does not move them.
struct HostInfoStore {
    // The record's string pointers are returned by text.add, so they point into this storage.
    TextStore text;
    std::vector<hostInfo> recs;
};
// Thread-local: the records one thread receives stay in place until that same thread calls the
// same function again.
thread_local HostInfoStore gHostInfo;

struct LoadStore {
    TextStore text;
    std::vector<hostLoad> recs;
    // Deques, because push_back on a deque never moves existing elements. The r.status and r.li
    // pointers taken for earlier hosts therefore stay valid while later hosts are added.
    std::deque<std::vector<int>> status;
    std::deque<std::vector<float>> li;
};
thread_local LoadStore gLoad;

struct BatchHostStore {
    TextStore text;
    std::vector<hostInfoEnt> recs;
    std::deque<std::vector<float>> loads;
};
thread_local BatchHostStore gBatchHost;

struct QueueStore {
    TextStore text;
    std::vector<queueInfoEnt> recs;
};
thread_local QueueStore gQueue;

// Both names are filled together by each of the two calls that read them.
thread_local std::string gCluster, gMaster;

// Truncates to MAXHOSTNAMELEN - 1 bytes and always writes the terminating NUL. A name of exactly
// MAXHOSTNAMELEN characters loses its last character.
void copyName(char (&dst)[MAXHOSTNAMELEN], const std::string &src) {
    std::size_t n = std::min(src.size(), std::size_t(MAXHOSTNAMELEN - 1));
    std::memcpy(dst, src.data(), n);
    dst[n] = '\0';
}

// Always returns NBUILTINDEX values. Missing loads are 0 and extra loads are dropped, so a host
// reporting 3 loads gives those 3 followed by zeros.
std::vector<float> loadsOf(const HostRec &h) {
    std::vector<float> li(NBUILTINDEX, 0.0f);
    for (std::size_t i = 0; i < li.size() && i < h.loads.size(); ++i) li[i] = float(h.loads[i]);
    return li;
}

// Base-library form of a failure: the batch service's LIM number, or "not answering".
bool setLimStatus(const Status &st) {
    if (st.ok()) {
        clearErrors();
        return true;
    }
    // A status that carries a LIM number is copied as it stands, including any batch number it
    // also has.
    if (st.lserr) {
        setStatus(st);
    } else {
        clearErrors();
        // A purely batch failure is mapped onto the LIM side: LSBE_PROTOCOL becomes LSE_PROTOC_LIM
        // and any other number becomes LSE_LIM_DOWN. The detail is kept, and lsberrno stays 0.
        setLimError(st.lsberr == LSBE_PROTOCOL ? LSE_PROTOC_LIM : LSE_LIM_DOWN, st.detail);
    }
    return false;
}

}  // namespace

}  // namespace lsflocal

using namespace lsflocal;

extern "C" {

int lsb_init(char *appName) {
    std::lock_guard<std::mutex> g(apiLock());
    (void)appName;
    // Only checks that the back end answers; appName is not used.
    Status st = backend().ping(true);
    if (!setStatus(st)) return -1;
    return 0;
}

struct hostInfo *ls_gethostinfo(char *resReq, int *numhosts, char **hostList, int listsize, int options) {
    std::lock_guard<std::mutex> g(apiLock());
    (void)options;
    // The errors are cleared first, so only lserrno reports the bad arguments.
    if (!numhosts || listsize < 0) {
        clearErrors();
        setLimError(LSE_BAD_ARGS);
        return nullptr;
    }
    *numhosts = 0;
    std::vector<HostRec> hosts;
    Status st = backend().hosts(HostQuery::HostInfo, resReq ? resReq : "", namesOf(hostList, listsize), hosts);
    if (!setLimStatus(st)) return nullptr;
    // This thread's previous ls_gethostinfo answer is replaced here, so its pointers must no
    // longer be used.
    gHostInfo.text.clear();
    gHostInfo.recs.assign(hosts.size(), hostInfo{});
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        const HostRec &h = hosts[i];
        hostInfo &r = gHostInfo.recs[i];
        copyName(r.hostName, h.name);
        r.hostType = gHostInfo.text.add(h.type);
        r.hostModel = gHostInfo.text.add(h.model);
        // The CPU factor is fixed at 1.0 for every host.
        r.cpuFactor = 1.0f;
        r.maxCpus = h.ncpus;
        r.maxMem = h.maxMem;
        r.maxSwap = h.maxSwap;
        r.maxTmp = h.maxTmp;
        r.nRes = int(h.resources.size());
        r.resources = gHostInfo.text.addList(h.resources);
    }
    *numhosts = int(hosts.size());
    // An empty answer returns null with *numhosts 0 and lserrno 0 (setLimStatus cleared it). That
    // is how a caller tells "no hosts" apart from a failure.
    return gHostInfo.recs.empty() ? nullptr : gHostInfo.recs.data();
}

struct hostLoad *ls_loadinfo(char *resreq, int *numhosts, int options, char *fromhost, char **hostlist,
                                     int listsize, char ***indxnamelist) {
    std::lock_guard<std::mutex> g(apiLock());
    (void)fromhost;
    // On input, *numhosts is the number of hosts wanted, where 0 means all of them.
    if (!numhosts || listsize < 0 || *numhosts < 0) {
        clearErrors();
        setLimError(LSE_BAD_ARGS);
        return nullptr;
    }
    int wanted = *numhosts;
    *numhosts = 0;
    std::vector<HostRec> hosts;
    Status st = backend().hosts(HostQuery::Load, resreq ? resreq : "", namesOf(hostlist, listsize), hosts);
    if (!setLimStatus(st)) return nullptr;
    std::vector<const HostRec *> chosen;
    for (const auto &h : hosts)
        if (!(options & OK_ONLY) || (h.limStatus & LIM_UNAVAIL) == 0) chosen.push_back(&h);
    if (chosen.empty()) {
        setLimError(LSE_NO_HOST);
        return nullptr;
    }
    // For example, wanting 2 of 5 chosen hosts keeps the first 2. With EXACT, wanting 4 when only
    // 3 qualify fails below with LSE_NO_HOST.
    if (wanted > 0 && int(chosen.size()) > wanted) chosen.resize(std::size_t(wanted));
    if ((options & EXACT) && wanted > 0 && int(chosen.size()) < wanted) {
        setLimError(LSE_NO_HOST);
        return nullptr;
    }
    // A fresh store replaces the previous answer's records, status arrays and load arrays.
    gLoad = LoadStore();
    gLoad.recs.assign(chosen.size(), hostLoad{});
    for (std::size_t i = 0; i < chosen.size(); ++i) {
        hostLoad &r = gLoad.recs[i];
        copyName(r.hostName, chosen[i]->name);
        // Each host's status is a one-element array holding its limStatus.
        gLoad.status.push_back({chosen[i]->limStatus});
        r.status = gLoad.status.back().data();
        gLoad.li.push_back(loadsOf(*chosen[i]));
        r.li = gLoad.li.back().data();
    }
    // The shared name table, whose order matches each r.li.
    if (indxnamelist) *indxnamelist = const_cast<char **>(kIndexNames);
    *numhosts = int(chosen.size());
    return gLoad.recs.data();
}

struct hostInfoEnt *lsb_hostinfo_ex(char **hosts, int *numHosts, char *resReq, int options) {
    std::lock_guard<std::mutex> g(apiLock());
    (void)options;
    // A null numHosts means a count of 0, so no host names are passed to the back end.
    int count = numHosts ? *numHosts : 0;
    if (count < 0) {
        clearErrors();
        setBatchError(LSBE_BAD_ARG);
        return nullptr;
    }
    if (numHosts) *numHosts = 0;
    std::vector<HostRec> recs;
    Status st = backend().hosts(HostQuery::Batch, resReq ? resReq : "", namesOf(hosts, count), recs);
    // This is a batch call, so failures use setStatus and land in lsberrno rather than being
    // mapped to LIM numbers.
    if (!setStatus(st)) return nullptr;
    gBatchHost = BatchHostStore();
    gBatchHost.recs.assign(recs.size(), hostInfoEnt{});
    for (std::size_t i = 0; i < recs.size(); ++i) {
        const HostRec &h = recs[i];
        hostInfoEnt &r = gBatchHost.recs[i];
        r.host = gBatchHost.text.add(h.name);
        r.hStatus = h.status;
        r.userJobLimit = h.userJobLimit;
        r.maxJobs = h.maxJobs;
        r.numJobs = h.numJobs;
        r.numRUN = h.numRUN;
        r.numRESERVE = h.numRESERVE;
        r.cpuFactor = 1.0f;
        gBatchHost.loads.push_back(loadsOf(h));
        r.nIdx = NBUILTINDEX;
        r.load = gBatchHost.loads.back().data();
    }
    if (numHosts) *numHosts = int(recs.size());
    // Unlike ls_gethostinfo, an empty answer is an error here (LSBE_NO_ENOUGH_HOST), with
    // *numHosts already set to 0.
    if (recs.empty()) {
        setBatchError(LSBE_NO_ENOUGH_HOST);
        return nullptr;
    }
    return gBatchHost.recs.data();
}

struct hostInfoEnt *lsb_hostinfo(char **hosts, int *numHosts) {
    // The same query with no resource requirement and options 0.
    return lsb_hostinfo_ex(hosts, numHosts, nullptr, 0);
}

struct queueInfoEnt *lsb_queueinfo(char **queues, int *numQueues, char *hostName, char *userName, int options) {
    std::lock_guard<std::mutex> g(apiLock());
    (void)hostName;
    (void)userName;
    (void)options;
    // A null numQueues means no queue names are given to the back end.
    int count = numQueues ? *numQueues : 0;
    if (count < 0) {
        clearErrors();
        setBatchError(LSBE_BAD_ARG);
        return nullptr;
    }
    if (numQueues) *numQueues = 0;
    std::vector<QueueRec> recs;
    Status st = backend().queues(namesOf(queues, count), recs);
    if (!setStatus(st)) return nullptr;
    gQueue = QueueStore();
    gQueue.recs.assign(recs.size(), queueInfoEnt{});
    for (std::size_t i = 0; i < recs.size(); ++i) {
        const QueueRec &q = recs[i];
        queueInfoEnt &r = gQueue.recs[i];
        r.queue = gQueue.text.add(q.name);
        r.description = gQueue.text.add(q.description);
        r.priority = q.priority;
        r.qStatus = q.qStatus;
        r.userJobLimit = q.userJobLimit;
        r.hostJobLimit = q.hostJobLimit;
        r.maxJobs = q.maxJobs;
        r.slotShare = q.slotShare;
        r.numJobs = q.numJobs;
        r.numPEND = q.numPEND;
        r.numRUN = q.numRUN;
        // The user and host lists are each copied as one string.
        r.userList = gQueue.text.add(q.users);
        r.hostList = gQueue.text.add(q.hosts);
    }
    if (numQueues) *numQueues = int(recs.size());
    // When no queue matches, the call fails with LSBE_BAD_QUEUE and *numQueues stays 0.
    if (recs.empty()) {
        setBatchError(LSBE_BAD_QUEUE);
        return nullptr;
    }
    return gQueue.recs.data();
}

char *ls_getclustername(void) {
    std::lock_guard<std::mutex> g(apiLock());
    // Both names are fetched on every call, so ls_getmastername also rewrites gCluster. A name
    // pointer stays valid only until this thread next calls either function.
    Status st = backend().clusterInfo(gCluster, gMaster);
    if (!setLimStatus(st)) return nullptr;
    return gCluster.data();
}

char *ls_getmastername(void) {
    std::lock_guard<std::mutex> g(apiLock());
    Status st = backend().clusterInfo(gCluster, gMaster);
    if (!setLimStatus(st)) return nullptr;
    return gMaster.data();
}
}
