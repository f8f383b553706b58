// Submission, job information, the batched query, pending reasons and kill.
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "api_state.h"
#include "lsbatch.h"

extern char **environ;

namespace lsflocal {

namespace {

struct JobStore {
    TextStore text;
    std::vector<jobInfoEnt> recs;
    std::deque<std::vector<int>> reasons;
    std::size_t next = 0;
    bool open = false;
};

JobStore gOpen;   // lsb_openjobinfo_a_ext / lsb_readjobinfo_cond
JobStore gQuery;  // lsb_queryjobinfo_ext / lsb_fetchjobinfo_ext
std::string gSubAdditional;
bool gSubAdditionalSet = false;
thread_local std::string gPendText;

void fill(JobStore &s, const std::vector<JobRec> &jobs) {
    s = JobStore();
    s.recs.assign(jobs.size(), jobInfoEnt{});
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        const JobRec &j = jobs[i];
        jobInfoEnt &r = s.recs[i];
        r.jobId = j.id;
        r.user = s.text.add(j.user);
        r.status = j.status;
        s.reasons.emplace_back(j.reasons.begin(), j.reasons.end());
        r.numReasons = int(j.reasons.size());
        r.reasonTb = r.numReasons ? s.reasons.back().data() : nullptr;
        r.reasons = r.numReasons ? j.reasons[0] : 0;
        r.submitTime = time_t(j.submitTime);
        r.startTime = time_t(j.startTime);
        r.endTime = time_t(j.endTime);
        r.numExHosts = int(j.exHosts.size());
        r.exHosts = r.numExHosts ? s.text.addList(j.exHosts) : nullptr;
        r.exitStatus = j.exitStatus;
        r.exitInfo = j.exitInfo;
        r.queue = s.text.add(j.queue);
        r.jobName = s.text.add(j.name);
        r.command = s.text.add(j.command);
        r.cwd = s.text.add(j.cwd);
        r.outFile = s.text.add(j.outFile);
        r.errFile = s.text.add(j.errFile);
        r.fromHost = s.text.add(j.fromHost);
        r.projectName = s.text.add(j.project);
        r.subAdditional = s.text.add(j.subAdditional);
        r.numProcessors = j.numProcessors;
        r.jobPid = j.pid;
    }
    s.open = true;
}

jobInfoEnt *nextOf(JobStore &s, int *more) {
    if (!s.open || s.next >= s.recs.size()) {
        if (more) *more = 0;
        setBatchError(LSBE_EOF);
        return nullptr;
    }
    jobInfoEnt *r = &s.recs[s.next++];
    if (more) *more = int(s.recs.size() - s.next);
    return r;
}

std::string str(const char *p) { return p ? std::string(p) : std::string(); }

const char *reasonText(int r) {
    switch (r) {
    case PEND_NO_SLOTS: return "Not enough job slots";
    case PEND_QUEUE_SLOTS: return "The queue's job slot limit is reached";
    case PEND_QUEUE_USER_SLOTS: return "The user's job slot limit in the queue is reached";
    case PEND_QUEUE_HOST_SLOTS: return "The queue's per-host job slot limit is reached";
    case PEND_HOST_USER_SLOTS: return "The user's job slot limit on the hosts is reached";
    case PEND_HOST_CLOSED: return "The hosts are closed";
    case PEND_HOST_RESERVED: return "The free job slots are reserved for another user";
    case PEND_ASKED_HOSTS: return "The asked hosts cannot run the job";
    case PEND_QUEUE_SHARE: return "The queue's share of job slots is used";
    case PEND_NO_PASSWD: return "The user's password cannot be obtained";
    case PEND_LOGON_FAIL: return "Logon with the user's password failed";
    case PEND_NO_EXEC_USER: return "No user account for execution can be determined";
    case PEND_NO_SUCH_USER: return "No such user account";
    default: return nullptr;
    }
}

// "jobIds=(1,2) options=1 user=NAME queue=NAME"; false when it cannot be read.
bool parseQuery(const char *text, JobQuery &q, bool &emptyIds) {
    std::string s = str(text);
    bool haveIds = false, haveOptions = false;
    emptyIds = false;
    std::size_t pos = 0;
    while (true) {
        while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\t')) ++pos;
        if (pos >= s.size()) break;
        std::size_t eq = s.find('=', pos);
        if (eq == std::string::npos) return false;
        std::string key = s.substr(pos, eq - pos);
        pos = eq + 1;
        if (key == "jobIds") {
            if (haveIds || pos >= s.size() || s[pos] != '(') return false;
            std::size_t close = s.find(')', pos);
            if (close == std::string::npos) return false;
            std::string list = s.substr(pos + 1, close - pos - 1);
            pos = close + 1;
            haveIds = true;
            for (const auto &item : splitList(list, ',')) {
                int64_t id;
                if (!parseInt64(item, id) || id <= 0) return false;
                q.ids.push_back(id);
            }
            emptyIds = q.ids.empty();
        } else {
            std::size_t end = s.find_first_of(" \t", pos);
            std::string value = s.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
            pos = end == std::string::npos ? s.size() : end;
            if (key == "options") {
                if (haveOptions || !parseInt32(value, q.selection) || q.selection < 0) return false;
                haveOptions = true;
            } else if (key == "user") {
                q.user = value;
            } else if (key == "queue") {
                q.queue = value;
            } else {
                return false;
            }
        }
        if (pos < s.size() && s[pos] != ' ' && s[pos] != '\t') return false;
    }
    if (!haveOptions) q.selection = haveIds ? ALL_JOB : CUR_JOB;
    return true;
}

}  // namespace

