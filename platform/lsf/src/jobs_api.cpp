// Submission, job information, the batched query, pending reasons and kill.
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

#include "api_state.h"

extern char **environ;

namespace lsflocal {

namespace {

// Large answers (a batched query of many jobs) reuse the heap instead of fresh pages each time: the process's
// heap keeps what it frees, as the service's does, from the first job query on.
void tuneHeap() {
    static std::once_flag once;
    std::call_once(once, [] {
        mallopt(M_MMAP_THRESHOLD, 64 << 20);
        mallopt(M_TRIM_THRESHOLD, 256 << 20);
    });
}

// One cursor over job records: what an open or a batched query answered, with its head. The answer stays in its
// wire form; each read builds its record in place, in one record and text storage kept from read to read (the
// record a read returns is valid until the next read of the same cursor).
class JobStore {
public:
    JobStore() { reset(); }
    JobStore(const JobStore &) = delete;
    JobStore &operator=(const JobStore &) = delete;

    void reset() {
        answer.clear();
        ids.clear();
        head = jobInfoHead{};
        headExt.jobInfoHead = &head;
        next = 0;
        open = false;
    }

    // The answer to fill; then opened() makes the head.
    JobAnswer &fill() {
        tuneHeap();
        reset();
        return answer;
    }
    jobInfoHeadExt *opened() {
        ids.resize(answer.size());
        for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = answer.id(i);
        head.numJobs = int(ids.size());
        head.jobIds = ids.data();
        open = true;
        return &headExt;
    }

    jobInfoEnt *next_(int *more) {
        if (!open || next >= answer.size()) {
            if (more) *more = 0;
            setBatchError(LSBE_EOF);
            return nullptr;
        }
        if (!build(next++)) {
            // A record the service sent malformed: the answer ends here.
            next = answer.size();
            if (more) *more = 0;
            setBatchError(LSBE_PROTOCOL, "malformed answer from the batch service");
            return nullptr;
        }
        if (more) *more = int(answer.size() - next);
        return &rec;
    }

private:
    JobAnswer answer;
    std::vector<LS_LONG_INT> ids;
    jobInfoHead head{};
    jobInfoHeadExt headExt{};
    std::size_t next = 0;
    bool open = false;
    // The record a read hands out, and what its pointers point into.
    jobInfoEnt rec{};
    std::string text;
    std::vector<char *> hosts;
    std::vector<int> reasons;

    bool build(std::size_t i) {
        JobView j;
        if (!answer.read(i, j)) return false;
        // Each text with its NUL, one after another; the pointers are set once the storage no longer moves.
        text.clear();
        auto put = [&](std::string_view t) {
            std::size_t at = text.size();
            text.append(t);
            text.push_back('\0');
            return at;
        };
        std::size_t user = put(j.user), cwd = put(j.cwd), fromHost = put(j.fromHost), queue = put(j.queue),
                    name = put(j.name), command = put(j.command), outFile = put(j.outFile), errFile = put(j.errFile),
                    project = put(j.project);
        std::size_t firstHost = text.size();
        if (!j.exHosts.empty()) put(j.exHosts);
        reasons.clear();
        forEachReason(j.reasons, [&](int32_t r) { reasons.push_back(r); });

        rec = jobInfoEnt{};
        char *base = text.data();
        rec.jobId = j.id;
        rec.user = base + user;
        rec.status = j.status;
        rec.numReasons = int(reasons.size());
        rec.reasonTb = reasons.empty() ? nullptr : reasons.data();
        rec.reasons = reasons.empty() ? 0 : reasons[0];
        rec.jobPid = j.pid;
        rec.submitTime = time_t(j.submitTime);
        rec.startTime = time_t(j.startTime);
        rec.endTime = time_t(j.endTime);
        rec.cwd = base + cwd;
        rec.fromHost = base + fromHost;
        hosts.clear();
        if (!j.exHosts.empty()) {
            // The names, split where they lie: each blank becomes the end of a name.
            char *at = base + firstHost, *end = at + j.exHosts.size();
            hosts.push_back(at);
            for (char *c = at; c < end; ++c)
                if (*c == ' ') {
                    *c = '\0';
                    hosts.push_back(c + 1);
                }
            rec.numExHosts = int(hosts.size());
            hosts.push_back(nullptr);
            rec.exHosts = hosts.data();
        }
        rec.submit.queue = base + queue;
        rec.submit.jobName = base + name;
        rec.submit.command = base + command;
        rec.submit.outFile = base + outFile;
        rec.submit.errFile = base + errFile;
        rec.submit.projectName = base + project;
        rec.submit.numProcessors = j.numProcessors;
        rec.exitStatus = j.exitStatus;
        rec.exitInfo = j.exitInfo;
        return true;
    }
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
    case PEND_JOB_START_TIME: return "The job waits for its begin time";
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
            std::string_view list = std::string_view(s).substr(pos + 1, close - pos - 1);
            pos = close + 1;
            listed = true;
            q.ids.reserve(std::size_t(std::count(list.begin(), list.end(), ',')) + 1);
            for (std::size_t start = 0; start <= list.size();) {
                std::size_t comma = std::min(list.find(',', start), list.size());
                std::string_view item = list.substr(start, comma - start);
                int64_t id;
                if (item.size() <= kMaxJobIdLength && parseInt64(item, id) && id > 0) q.ids.push_back(id);
                start = comma + 1;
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
    // New job information takes the place of what the thread had open: it is a fresh look at the batch system.
    gOpen.reset();
    backend().endJobQueries();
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
    JobAnswer &answer = gOpen.fill();
    if (!setStatus(backend().answerJobs(q, answer))) return nullptr;
    if (answer.size() == 0) {
        setBatchError(LSBE_NO_JOB);
        return nullptr;
    }
    return gOpen.opened();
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
    if (req->beginTime < 0) {
        setBatchError(LSBE_BAD_TIME, "bad begin time " + std::to_string(req->beginTime) + ": 0 means none");
        return -1;
    }
    r.beginTime = req->beginTime;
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
    backend().endJobQueries();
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
    JobAnswer &answer = gQuery.fill();
    // A list that names no job asks about none: the service would answer every job.
    if (!(listed && q.ids.empty()) && !setStatus(backend().answerJobs(q, answer))) return nullptr;
    return gQuery.opened();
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
