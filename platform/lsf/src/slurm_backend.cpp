// The Slurm back end: each call is a libslurm request to slurmctld, made as
// the calling user (munge proves who asks; Slurm decides what that user may
// do). A job query that names jobs reads the calling user's jobs (one
// slurm_load_job_user however many jobs it names, one slurm_load_job for a
// single job), and the named jobs of other users by their user (one
// slurm_load_job_user each), or by ID for a user of whom it names one;
// only a query of another user's or of every user's jobs reads the whole
// cluster (slurm_load_jobs). A named job that Slurm has let go of since the
// back end saw it is answered with the last record seen of it, ended. A
// submission is one slurm_submit_batch_job, with the node table read first
// only when the job names hosts or a resource requirement.
#include <slurm/slurm.h>
#include <slurm/slurm_errno.h>

#include <dlfcn.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>

#include "../daemon/resreq.h"
#include "backend.h"
#include "lsbatch.h"
#include "lsflocal.h"
#include "lsfslurm.h"
#include "slurm_conf.h"
#include "slurm_map.h"

// libslurm exports the text of a job's state reason (what squeue shows as REASON) without declaring it in
// slurm.h.
extern "C" char *slurm_job_reason_string(enum job_state_reason inx);

namespace lsflocal {

namespace {

using slurm::Call;

template <class T, void (*Free)(T *)>
struct Freer {
    void operator()(T *p) const {
        if (p) Free(p);
    }
};
using JobsMsg = std::unique_ptr<job_info_msg_t, Freer<job_info_msg_t, slurm_free_job_info_msg>>;
using NodesMsg = std::unique_ptr<node_info_msg_t, Freer<node_info_msg_t, slurm_free_node_info_msg>>;
using PartsMsg = std::unique_ptr<partition_info_msg_t, Freer<partition_info_msg_t, slurm_free_partition_info_msg>>;
using ConfMsg = std::unique_ptr<slurm_conf_t, Freer<slurm_conf_t, slurm_free_ctl_conf>>;

constexpr const char *kNoFile = "/dev/null";

std::string str(const char *p) { return p ? std::string(p) : std::string(); }

Status failed(Call call) { return slurm::statusOf(slurm_get_errno(), call); }

// The names of a Slurm host list ("node[1-3],other").
std::vector<std::string> expandHosts(const char *list) {
    std::vector<std::string> out;
    if (!list || !*list) return out;
    hostlist_t hl = slurm_hostlist_create(list);
    if (!hl) return out;
    while (char *h = slurm_hostlist_shift(hl)) {
        out.emplace_back(h);
        free(h);
    }
    slurm_hostlist_destroy(hl);
    return out;
}

// The nodes of the cluster (future nodes are not part of it yet).
std::vector<const node_info_t *> nodesOf(const node_info_msg_t &msg) {
    std::vector<const node_info_t *> out;
    for (uint32_t i = 0; i < msg.record_count; ++i) {
        const node_info_t &n = msg.node_array[i];
        if (n.name && (n.node_state & NODE_STATE_BASE) != NODE_STATE_FUTURE) out.push_back(&n);
    }
    return out;
}

HostRec hostOf(const node_info_t &n) {
    HostRec r;
    uint16_t alloc = 0;
    if (slurm_get_select_nodeinfo(n.select_nodeinfo, SELECT_NODEDATA_SUBCNT, NODE_STATE_ALLOCATED, &alloc) != 0)
        alloc = 0;
    r.name = n.name;
    r.status = slurm::hostStatusOf(n.node_state, alloc, n.cpus);
    r.userJobLimit = INFINIT_INT;
    r.maxJobs = n.cpus;
    r.numJobs = r.numRUN = alloc;
    r.ncpus = n.cpus;
    r.type = str(n.arch);
    r.maxMem = n.real_memory > uint64_t(INT32_MAX) ? INT32_MAX : int32_t(n.real_memory);
    r.maxTmp = n.tmp_disk > uint32_t(INT32_MAX) ? INT32_MAX : int32_t(n.tmp_disk);
    r.resources = splitList(str(n.features_act ? n.features_act : n.features), ',');
    r.limStatus = slurm::nodeUnavailable(n.node_state) ? LIM_UNAVAIL : 0;
    r.loads.assign(NBUILTINDEX, 0.0);
    if (n.cpu_load != NO_VAL) r.loads[R15S] = r.loads[R1M] = r.loads[R15M] = n.cpu_load / 100.0;
    if (n.cpus > 0) r.loads[UT] = double(alloc) / n.cpus;
    if (n.free_mem != NO_VAL64) r.loads[MEM] = double(n.free_mem);
    r.loads[TMP] = r.maxTmp;
    return r;
}

// What a resource requirement sees of a node.
HostView viewOf(const HostRec &h) {
    HostView v;
    v.name = h.name;
    v.type = h.type;
    v.model = h.model;
    v.resources.insert(h.resources.begin(), h.resources.end());
    v.numbers = {{"ncpus", h.ncpus},      {"maxslots", h.maxJobs}, {"slots", h.maxJobs},   {"mem", h.loads[MEM]},
                 {"maxmem", h.maxMem},    {"swp", 0},              {"maxswp", 0},          {"tmp", h.maxTmp},
                 {"maxtmp", h.maxTmp},    {"r15s", h.loads[R15S]}, {"r1m", h.loads[R1M]},  {"r15m", h.loads[R15M]},
                 {"ut", h.loads[UT]},     {"pg", 0},               {"io", 0},              {"ls", 0},
                 {"it", 0},               {"cpuf", 1},             {"ndisks", 0}};
    return v;
}

std::set<std::string> featuresOf(const std::vector<HostRec> &hosts) {
    std::set<std::string> out;
    for (const auto &h : hosts) out.insert(h.resources.begin(), h.resources.end());
    return out;
}

int32_t limitOf(uint32_t slurmLimit) {
    return slurmLimit == INFINITE || slurmLimit == NO_VAL || slurmLimit > uint32_t(INT32_MAX) ? INFINIT_INT
                                                                                               : int32_t(slurmLimit);
}

std::string userName(uid_t uid) {
    static std::mutex lock;
    static std::unordered_map<uid_t, std::string> names;
    std::lock_guard<std::mutex> g(lock);
    auto it = names.find(uid);
    if (it != names.end()) return it->second;
    struct passwd pw {};
    struct passwd *found = nullptr;
    std::vector<char> buf(16384);
    std::string name = getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found ? std::string(pw.pw_name)
                                                                                         : std::to_string(uid);
    return names.emplace(uid, name).first->second;
}

// Jobs of one user, with their records by job ID.
struct UserJobs {
    JobsMsg msg;
    std::unordered_map<int64_t, const slurm_job_info_t *> byId;
};

// What was read of the cluster since the calling user's jobs were last found changed: that user's jobs, and the
// jobs of other users read since, by their ID (null: no such job) and by their user. While slurmctld answers that
// no job of the cluster changed since the user's jobs were read, all of it holds.
struct Reads {
    uid_t uid = 0;
    JobsMsg own;
    std::unordered_map<int64_t, JobsMsg> byId;
    std::unordered_map<uid_t, UserJobs> byUser;
};

// A thread's look at the cluster: from its first job query until its job information ends (it closes it, or opens
// new job information), the reads it made or found unchanged serve its job queries without asking slurmctld again,
// however long the look lasts, and whatever another thread reads meanwhile. A status pass of the plug-in is one
// look: its jobs, then their pending reasons.
struct Look {
    const void *backend = nullptr;
    std::shared_ptr<Reads> reads;
};
thread_local Look tLook;

// What the back end last saw of a job that a query named, kept in case Slurm lets go of the job: its ID, status,
// user, queue, name, hosts, times and exit; whether that record is final; whether Slurm has let go of the job
// since (then the record is final: the last one seen, ended).
struct Seen {
    JobRec last;
    bool started = false, final = false, gone = false;
};

class SlurmBackend final : public Backend {
public:
    Status ping(bool) override {
        if (Status st = connect(); !st.ok()) return st;
        int rc = slurm_ping(0);
        if (rc != SLURM_SUCCESS) return slurm::statusOf(rc > 0 ? rc : slurm_get_errno(), Call::Connect);
        return {};
    }

