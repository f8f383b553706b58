// Submission, job information, the batched query, pending reasons and kill.
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "api_state.h"

extern char **environ;

namespace lsflocal {

namespace {

// One cursor over job records: what an open or a batched query answered, with its head.
class JobStore {
public:
    JobStore() { reset(); }
    JobStore(const JobStore &) = delete;
    JobStore &operator=(const JobStore &) = delete;

    void reset() {
        text.clear();
        recs.clear();
        reasons.clear();
        ids.clear();
        head = jobInfoHead{};
        headExt.jobInfoHead = &head;
        next = 0;
        open = false;
    }

    jobInfoHeadExt *fill(const std::vector<JobRec> &jobs) {
        reset();
        recs.assign(jobs.size(), jobInfoEnt{});
        for (std::size_t i = 0; i < jobs.size(); ++i) {
            const JobRec &j = jobs[i];
            jobInfoEnt &r = recs[i];
            r.jobId = j.id;
            r.user = text.add(j.user);
            r.status = j.status;
            reasons.emplace_back(j.reasons.begin(), j.reasons.end());
            r.numReasons = int(j.reasons.size());
            r.reasonTb = r.numReasons ? reasons.back().data() : nullptr;
            r.reasons = r.numReasons ? j.reasons[0] : 0;
            r.jobPid = j.pid;
            r.submitTime = time_t(j.submitTime);
            r.startTime = time_t(j.startTime);
            r.endTime = time_t(j.endTime);
            r.cwd = text.add(j.cwd);
            r.fromHost = text.add(j.fromHost);
            r.numExHosts = int(j.exHosts.size());
            r.exHosts = r.numExHosts ? text.addList(j.exHosts) : nullptr;
            r.submit.queue = text.add(j.queue);
            r.submit.jobName = text.add(j.name);
            r.submit.command = text.add(j.command);
            r.submit.outFile = text.add(j.outFile);
            r.submit.errFile = text.add(j.errFile);
            r.submit.projectName = text.add(j.project);
            r.submit.numProcessors = j.numProcessors;
            r.exitStatus = j.exitStatus;
            r.exitInfo = j.exitInfo;
            ids.push_back(j.id);
        }
        head.numJobs = int(recs.size());
        head.jobIds = ids.data();
        open = true;
        return &headExt;
    }