void releaseJobStores() {
    gOpen = JobStore();
    gQuery = JobStore();
    gSubAdditional.clear();
    gSubAdditionalSet = false;
}

}  // namespace lsflocal

using namespace lsflocal;

extern "C" {

LSF_API int lsb_setsubadditional(const char *value) {
    std::lock_guard<std::mutex> g(apiLock());
    clearErrors();
    gSubAdditionalSet = value != nullptr;
    gSubAdditional = str(value);
    return 0;
}

LSF_API LS_LONG_INT lsb_submit(struct submit *req, struct submitReply *reply) {
    std::lock_guard<std::mutex> g(apiLock());
    clearErrors();
    if (reply) std::memset(reply, 0, sizeof *reply);
    if (!req || !req->command || !*req->command) {
        setBatchError(LSBE_BAD_ARG, "the request has no command");
        return -1;
    }
    SubmitRequest r;
    r.command = req->command;
    if (req->options & SUB_JOB_NAME) r.jobName = str(req->jobName);
    if (req->options & SUB_QUEUE) r.queue = str(req->queue);
    if (req->options & SUB_HOST) {
        if (req->numAskedHosts < 0) {
            setBatchError(LSBE_BAD_ARG, "negative asked host count");
            return -1;
        }
        r.askedHosts = namesOf(req->askedHosts, req->numAskedHosts);
    }
    r.resReq = str(req->resReq);
    if (req->options & SUB_IN_FILE) r.inFile = str(req->inFile);
    if (req->options & SUB_OUT_FILE) r.outFile = str(req->outFile);
    if (req->options & SUB_ERR_FILE) r.errFile = str(req->errFile);
    if (req->options & SUB_PROJECT_NAME) r.project = str(req->projectName);
    if (req->options & SUB_USER_GROUP) r.userGroup = str(req->userGroup);
    r.exclusive = (req->options & SUB_EXCLUSIVE) != 0;
    r.rerunnable = (req->options & SUB_RERUNNABLE) != 0;
    if (req->options2 & SUB2_JOB_PRIORITY) r.userPriority = req->userPriority;
    if (req->options2 & SUB2_JOB_GROUP) r.jobGroup = str(req->jobGroup);
    if (req->options2 & SUB2_SLA) r.sla = str(req->sla);
#if LSF_VERSION >= 7
    if (req->options3 & SUB3_APP) r.app = str(req->app);
#endif
    r.numProcessors = req->numProcessors > 0 ? req->numProcessors : 1;
    r.maxNumProcessors = req->maxNumProcessors > r.numProcessors ? req->maxNumProcessors : r.numProcessors;
    if (req->rLimits[LSF_RLIMIT_RUN] > 0) r.runLimit = req->rLimits[LSF_RLIMIT_RUN];
    if (req->cwd && *req->cwd) {
        r.cwd = req->cwd;
    } else {
        char buf[PATH_MAX];
        if (!getcwd(buf, sizeof buf)) {
            setBatchError(LSBE_SYS_CALL, "cannot read the current folder");
            return -1;
        }
        r.cwd = buf;
    }
    for (char **e = environ; e && *e; ++e) r.environment.emplace_back(*e);
    if (gSubAdditionalSet) {
        r.subAdditional = gSubAdditional;
    } else if (const char *v = std::getenv(LSB_SUB_ADDITIONAL)) {
        r.subAdditional = v;
    }
    int64_t id = -1;
    std::string queue;
    Status st = backend().submit(r, id, queue);
    static std::string replyQueue;
    replyQueue = queue;
    if (reply) reply->queue = replyQueue.data();
    if (!setStatus(st)) return -1;
    gSubAdditional.clear();
    gSubAdditionalSet = false;
    return id;
}

LSF_API int lsb_openjobinfo_a_ext(LS_LONG_INT jobId, char *jobName, char *userName, char *queueName, char *hostName,
                                  int options) {
    std::lock_guard<std::mutex> g(apiLock());
    clearErrors();
    gOpen = JobStore();
    if (jobId < 0) {
        setBatchError(LSBE_BAD_ARG);
        return -1;
    }
    JobQuery q;
    if (jobId > 0) q.ids.push_back(jobId);
    q.name = str(jobName);
    q.user = str(userName);
    if (q.user == "all") q.user.clear();
    q.queue = str(queueName);
    q.host = str(hostName);
    q.selection = options;
    std::vector<JobRec> jobs;
    if (!setStatus(backend().jobs(q, jobs))) return -1;
    fill(gOpen, jobs);
    if (jobs.empty()) setBatchError(LSBE_NO_JOB);
    return int(jobs.size());
}

LSF_API int lsb_openjobinfo(LS_LONG_INT jobId, char *jobName, char *userName, char *queueName, char *hostName,
                            int options) {
    return lsb_openjobinfo_a_ext(jobId, jobName, userName, queueName, hostName, options);
}

LSF_API struct jobInfoEnt *lsb_readjobinfo_cond(int *more) {
    std::lock_guard<std::mutex> g(apiLock());
    return nextOf(gOpen, more);
}

LSF_API struct jobInfoEnt *lsb_readjobinfo(int *more) { return lsb_readjobinfo_cond(more); }

LSF_API void lsb_closejobinfo(void) {
    std::lock_guard<std::mutex> g(apiLock());
    gOpen = JobStore();
}

LSF_API int lsb_queryjobinfo_ext(int numFields, const int *fields, const char *query) {
    std::lock_guard<std::mutex> g(apiLock());
    clearErrors();
    gQuery = JobStore();
    JobQuery q;
    if (numFields < 0 || (numFields > 0 && !fields)) {
        setBatchError(LSBE_BAD_ARG, "bad field list");
        return -1;
    }
    if (numFields > 0) {
        q.fieldMask = 1u << JOBQ_FIELD_JOBID;
        for (int i = 0; i < numFields; ++i) {
            if (fields[i] < 0 || fields[i] >= JOBQ_FIELD_COUNT) {
                setBatchError(LSBE_BAD_ARG, "unknown field " + std::to_string(fields[i]));
                return -1;
            }
            q.fieldMask |= 1u << fields[i];
        }
    }
    bool emptyIds = false;
    if (!parseQuery(query, q, emptyIds)) {
        setBatchError(LSBE_BAD_ARG, "cannot read the query \"" + str(query) + "\"");
        return -1;
    }
    std::vector<JobRec> jobs;
    if (!emptyIds && !setStatus(backend().jobs(q, jobs))) return -1;
    fill(gQuery, jobs);
    return int(jobs.size());
}

LSF_API struct jobInfoEnt *lsb_fetchjobinfo_ext(int *more) {
    std::lock_guard<std::mutex> g(apiLock());
    return nextOf(gQuery, more);
}

LSF_API char *lsb_pendreason(int numReasons, int *rsTb, struct jobInfoHead *jInfoH, struct loadIndexLog *ld,
                             int clusterId) {
    (void)jInfoH;
    (void)ld;
    (void)clusterId;
    gPendText.clear();
    for (int i = 0; rsTb && i < numReasons; ++i) {
        const char *t = reasonText(rsTb[i]);
        std::string line = t ? std::string(t) : "Pending reason " + std::to_string(rsTb[i]);
        gPendText += " " + line + ";\n";
    }
    if (gPendText.empty()) gPendText = " No pending reason;\n";
    return gPendText.data();
}

LSF_API int lsb_forcekilljob(LS_LONG_INT jobId) {
    std::lock_guard<std::mutex> g(apiLock());
    clearErrors();
    if (jobId <= 0) {
        setBatchError(LSBE_BAD_ARG);
        return -1;
    }
    return setStatus(backend().kill(jobId)) ? 0 : -1;
}

LSF_API int lsb_addreservation(struct addRsvRequest *request, char *rsvId) {
    std::lock_guard<std::mutex> g(apiLock());
    clearErrors();
    if (!request || !rsvId || !request->timeWindow) {
        setBatchError(LSBE_BAD_ARG);
        return -1;
    }
    RsvRequest r;
    r.options = request->options;
    r.user = str(request->name);
    std::size_t bs = r.user.rfind('\\');
    if (bs != std::string::npos) r.user = r.user.substr(bs + 1);
    r.resReq = str(request->resReq);
    r.minSlots = request->procRange.minNumProcs;
    r.maxSlots = request->procRange.maxNumProcs;
    if (request->numAskedHosts < 0) {
        setBatchError(LSBE_BAD_ARG);
        return -1;
    }
    r.hosts = namesOf(request->askedHosts, request->numAskedHosts);
    std::string w = request->timeWindow;
    std::size_t dash = w.find('-');
    if (dash == std::string::npos || !parseInt64(w.substr(0, dash), r.begin) ||
        !parseInt64(w.substr(dash + 1), r.end) || r.begin < 0 || r.end <= r.begin) {
        setBatchError(LSBE_BAD_TIMEWINDOW, "cannot read the time window \"" + w + "\"");
        return -1;
    }
    std::string id;
    if (!setStatus(backend().addReservation(r, id))) return -1;
    std::size_t n = std::min(id.size(), std::size_t(MAX_RSV_ID_LEN - 1));
    std::memcpy(rsvId, id.data(), n);
    rsvId[n] = '\0';
    return 0;
}

LSF_API int lsb_removereservation(char *rsvId) {
    std::lock_guard<std::mutex> g(apiLock());
    clearErrors();
    if (!rsvId || !*rsvId) {
        setBatchError(LSBE_BAD_ARG);
        return -1;
    }
    return setStatus(backend().removeReservation(rsvId)) ? 0 : -1;
}
}