    Status hosts(HostQuery kind, const std::string &resReq, const std::vector<std::string> &names,
                 std::vector<HostRec> &out) override {
        out.clear();
        bool batch = kind == HostQuery::Batch;
        std::vector<HostRec> all;
        if (Status st = loadHosts(all); !st.ok()) return st;
        ResReq::Error err;
        std::string why;
        auto rr = ResReq::parse(resReq, featuresOf(all), err, why);
        if (!rr) {
            if (batch) return {LSBE_BAD_RESREQ, 0, why};
            return {0, err == ResReq::Error::UnknownName ? LSE_UNKWN_RESNAME : LSE_BAD_EXP, why};
        }
        std::vector<const HostRec *> candidates;
        for (const auto &name : names)
            for (const auto &h : all)
                if (h.name == name && std::find(candidates.begin(), candidates.end(), &h) == candidates.end())
                    candidates.push_back(&h);
        if (!names.empty() && candidates.empty())
            return batch ? Status{LSBE_BAD_HOST, 0, "no such host"} : Status{0, LSE_BAD_HOST, "no such host"};
        if (names.empty())
            for (const auto &h : all) candidates.push_back(&h);
        for (const HostRec *h : candidates)
            if (rr->matches(viewOf(*h))) out.push_back(*h);
        if (out.empty())
            return batch ? Status{LSBE_NO_ENOUGH_HOST, 0, "no host satisfies the requirement"}
                         : Status{0, LSE_NO_ELHOST, "no host satisfies the requirement"};
        return {};
    }