    jobInfoEnt *next_(int *more) {
        if (!open || next >= recs.size()) {
            if (more) *more = 0;
            setBatchError(LSBE_EOF);
            return nullptr;
        }
        jobInfoEnt *r = &recs[next++];
        if (more) *more = int(recs.size() - next);
        return r;
    }

private:
    TextStore text;
    std::vector<jobInfoEnt> recs;
    std::deque<std::vector<int>> reasons;
    std::vector<LS_LONG_INT> ids;
    jobInfoHead head{};
    jobInfoHeadExt headExt{};
    std::size_t next = 0;
    bool open = false;
};

// Each thread has its own job information: two threads that read jobs at once each read their own.
thread_local JobStore gOpen;   // lsb_openjobinfo* / lsb_readjobinfo*
thread_local JobStore gQuery;  // lsb_queryjobinfo_ext / lsb_fetchjobinfo_ext
thread_local std::string gPendText;
thread_local std::string gReplyQueue;

constexpr std::size_t kMaxJobIdLength = 20;
constexpr std::size_t kRsvIdSize = 80;  // the caller's buffer for a reservation ID

std::string str(const char *p) { return p ? std::string(p) : std::string(); }

const char *reasonText(int r) {
    switch (r) {
    case PEND_JOB_NO_PASSWD: return "Failed to get the user's password";
    case PEND_JOB_LOGON_FAIL: return "Logon with the user's password failed";
    case PEND_QUE_JOB_LIMIT: return "The queue's job slot limit or share is reached";
    case PEND_QUE_USR_JLIMIT: return "The user's job slot limit in the queue is reached";
    case PEND_NO_MAPPING: return "Unable to determine the user account for execution";
    case PEND_HOST_DISABLED: return "The host is closed";
    case PEND_HOST_JOB_LIMIT: return "The host's job slot limit is reached";
    case PEND_QUE_HOST_JLIMIT: return "The queue's per-host job slot limit is reached";
    case PEND_HOST_USR_JLIMIT: return "The host's per-user job slot limit is reached";
    case PEND_HOST_USR_SPEC: return "Not a host the job asked for";
    case PEND_HOST_NO_USER: return "There is no such user account";
    case PEND_HOST_ADRSV_ACTIVE: return "The free job slots are held by an advance reservation";
    default: return nullptr;
    }
}

// "jobIds=(1,2) options=1 user=NAME queue=NAME"; false when it cannot be read. listed: the text names jobs.
// A listed ID that is not a whole number above 0 of at most 20 characters names no job and is skipped.
bool parseQuery(const char *text, JobQuery &q, bool &listed) {
    std::string s = str(text);
    bool haveOptions = false;
    listed = false;
    std::size_t pos = 0;
    while (true) {
        while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\t')) ++pos;
        if (pos >= s.size()) break;
        std::size_t eq = s.find('=', pos);
        if (eq == std::string::npos) return false;
        std::string key = s.substr(pos, eq - pos);
        pos = eq + 1;
        if (key == "jobIds") {
            if (listed || pos >= s.size() || s[pos] != '(') return false;
            std::size_t close = s.find(')', pos);
            if (close == std::string::npos) return false;
            std::string list = s.substr(pos + 1, close - pos - 1);
            pos = close + 1;
            listed = true;
            for (const auto &item : splitList(list, ',')) {
                int64_t id;
                if (item.size() <= kMaxJobIdLength && parseInt64(item, id) && id > 0) q.ids.push_back(id);
            }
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
    if (!haveOptions) q.selection = listed ? ALL_JOB : CUR_JOB;
    return true;
}

// Opens this thread's job information; NULL with lsberrno when it fails or nothing matches.
jobInfoHeadExt *openJobs(LS_LONG_INT jobId, char *jobName, char *userName, char *queueName, char *hostName,
                         int options) {
    clearErrors();
    gOpen.reset();
    if (jobId < 0) {
        setBatchError(LSBE_BAD_ARG);
        return nullptr;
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
    if (!setStatus(backend().jobs(q, jobs))) return nullptr;
    if (jobs.empty()) {
        setBatchError(LSBE_NO_JOB);
        return nullptr;
    }
    return gOpen.fill(jobs);
}

}  // namespace

}  // namespace lsflocal

using namespace lsflocal;

extern "C" {

LS_LONG_INT lsb_submit(struct submit *req, struct submitReply *reply) {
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
    if (req->options3 & SUB3_APP) r.app = str(req->app);
    r.numProcessors = req->numProcessors > 0 ? req->numProcessors : 1;
    r.maxNumProcessors = req->maxNumProcessors > r.numProcessors ? req->maxNumProcessors : r.numProcessors;
    if (req->rLimits[LSF_RLIMIT_RUN] > 0) r.runLimit = req->rLimits[LSF_RLIMIT_RUN];
    if (req->beginTime > 0) r.beginTime = req->beginTime;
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
    // The esub names go with the submission from the caller's environment, as LSF hands them to its esub.
    if (const char *v = std::getenv("LSB_SUB_ADDITIONAL")) r.subAdditional = v;
    int64_t id = -1;
    Status st = backend().submit(r, id, gReplyQueue);
    if (reply) reply->queue = gReplyQueue.data();
    if (!setStatus(st)) return -1;
    return id;
}

int lsb_openjobinfo(LS_LONG_INT jobId, char *jobName, char *userName, char *queueName, char *hostName,
                    int options) {
    std::lock_guard<std::mutex> g(apiLock());
    jobInfoHeadExt *head = openJobs(jobId, jobName, userName, queueName, hostName, options);
    return head ? head->jobInfoHead->numJobs : -1;
}

struct jobInfoHeadExt *lsb_openjobinfo_a_ext(LS_LONG_INT jobId, char *jobName, char *userName, char *queueName,
                                             char *hostName, int options) {
    std::lock_guard<std::mutex> g(apiLock());
    return openJobs(jobId, jobName, userName, queueName, hostName, options);
}

struct jobInfoEnt *lsb_readjobinfo(int *more) {
    std::lock_guard<std::mutex> g(apiLock());
    return gOpen.next_(more);
}

struct jobInfoEnt *lsb_readjobinfo_cond(int *more, struct jobInfoHeadExt *jInfoHExt) {
    (void)jInfoHExt;  // the thread's open job information
    return lsb_readjobinfo(more);
}

void lsb_closejobinfo(void) {
    gOpen.reset();
    gQuery.reset();
}

struct jobInfoHeadExt *lsb_queryjobinfo_ext(int numCols, long *colIndexs, char *query) {
    std::lock_guard<std::mutex> g(apiLock());
    clearErrors();
    gQuery.reset();
    JobQuery q;
    if (numCols < 0 || (numCols > 0 && !colIndexs)) {
        setBatchError(LSBE_BAD_ARG, "bad column list");
        return nullptr;
    }
    if (numCols > 0) {
        q.fieldMask = 1u << LSFLOCAL_COL_JOBID;
        for (int i = 0; i < numCols; ++i) {
            if (colIndexs[i] < 0 || colIndexs[i] >= LSFLOCAL_COL_COUNT) {
                setBatchError(LSBE_BAD_ARG, "unknown column " + std::to_string(colIndexs[i]));
                return nullptr;
            }
            q.fieldMask |= 1u << colIndexs[i];
        }
    }
    bool listed = false;
    if (!parseQuery(query, q, listed)) {
        setBatchError(LSBE_BAD_ARG, "cannot read the query \"" + str(query) + "\"");
        return nullptr;
    }
    std::vector<JobRec> jobs;
    // A list that names no job asks about none: the service would answer every job.
    if (!(listed && q.ids.empty()) && !setStatus(backend().jobs(q, jobs))) return nullptr;
    return gQuery.fill(jobs);
}

struct jobInfoEnt *lsb_fetchjobinfo_ext(int *more, int numCols, long *colIndexs, char *query,
                                        struct jobInfoHeadExt *jInfoHExt) {
    (void)numCols;  // those of the thread's query
    (void)colIndexs;
    (void)query;
    (void)jInfoHExt;
    std::lock_guard<std::mutex> g(apiLock());
    return gQuery.next_(more);
}

char *lsb_pendreason(int numReasons, int *rsTb, struct jobInfoHead *jInfoH, struct loadIndexLog *ld,
                     int clusterId) {
    (void)jInfoH;
    (void)ld;
    (void)clusterId;
    gPendText.clear();
    for (int i = 0; rsTb && i < numReasons; ++i) {
        int reason = rsTb[i] & 0xffff;  // the high bits number the host of a host-specific reason
        const char *t = reasonText(reason);
        std::string line = t ? std::string(t) : backend().pendingReasonText(reason);
        if (line.empty()) line = "Pending reason " + std::to_string(reason);
        gPendText += " " + line + ";\n";
    }
    if (gPendText.empty()) gPendText = " No pending reason;\n";
    return gPendText.data();
}

int lsb_forcekilljob(LS_LONG_INT jobId) {
    std::lock_guard<std::mutex> g(apiLock());
    clearErrors();
    if (jobId <= 0) {
        setBatchError(LSBE_BAD_ARG);
        return -1;
    }
    return setStatus(backend().kill(jobId)) ? 0 : -1;
}

int lsb_addreservation(struct addRsvRequest *request, char *rsvId) {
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
        setBatchError(LSBE_BAD_TIME, "cannot read the time window \"" + w + "\"");
        return -1;
    }
    std::string id;
    if (!setStatus(backend().addReservation(r, id))) return -1;
    std::size_t n = std::min(id.size(), kRsvIdSize - 1);
    std::memcpy(rsvId, id.data(), n);
    rsvId[n] = '\0';
    return 0;
}

int lsb_removereservation(char *rsvId) {
    std::lock_guard<std::mutex> g(apiLock());
    clearErrors();
    if (!rsvId || !*rsvId) {
        setBatchError(LSBE_BAD_ARG);
        return -1;
    }
    return setStatus(backend().removeReservation(rsvId)) ? 0 : -1;
}
}