    Status queues(const std::vector<std::string> &names, std::vector<QueueRec> &out) override {
        out.clear();
        PartsMsg msg;
        if (Status st = loadPartitions(msg); !st.ok()) return st;
        std::vector<const partition_info_t *> chosen;
        for (const auto &name : names) {
            const partition_info_t *p = findPartition(*msg, name);
            if (!p) return {LSBE_BAD_QUEUE, 0, "no such queue: " + name};
            chosen.push_back(p);
        }
        if (names.empty())
            for (uint32_t i = 0; i < msg->record_count; ++i) chosen.push_back(&msg->partition_array[i]);
        for (const partition_info_t *p : chosen) {
            QueueRec q;
            q.name = str(p->name);
            q.description = "Slurm partition " + q.name;
            q.priority = p->priority_tier;
            q.qStatus = slurm::queueStatusOf(p->state_up);
            q.userJobLimit = INFINIT_INT;
            q.hostJobLimit = limitOf(p->max_cpus_per_node);
            q.maxJobs = limitOf(p->total_cpus);
            q.slotShare = INFINIT_INT;
            q.users = p->allow_groups && *p->allow_groups ? p->allow_groups : "all users";
            q.hosts = p->nodes && *p->nodes ? p->nodes : "all hosts";
            out.push_back(std::move(q));
        }
        return {};
    }

    Status submit(const SubmitRequest &r, int64_t &jobId, std::string &queue) override {
        queue = r.queue;
        if (Status st = connect(); !st.ok()) return st;
        job_desc_msg_t d;
        slurm_init_job_desc_msg(&d);
        // LSF runs the command line with /bin/sh; Slurm runs the script, and shows its first argument as the
        // job's command.
        std::string script = "#!/bin/sh\n" + r.command + "\n";
        std::string command = r.command, name = r.jobName.empty() ? r.command : r.jobName;
        char *argv[] = {command.data(), nullptr};
        d.script = script.data();
        d.argc = 1;
        d.argv = argv;
        d.name = name.data();
        std::string partition = r.queue, cwd = r.cwd, in = r.inFile, out = r.outFile, err = r.errFile,
                    account = r.project, required, excluded;
        if (!partition.empty()) d.partition = partition.data();
        d.work_dir = cwd.data();
        if (!in.empty()) d.std_in = in.data();
        // Without an output file LSF keeps no output; Slurm would write slurm-<ID>.out in the working folder.
        if (out.empty()) out = kNoFile;
        d.std_out = out.data();
        if (!err.empty()) d.std_err = err.data();
        if (!account.empty()) d.account = account.data();
        d.num_tasks = uint32_t(r.numProcessors);
        d.min_cpus = uint32_t(r.numProcessors);
        d.time_limit = slurm::timeLimitOf(r.runLimit);
        if (r.beginTime > 0) d.begin_time = time_t(r.beginTime);
        if (r.exclusive) d.shared = JOB_SHARED_NONE;
        d.requeue = r.rerunnable ? 1 : 0;
        if (!r.resReq.empty() || !r.askedHosts.empty()) {
            int ptile = 0, spanHosts = 0;
            if (Status st = place(r, required, excluded, ptile, spanHosts); !st.ok()) return st;
            if (!required.empty()) d.req_nodes = required.data();
            if (!excluded.empty()) d.exc_nodes = excluded.data();
            if (ptile > 0) d.ntasks_per_node = uint16_t(std::min(ptile, 0xfffd));
            if (spanHosts == 1) d.min_nodes = d.max_nodes = 1;
        }
        // The job's environment is the submitter's, with the esub names of the submission.
        std::vector<std::string> env;
        env.reserve(r.environment.size() + 1);
        for (const auto &e : r.environment)
            if (e.rfind("LSB_SUB_ADDITIONAL=", 0) != 0) env.push_back(e);
        if (!r.subAdditional.empty()) env.push_back("LSB_SUB_ADDITIONAL=" + r.subAdditional);
        std::vector<char *> envp;
        envp.reserve(env.size() + 1);
        for (auto &e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        d.environment = envp.data();
        d.env_size = uint32_t(env.size());
        d.user_id = geteuid();
        d.group_id = getegid();

        submit_response_msg_t *resp = nullptr;
        if (slurm_submit_batch_job(&d, &resp) != SLURM_SUCCESS) return failed(Call::Submit);
        jobId = resp->job_id;
        slurm_free_submit_response_response_msg(resp);
        if (queue.empty()) queue = defaultPartition();
        return {};
    }

    // Slurm's answer comes as records: each is put in wire form for the reader as it is made.
    Status answerJobs(const JobQuery &q, JobAnswer &out) override {
        out.clear();
        std::string &bytes = out.storage();
        bytes.clear();
        size_t count = 0;
        Status st = jobRecords(q, [&](const JobRec &r) {
            appendJob(bytes, r, q.fieldMask);
            ++count;
        });
        if (st.ok()) out.take(bytes, count, q.fieldMask);
        return st;
    }

    // Calls add with each job record the query selects. The records of the jobs it names are kept (Seen), and a
    // named job that Slurm has let go of since is answered with its kept record.
    template <class Add>
    Status jobRecords(const JobQuery &q, Add add) {
        if (Status st = connect(); !st.ok()) return st;
        std::lock_guard<std::mutex> g(jobsLock_);
        std::vector<const slurm_job_info_t *> records;
        std::vector<int64_t> gone;
        JobsMsg one;
        // A single job is read by its ID, unless the thread's look holds reads that may have it already.
        if (q.ids.size() == 1 && !looking()) {
            if (Status st = jobById(q.ids[0], false, one, gone); !st.ok()) return st;
            for (uint32_t i = 0; one && i < one->record_count; ++i)
                if (int64_t(one->job_array[i].job_id) == q.ids[0]) records.push_back(&one->job_array[i]);
        } else if (!q.ids.empty()) {
            if (Status st = namedJobs(q.ids, records, gone); !st.ok()) return st;
        } else {
            // A query of the user's own jobs reads them alone; one of another user's, or of every user's, the
            // whole cluster.
            bool own = q.user == userName(geteuid());
            if (Status st = own ? loadUserJobs(0) : loadAllJobs(); !st.ok()) return st;
            const job_info_msg_t &msg = own ? *tLook.reads->own : *jobs_;
            records.reserve(msg.record_count);
            for (uint32_t i = 0; i < msg.record_count; ++i) records.push_back(&msg.job_array[i]);
        }
        for (const slurm_job_info_t *j : records) {
            slurm::JobState s = slurm::jobStateOf(j->job_state, j->priority, j->nodes && *j->nodes);
            if (!q.ids.empty()) see(*j, s);
            if (!selected(q, *j, s)) continue;
            add(jobOf(*j, s, q.fieldMask));
        }
        for (int64_t id : gone) {
            auto seen = seen_.find(id);
            if (seen != seen_.end() && selected(q, seen->second.last)) add(seen->second.last);
        }
        return {};
    }

    Status kill(int64_t jobId) override {
        if (Status st = connect(); !st.ok()) return st;
        if (jobId <= 0 || jobId > int64_t(UINT32_MAX - 2)) return {LSBE_NO_JOB, 0, "no such job"};
        if (slurm_kill_job(uint32_t(jobId), SIGKILL, 0) != SLURM_SUCCESS) {
            Status st = failed(Call::Kill);
            // A job seen before that Slurm no longer knows has ended: Slurm let go of it some time after its end.
            std::lock_guard<std::mutex> g(jobsLock_);
            if (st.lsberr == LSBE_NO_JOB && seen_.count(jobId))
                return {LSBE_JOB_FINISH, 0, "Slurm no longer keeps its record"};
            return st;
        }
        return {};
    }

    // A reservation holds the slots asked as cores of one node, as a batch host holds slots: the rest of the
    // node stays for other jobs, and it can be made beside running jobs while enough cores are free. The asked
    // hosts are tried in order, the first that has the cores free in the window holds it; without asked hosts
    // Slurm chooses the node.
    Status addReservation(const RsvRequest &r, std::string &id) override {
        if (Status st = connect(); !st.ok()) return st;
        if (r.begin <= int64_t(::time(nullptr)))
            return {LSBE_BEGIN_TIME_INVALID, 0, "the window begins at " + std::to_string(r.begin)};
        std::string users = r.user.empty() ? userName(geteuid()) : r.user;
        uint32_t cores[] = {uint32_t(std::max(r.minSlots, 1)), 0};  // per node of the node list, 0 at the end
        std::vector<std::string> nodes = r.hosts;
        if (nodes.empty()) nodes.emplace_back();
        Status st;
        for (std::string &node : nodes) {
            resv_desc_msg_t d;
            slurm_init_resv_desc_msg(&d);
            d.start_time = time_t(r.begin);
            d.end_time = time_t(r.end);
            if (!node.empty()) d.node_list = node.data();
            d.users = users.data();
            d.core_cnt = cores;
            if (char *name = slurm_create_reservation(&d)) {
                id = name;
                free(name);
                return {};
            }
            st = failed(Call::Reserve);
            // Only a node without the cores free (or unknown to Slurm) leaves the next one to try.
            if (st.lsberr != LSBE_FEWER_PROCS && st.lsberr != LSBE_BAD_HOST) break;
        }
        return st;
    }

    Status removeReservation(const std::string &id) override {
        if (Status st = connect(); !st.ok()) return st;
        std::string name = id;
        reservation_name_msg_t m{};
        m.name = name.data();
        if (slurm_delete_reservation(&m) != SLURM_SUCCESS) return failed(Call::Unreserve);
        return {};
    }

    Status clusterInfo(std::string &cluster, std::string &master) override {
        if (Status st = connect(); !st.ok()) return st;
        slurm_conf_t *c = nullptr;
        if (slurm_load_ctl_conf(0, &c) != SLURM_SUCCESS) return failed(Call::Connect);
        ConfMsg conf(c);
        cluster = str(c->cluster_name);
        master = c->control_cnt > 0 && c->control_machine ? str(c->control_machine[0]) : std::string();
        return {};
    }

    Status control(const std::string &op, const std::vector<std::string> &, std::string &) override {
        return {LSBE_PERMISSION, 0, "\"" + op + "\" controls the local batch service; Slurm takes no such control"};
    }

    Status shutdown() override {
        return {LSBE_PERMISSION, 0, "the library does not stop a Slurm cluster (scripts/slurm-down.sh does)"};
    }

    void endJobQueries() override { tLook = {}; }

    std::string pendingReasonText(int32_t reason) override {
        int32_t r = slurm::slurmReasonOf(reason);
        if (r < 0) return std::string();
        return "Slurm: " + str(slurm_job_reason_string(static_cast<job_state_reason>(r)));
    }

private:
    // Reads the configuration once: SLURM_CONF, else the cluster of scripts/slurm-up.sh, else Slurm's default.
    // libslurm ends the process on a configuration it cannot take, so one it cannot take is refused here first,
    // and again at every call until it can. When the check's own query got no answer from slurmctld, the call
    // fails with that at once rather than wait for it a second time.
    Status connect() {
        std::lock_guard<std::mutex> g(initLock_);
        if (ready_) return {};
        // Slurm's own plug-ins (authentication, hashing, select) resolve libslurm's symbols in the global scope,
        // which a library loaded by a dlopen'ed plug-in is not in: make libslurm global before it loads them, in
        // the check's child as in this process.
        Dl_info self{};
        if (!global_ && dladdr(reinterpret_cast<void *>(&slurm_init), &self) && self.dli_fname)
            global_ = dlopen(self.dli_fname, RTLD_NOW | RTLD_GLOBAL | RTLD_NOLOAD) != nullptr;  // kept open
        bool named = false;
        std::string path = slurm::configurationPath(named);
        const char *initArg = named ? nullptr : path.c_str();
        int firstAnswer = 0;
        if (Status st = slurm::checkConfiguration(path, initArg, firstAnswer); !st.ok()) return st;
        slurm_init(initArg);
        ready_ = true;
        if (firstAnswer != 0) {
            Status st = slurm::statusOf(firstAnswer, Call::Connect);
            if (st.lsberr == LSBE_CONN_REFUSED || st.lsberr == LSBE_TIME_OUT) return st;
        }
        return {};
    }

    Status loadHosts(std::vector<HostRec> &out) {
        if (Status st = connect(); !st.ok()) return st;
        node_info_msg_t *m = nullptr;
        if (slurm_load_node(0, &m, SHOW_ALL) != SLURM_SUCCESS) return failed(Call::Query);
        NodesMsg msg(m);
        for (const node_info_t *n : nodesOf(*msg)) out.push_back(hostOf(*n));
        return {};
    }

    Status loadPartitions(PartsMsg &out) {
        if (Status st = connect(); !st.ok()) return st;
        partition_info_msg_t *m = nullptr;
        if (slurm_load_partitions(0, &m, SHOW_ALL) != SLURM_SUCCESS) return failed(Call::Query);
        out.reset(m);
        return {};
    }

    static const partition_info_t *findPartition(const partition_info_msg_t &msg, const std::string &name) {
        for (uint32_t i = 0; i < msg.record_count; ++i)
            if (msg.partition_array[i].name && name == msg.partition_array[i].name) return &msg.partition_array[i];
        return nullptr;
    }

    // The partition a job without a queue goes to; read once (submissions may come from several threads).
    std::string defaultPartition() {
        std::lock_guard<std::mutex> g(partitionLock_);
        if (!defaultPartition_.empty()) return defaultPartition_;
        PartsMsg msg;
        if (!loadPartitions(msg).ok()) return std::string();
        for (uint32_t i = 0; i < msg->record_count; ++i)
            if (msg->partition_array[i].flags & PART_FLAG_DEFAULT) defaultPartition_ = str(msg->partition_array[i].name);
        return defaultPartition_;
    }

    // Where the job may run: the asked hosts and the nodes that satisfy the requirement.
    Status place(const SubmitRequest &r, std::string &required, std::string &excluded, int &ptile, int &spanHosts) {
        std::vector<HostRec> all;
        if (Status st = loadHosts(all); !st.ok()) return st;
        ResReq::Error err;
        std::string why;
        auto rr = ResReq::parse(r.resReq, featuresOf(all), err, why);
        if (!rr) return {LSBE_BAD_RESREQ, 0, why};
        ptile = rr->ptile();
        spanHosts = rr->spanHosts();
        std::vector<std::string> names;
        std::vector<bool> eligible;
        for (const auto &h : all) {
            names.push_back(h.name);
            eligible.push_back(rr->matches(viewOf(h)));
        }
        return slurm::placementOf(r.askedHosts, names, eligible, required, excluded);
    }

    static bool validJobId(int64_t id) { return id > 0 && id <= int64_t(UINT32_MAX - 2); }

    // What a job query shows: the jobs of every partition, as the local cluster has them unless it is in a
    // federation. Without SHOW_LOCAL libslurm asks slurmctld for the federation before each job query, a second
    // request for each; whether there is one is asked here once.
    uint16_t jobFlags() {
        if (!federationKnown_) {
            void *fed = nullptr;
            if (slurm_load_federation(&fed) == SLURM_SUCCESS) {
                federationKnown_ = true;
                federated_ = fed != nullptr;
                if (fed) slurm_destroy_federation_rec(fed);
            }
        }
        return federationKnown_ && !federated_ ? SHOW_ALL | SHOW_LOCAL : SHOW_ALL;
    }

    // Whether the thread's look holds reads of the calling user.
    bool looking() const { return tLook.backend == this && tLook.reads && tLook.reads->uid == geteuid(); }

    bool isGone(int64_t id) const {
        auto seen = seen_.find(id);
        return seen != seen_.end() && seen->second.gone;
    }

    // One job by its ID, through one slurm_load_job: in msg, or nothing when Slurm knows no such job (or, in a
    // list of jobs, does not show it to this user). A job seen before that Slurm no longer knows is one it has let
    // go of: it is put in gone instead, and asked no more.
    Status jobById(int64_t id, bool listed, JobsMsg &msg, std::vector<int64_t> &gone) {
        if (!validJobId(id)) return {};
        if (isGone(id)) {
            gone.push_back(id);
            return {};
        }
        job_info_msg_t *m = nullptr;
        if (slurm_load_job(&m, uint32_t(id), jobFlags()) == SLURM_SUCCESS) {
            msg.reset(m);
            return {};
        }
        int e = slurm_get_errno();
        if (e == ESLURM_INVALID_JOB_ID) {
            if (auto seen = seen_.find(id); seen != seen_.end()) {
                letGo(seen->second);
                gone.push_back(id);
            }
            return {};
        }
        if (e == ESLURM_ACCESS_DENIED && listed) return {};
        return slurm::statusOf(e, Call::Query);
    }

    // The jobs the IDs name, each once, in out, and those seen before that Slurm has let go of in gone: the calling
    // user's from the user's jobs (one slurm_load_job_user); each other one (another user's job that a job runner
    // submitted) from its user's jobs (one slurm_load_job_user for each user) when more than one of that user's are
    // named, else through a slurm_load_job of its own ID, which also tells whose it is; and a job missing from its
    // user's jobs by its ID too. What is read serves the thread's look to its end (however many jobs it names),
    // and later looks while no job of the cluster changes; never is every user's job read.
    Status namedJobs(const std::vector<int64_t> &ids, std::vector<const slurm_job_info_t *> &out,
                     std::vector<int64_t> &gone) {
        std::unordered_map<int64_t, size_t> wanted;  // each ID asked, numbered
        for (int64_t id : ids) wanted.emplace(id, wanted.size());
        if (Status st = loadUserJobs(ids.front()); !st.ok()) return st;
        Reads &reads = *tLook.reads;
        std::vector<bool> found(wanted.size());
        out.reserve(wanted.size());
        for (uint32_t i = 0; i < reads.own->record_count; ++i) {
            auto it = wanted.find(int64_t(reads.own->job_array[i].job_id));
            if (it == wanted.end() || found[it->second]) continue;
            found[it->second] = true;
            out.push_back(&reads.own->job_array[i]);
        }
        // The others, each once; how many of them each user is known to own, and how many are of no known user.
        if (owners_.size() > kOwnersKept) owners_.clear();
        std::vector<int64_t> others;
        std::unordered_map<uid_t, size_t> perUser;
        size_t unknown = 0;
        for (int64_t id : ids) {
            size_t k = wanted.at(id);
            if (found[k]) continue;
            found[k] = true;
            if (isGone(id)) {
                gone.push_back(id);
                continue;
            }
            others.push_back(id);
            auto owner = owners_.find(id);
            if (owner != owners_.end()) ++perUser[owner->second];
            else ++unknown;
        }
        for (int64_t id : others) {
            auto owner = owners_.find(id);
            bool known = owner != owners_.end();
            if (!known) {
                --unknown;
            } else if (perUser[owner->second] > 1 || reads.byUser.count(owner->second)) {
                const UserJobs *theirs = nullptr;
                if (Status st = loadJobsOf(reads, owner->second, theirs); !st.ok()) return st;
                auto j = theirs->byId.find(id);
                if (j != theirs->byId.end()) {
                    out.push_back(j->second);
                    continue;
                }
                // Not among its user's jobs: Slurm has let go of it, or it is newer than that answer.
            }
            auto it = reads.byId.find(id);
            if (it == reads.byId.end()) {
                JobsMsg msg;
                if (Status st = jobById(id, true, msg, gone); !st.ok()) return st;
                it = reads.byId.emplace(id, std::move(msg)).first;
            }
            const job_info_msg_t *m = it->second.get();
            const slurm_job_info_t *record = nullptr;
            for (uint32_t i = 0; m && i < m->record_count && !record; ++i)
                if (int64_t(m->job_array[i].job_id) == id) record = &m->job_array[i];
            if (!record) continue;
            out.push_back(record);
            if (known || record->user_id == reads.uid) continue;
            // A user first met: when jobs whose user is not known are left, that user's jobs are read whole, and
            // those of them named are taken from that answer.
            uid_t uid = record->user_id;
            owners_.emplace(id, uid);
            if (unknown == 0) continue;
            const UserJobs *theirs = nullptr;
            if (Status st = loadJobsOf(reads, uid, theirs); !st.ok()) return st;
            for (const auto &entry : theirs->byId)
                if (wanted.count(entry.first) && owners_.emplace(entry.first, uid).second) --unknown;
        }
        return {};
    }

    // Another user's jobs, through one slurm_load_job_user, kept with the look's other reads.
    Status loadJobsOf(Reads &reads, uid_t uid, const UserJobs *&out) {
        auto it = reads.byUser.find(uid);
        if (it == reads.byUser.end()) {
            job_info_msg_t *m = nullptr;
            if (slurm_load_job_user(&m, uint32_t(uid), jobFlags()) != SLURM_SUCCESS)
                return slurm::statusOf(slurm_get_errno(), Call::Query);
            UserJobs jobs;
            jobs.msg.reset(m);
            jobs.byId.reserve(m->record_count);
            for (uint32_t i = 0; i < m->record_count; ++i)
                jobs.byId.emplace(int64_t(m->job_array[i].job_id), &m->job_array[i]);
            it = reads.byUser.emplace(uid, std::move(jobs)).first;
        }
        out = &it->second;
        return {};
    }

    // The calling user's jobs, through one slurm_load_job_user, for the thread's look (tLook.reads). Within a look
    // the reads it holds serve again without asking: slurmctld keeps its time of the last change in whole seconds,
    // so a look in the same second as a change could not be told "no change" by it. A new look takes the kept
    // reads when a job step query (of one of the user's jobs, else of probe) with the time of the kept answer is
    // answered "no change": no job of the cluster changed since, and every kept read holds. Otherwise the user's
    // jobs are read again, and the other users' jobs read since are read again as they are named.
    Status loadUserJobs(int64_t probe) {
        if (looking()) return {};
        uid_t uid = geteuid();
        if (kept_ && kept_->uid == uid) {
            const job_info_msg_t &own = *kept_->own;
            int64_t job = own.record_count > 0 ? int64_t(own.job_array[0].job_id) : probe;
            if (validJobId(job)) {
                job_step_info_response_msg_t *steps = nullptr;
                int rc = slurm_get_job_steps(own.last_update, uint32_t(job), NO_VAL, &steps, jobFlags());
                if (steps) slurm_free_job_step_info_response_msg(steps);
                if (rc != SLURM_SUCCESS && slurm_get_errno() == SLURM_NO_CHANGE_IN_DATA) {
                    tLook = {this, kept_};
                    return {};
                }
            }
        }
        job_info_msg_t *m = nullptr;
        if (slurm_load_job_user(&m, uint32_t(uid), jobFlags()) != SLURM_SUCCESS)
            return slurm::statusOf(slurm_get_errno(), Call::Query);
        auto reads = std::make_shared<Reads>();
        reads->uid = uid;
        reads->own.reset(m);
        kept_ = reads;
        tLook = {this, std::move(reads)};
        return {};
    }

    // Notes the record of a job a query named (its record is made again only when its state changed).
    void see(const slurm_job_info_t &j, const slurm::JobState &s) {
        auto [it, first] = seen_.try_emplace(int64_t(j.job_id));
        Seen &seen = it->second;
        if (first) {
            seenOrder_.push_back(it->first);
            if (seenOrder_.size() > kSeenKept) {
                seen_.erase(seenOrder_.front());
                seenOrder_.pop_front();
            }
        } else if (seen.last.status == s.status && seen.started == s.started && !seen.gone) {
            return;
        }
        seen.last = jobOf(j, s, kSeenColumns);
        seen.last.name = str(j.name);
        seen.started = s.started;
        seen.final = s.ended;
        seen.gone = false;
    }

    // Slurm has let go of a job seen before (it purges a job's record MinJobAge seconds after its end): its record
    // is the last final one seen, else the last one seen, ended with no exit code of its own.
    static void letGo(Seen &seen) {
        seen.gone = true;
        if (seen.final) return;
        seen.final = true;
        seen.last.status = JOB_STAT_EXIT;
        seen.last.exitStatus = 0;
        seen.last.exitInfo = TERM_UNKNOWN;
        seen.last.reasons.clear();
    }

    // Every job, through one slurm_load_jobs; the answer is kept for its user (Slurm may show users different
    // jobs), so that the user's query when nothing changed since costs Slurm no more than a "no change".
    Status loadAllJobs() {
        job_info_msg_t *m = nullptr;
        uid_t uid = geteuid();
        time_t since = jobs_ && jobsUid_ == uid ? jobs_->last_update : 0;
        if (slurm_load_jobs(since, &m, jobFlags()) != SLURM_SUCCESS) {
            int e = slurm_get_errno();
            if (e == SLURM_NO_CHANGE_IN_DATA && jobs_) return {};
            return slurm::statusOf(e, Call::Query);
        }
        jobs_.reset(m);
        jobsUid_ = uid;
        return {};
    }

    static bool selected(const JobQuery &q, const slurm_job_info_t &j, const slurm::JobState &s) {
        if (!q.name.empty() && q.name != str(j.name)) return false;
        if (!q.user.empty() && q.user != userOf(j)) return false;
        if (!q.queue.empty() && q.queue != str(j.partition)) return false;
        if (!q.host.empty()) {
            auto hosts = expandHosts(s.started ? j.nodes : nullptr);
            if (std::find(hosts.begin(), hosts.end(), q.host) == hosts.end()) return false;
        }
        return selectedStatus(q.selection, s.status, s.ended);
    }

    // The same of a kept record (an ended one).
    static bool selected(const JobQuery &q, const JobRec &r) {
        if ((!q.name.empty() && q.name != r.name) || (!q.user.empty() && q.user != r.user) ||
            (!q.queue.empty() && q.queue != r.queue))
            return false;
        if (!q.host.empty() && std::find(r.exHosts.begin(), r.exHosts.end(), q.host) == r.exHosts.end()) return false;
        return selectedStatus(q.selection, r.status, true);
    }

    static bool selectedStatus(int sel, int status, bool ended) {
        bool pending = status == JOB_STAT_PEND || status == JOB_STAT_PSUSP;
        if (sel & ALL_JOB) return true;
        if ((sel == 0 || (sel & CUR_JOB)) && !ended) return true;
        if ((sel & DONE_JOB) && ended) return true;
        if ((sel & PEND_JOB) && pending) return true;
        if ((sel & SUSP_JOB) && (status == JOB_STAT_SSUSP || status == JOB_STAT_USUSP)) return true;
        if ((sel & RUN_JOB) && status == JOB_STAT_RUN) return true;
        return false;
    }

    static std::string userOf(const slurm_job_info_t &j) {
        return j.user_name && *j.user_name ? std::string(j.user_name) : userName(j.user_id);
    }

    // One execution host per slot, as LSF lists them: the job's tasks over its nodes, each node at least one
    // and at most its CPUs (an exclusive job holds every CPU of a node but has only its own tasks).
    static std::vector<std::string> slotsOf(const slurm_job_info_t &j) {
        std::vector<std::string> nodes = expandHosts(j.nodes), out;
        size_t slots = j.num_tasks != NO_VAL && j.num_tasks > 0 ? j.num_tasks : j.num_cpus;
        slots = std::max(slots, nodes.size());
        for (size_t i = 0; i < nodes.size(); ++i) {
            size_t cap = slots;
            if (j.ntasks_per_node != NO_VAL16 && j.ntasks_per_node > 0) cap = j.ntasks_per_node;
            if (j.job_resrcs)
                if (int cpus = slurm_job_cpus_allocated_on_node_id(j.job_resrcs, int(i)); cpus > 0)
                    cap = std::min(cap, size_t(cpus));
            size_t left = slots - out.size(), later = nodes.size() - i - 1;
            size_t k = i + 1 == nodes.size() ? left : std::clamp(cap, size_t(1), left - later);
            out.insert(out.end(), k, nodes[i]);
        }
        return out;
    }

    static JobRec jobOf(const slurm_job_info_t &j, const slurm::JobState &s, uint32_t mask) {
        JobRec r;
        auto want = [mask](int column) { return (mask >> column) & 1u; };
        bool pending = s.status == JOB_STAT_PEND || s.status == JOB_STAT_PSUSP;
        r.id = j.job_id;
        if (want(LSFLOCAL_COL_STATUS)) r.status = s.status;
        if (want(LSFLOCAL_COL_USER)) r.user = userOf(j);
        if (want(LSFLOCAL_COL_QUEUE)) r.queue = str(j.partition);
        if ((want(LSFLOCAL_COL_NUM_EXHOSTS) || want(LSFLOCAL_COL_EXHOSTS)) && s.started) r.exHosts = slotsOf(j);
        if (want(LSFLOCAL_COL_TIMES)) {
            // Slurm gives a pending job its expected start and a running one its expected end.
            r.submitTime = j.submit_time;
            r.startTime = s.started ? j.start_time : 0;
            r.endTime = s.ended ? j.end_time : 0;
        }
        if (want(LSFLOCAL_COL_EXIT) && s.ended) {
            r.exitStatus = slurm::exitStatusOf(j.exit_code, j.state_reason);
            r.exitInfo = s.exitInfo;
        }
        if (want(LSFLOCAL_COL_REASONS) && pending)
            if (int32_t reason = slurm::pendingReasonOf(j.state_reason)) r.reasons = {reason};
        if (mask == ~0u) {
            r.name = str(j.name);
            r.command = str(j.command);
            r.cwd = str(j.work_dir);
            r.outFile = j.std_out && std::strcmp(j.std_out, kNoFile) != 0 ? j.std_out : "";
            r.errFile = j.std_err && std::strcmp(j.std_err, kNoFile) != 0 ? j.std_err : "";
            r.fromHost = str(j.alloc_node);
            r.project = str(j.account);
            r.numProcessors = int32_t(j.num_tasks != NO_VAL && j.num_tasks > 0 ? j.num_tasks : j.num_cpus);
        }
        return r;
    }

    std::mutex initLock_;
    bool global_ = false;  // libslurm is in the global scope
    bool ready_ = false;
    // The users of other users' jobs are kept for as many jobs (then learnt again).
    static constexpr size_t kOwnersKept = 1 << 16;
    // The last records of as many named jobs are kept (the oldest seen first let go of), with these columns.
    static constexpr size_t kSeenKept = 1 << 16;
    static constexpr uint32_t kSeenColumns = 1u << LSFLOCAL_COL_STATUS | 1u << LSFLOCAL_COL_USER |
                                             1u << LSFLOCAL_COL_QUEUE | 1u << LSFLOCAL_COL_EXHOSTS |
                                             1u << LSFLOCAL_COL_TIMES | 1u << LSFLOCAL_COL_EXIT;
    std::mutex jobsLock_;  // guards what follows
    bool federationKnown_ = false, federated_ = false;
    JobsMsg jobs_;
    uid_t jobsUid_ = 0;  // whose the kept answer of every job is
    std::shared_ptr<Reads> kept_;  // the latest reads of the user's jobs, and of other users' since
    std::unordered_map<int64_t, uid_t> owners_;  // the user of each job of another user read
    std::unordered_map<int64_t, Seen> seen_;
    std::deque<int64_t> seenOrder_;  // the IDs of seen_, first seen first
    std::mutex partitionLock_;
    std::string defaultPartition_;
};

}  // namespace

std::unique_ptr<Backend> makeSlurmBackend() { return std::make_unique<SlurmBackend>(); }

}  // namespace lsflocal
