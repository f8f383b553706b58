/*
 * Stands between the plug-in under test and the batch library, and records each submit, kill,
 * job-information open, batched query, host query and queue query in globals that tests read and
 * reset. Each __wrap_ function records its call and then passes it to its __real_ counterpart,
 * unchanged except for the fetch wrapper. When alterRecord or reorderAnswer is set, the fetch
 * wrapper can change records or serve them in another order. pluginJobs builds the private grid
 * and installs the fake clock, then runs initGrid and connectGrid. It turns jobSpec values into
 * provider calls, drives status passes, and gathers the log lines and status reports. Its
 * destructor kills jobs that are still live, then disconnects and terminates the context.
 */
#include "jobs_fixture.h"

#include <dlfcn.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <cstring>
#include <ostream>
#include <thread>

std::vector<capturedRequest> submitted;
std::function<void()> beforeSubmit;
std::vector<int64_t> killed;
long jobInfoOpens = 0;
long batchedQueries = 0;
std::string lastOpenUser;
std::string lastQueryText;
std::function<void(jobInfoEnt &)> alterRecord;
long hostQueries = 0;
long queueQueries = 0;
long serviceConnections = 0;
std::function<void(std::vector<int64_t> &)> reorderAnswer;

namespace {

// The records of the batched query as the service answered them, served in the order reorderAnswer makes.
struct reorderedAnswer {
    // Owned copies of a record's status and host names, so they do not depend on the pointer the
    // library returned.
    struct record {
        int status;
        std::vector<std::string> hosts;
    };
    // Records are keyed by job ID. If the service answers the same ID twice, the later status
    // wins, the host lists are appended, and the ID appears twice in order.
    std::map<int64_t, record> records;
    std::vector<int64_t> order;
    // Index into order of the next ID to serve.
    size_t next = 0;
    // Set once the current query's answer has been read in full. __wrap_lsb_queryjobinfo_ext
    // resets it for each new query.
    bool taken = false;
    // The single record handed to the plug-in. Each fetch call overwrites it, together with
    // hostPointers, so a returned pointer is good only until the next call.
    jobInfoEnt served{};
    std::vector<char *> hostPointers;
};
reorderedAnswer reordered;

} // namespace

const char *const twoHostGrid = "host hostA slots=2 mem=4000\n"
                                "host hostB slots=2 mem=4000\n"
                                "queue normal\n"
                                "queue night\n";

extern "C" {
LS_LONG_INT __real_lsb_submit(struct submit *req, struct submitReply *reply);
int __real_lsb_forcekilljob(LS_LONG_INT jobId);
jobInfoHeadExt *__real_lsb_openjobinfo_a_ext(LS_LONG_INT jobId, char *jobName, char *userName, char *queueName,
                                             char *hostName, int options);
jobInfoHeadExt *__real_lsb_queryjobinfo_ext(int numCols, long *colIndexs, char *query);
jobInfoEnt *__real_lsb_fetchjobinfo_ext(int *more, int numCols, long *colIndexs, char *query,
                                        jobInfoHeadExt *jInfoHExt);
hostInfoEnt *__real_lsb_hostinfo_ex(char **hosts, int *numHosts, char *resReq, int options);
queueInfoEnt *__real_lsb_queueinfo(char **queues, int *numQueues, char *hostName, char *userName, int options);

// The plug-in's requests are recorded, then go to the service as they are.
LS_LONG_INT __wrap_lsb_submit(struct submit *req, struct submitReply *reply) {
    auto text = [](const char *s) { return s != nullptr ? std::string(s) : std::string(); };
    capturedRequest r;
    r.options = req->options;
    r.options2 = req->options2;
#if LSF_VERSION >= 7
    r.options3 = req->options3;
    r.app = text(req->app);
#endif
    // Taken from the process environment at the time of the call, not from the request.
    r.esub = text(std::getenv("LSB_SUB_ADDITIONAL"));
    r.command = text(req->command);
    r.jobName = text(req->jobName);
    r.queue = text(req->queue);
    r.resReq = text(req->resReq);
    r.outFile = text(req->outFile);
    r.errFile = text(req->errFile);
    r.project = text(req->projectName);
    r.userGroup = text(req->userGroup);
    r.jobGroup = text(req->jobGroup);
    r.sla = text(req->sla);
    for (int i = 0; i < req->numAskedHosts; ++i)
        r.hosts.push_back(text(req->askedHosts[i]));
    r.processors = req->numProcessors;
    r.maxProcessors = req->maxNumProcessors;
    r.userPriority = req->userPriority;
    r.runLimit = req->rLimits[LSF_RLIMIT_RUN];
    // Copies exactly correlatorSize bytes from the pointer. A null correlator leaves the vector
    // empty.
    if (req->correlator != nullptr) {
        auto *bytes = static_cast<unsigned char *>(req->correlator);
        r.correlator.assign(bytes, bytes + correlatorSize);
    }
    submitted.push_back(r);
    if (beforeSubmit)
        beforeSubmit();
    return __real_lsb_submit(req, reply);
}

// The ID is recorded before the kill is forwarded, so it is recorded even when the kill fails.
int __wrap_lsb_forcekilljob(LS_LONG_INT jobId) {
    killed.push_back(jobId);
    return __real_lsb_forcekilljob(jobId);
}

jobInfoHeadExt *__wrap_lsb_openjobinfo_a_ext(LS_LONG_INT jobId, char *jobName, char *userName, char *queueName,
                                             char *hostName, int options) {
    ++jobInfoOpens;
    // A null user is stored as "<null>", so tests can tell it apart from an empty name.
    lastOpenUser = userName != nullptr ? userName : "<null>";
    return __real_lsb_openjobinfo_a_ext(jobId, jobName, userName, queueName, hostName, options);
}

jobInfoHeadExt *__wrap_lsb_queryjobinfo_ext(int numCols, long *colIndexs, char *query) {
    ++batchedQueries;
    lastQueryText = query != nullptr ? query : "";
    // Drops the previous query's reordered records and position, so a new query starts from a
    // fresh answer.
    reordered = reorderedAnswer{};
    return __real_lsb_queryjobinfo_ext(numCols, colIndexs, query);
}

// When reorderAnswer is unset, the call passes through and alterRecord may change each non-null
// record. When it is set, the first call drains the whole real answer and lets the hook reorder
// the ID list, and each call after that serves one ID. For example, if the service answers 5,6,7
// and the hook reverses them, the calls return 7 (more=2), then 6 (1), then 5 (0), then nullptr
// (0).
jobInfoEnt *__wrap_lsb_fetchjobinfo_ext(int *more, int numCols, long *colIndexs, char *query,
                                        jobInfoHeadExt *jInfoHExt) {
    if (!reorderAnswer) {
        jobInfoEnt *record = __real_lsb_fetchjobinfo_ext(more, numCols, colIndexs, query, jInfoHExt);
        if (record != nullptr && alterRecord)
            alterRecord(*record);
        return record;
    }
    if (!reordered.taken) {
        reordered.taken = true;
        // Reads until the library returns null, passing nullptr for more because only the records
        // are needed here.
        while (jobInfoEnt *r = __real_lsb_fetchjobinfo_ext(nullptr, numCols, colIndexs, query, jInfoHExt)) {
            auto &kept = reordered.records[r->jobId];
            kept.status = r->status;
            for (int i = 0; i < r->numExHosts; ++i)
                kept.hosts.emplace_back(r->exHosts[i]);
            reordered.order.push_back(r->jobId);
        }
        reorderAnswer(reordered.order);
    }
    // *more is cleared first, so the end-of-list return also reports 0.
    if (more != nullptr)
        *more = 0;
    if (reordered.next >= reordered.order.size())
        return nullptr;
    // If the hook adds an ID the service never answered, records[id] creates it, and it is served
    // with status 0 and no hosts.
    int64_t id = reordered.order[reordered.next++];
    auto &kept = reordered.records[id];
    // The pointers point into the strings kept in records, which stay valid until the next batched
    // query resets reordered.
    reordered.hostPointers.clear();
    for (auto &h : kept.hosts)
        reordered.hostPointers.push_back(h.data());
    // Zeroes every field, so only jobId, status and the host list carry data.
    reordered.served = jobInfoEnt{};
    reordered.served.jobId = id;
    reordered.served.status = kept.status;
    reordered.served.numExHosts = static_cast<int>(kept.hosts.size());
    reordered.served.exHosts = reordered.hostPointers.data();
    if (more != nullptr)
        *more = static_cast<int>(reordered.order.size() - reordered.next);
    return &reordered.served;
}

// Counts each call before forwarding it. Tests set the counter to 0 before the part they measure.
hostInfoEnt *__wrap_lsb_hostinfo_ex(char **hosts, int *numHosts, char *resReq, int options) {
    ++hostQueries;
    return __real_lsb_hostinfo_ex(hosts, numHosts, resReq, options);
}

queueInfoEnt *__wrap_lsb_queueinfo(char **queues, int *numQueues, char *hostName, char *userName, int options) {
    ++queueQueries;
    return __real_lsb_queueinfo(queues, numQueues, hostName, userName, options);
}

// The library's connections, counted on their way to the C library (exported, so that it stands in front of the
// C library's for the client library too).
__attribute__((visibility("default"))) int connect(int fd, const struct sockaddr *addr, socklen_t len) {
    static auto real = reinterpret_cast<int (*)(int, const struct sockaddr *, socklen_t)>(dlsym(RTLD_NEXT, "connect"));
    ++serviceConnections;
    return real(fd, addr, len);
}
}

// Lets gtest print a readable request when a comparison fails. The options are shown in hex, and
// the correlator only by its length.
void PrintTo(const capturedRequest &r, std::ostream *os) {
    *os << std::hex << "{options=0x" << r.options << " options2=0x" << r.options2 << " options3=0x" << r.options3
        << std::dec << " command='" << r.command << "' jobName='" << r.jobName << "' queue='" << r.queue
        << "' resReq='" << r.resReq << "' out='" << r.outFile << "' err='" << r.errFile << "' project='"
        << r.project << "' userGroup='" << r.userGroup << "' jobGroup='" << r.jobGroup << "' sla='" << r.sla
        << "' app='" << r.app << "' esub='" << r.esub << "' hosts=[";
    for (const auto &h : r.hosts)
        *os << h << ' ';
    *os << "] procs=" << r.processors << '/' << r.maxProcessors << " priority=" << r.userPriority
        << " runLimit=" << r.runLimit << " correlator=" << r.correlator.size() << " bytes}";
}

// Counts each read and returns the current milliseconds. The time moves only through sleep and
// advance.
int64_t fakeClock::now(void *data) {
    auto *c = static_cast<fakeClock *>(data);
    ++c->reads;
    return c->ms;
}

// Moves the clock by the requested milliseconds instead of waiting, so a plug-in wait takes no
// real time. For example, five 1000 ms sleeps add 5000.
void fakeClock::sleep(void *data, int32_t ms) {
    auto *c = static_cast<fakeClock *>(data);
    ++c->sleeps;
    c->ms += ms;
}

// Clears submitted and killed, but leaves the counters for tests to reset. The clock starts at the
// wall-clock seconds times 1000, plus 250. It is given to setPlugClock before initGrid, and
// withdrawn in the destructor.
pluginJobs::pluginJobs(const std::string &config, const std::string &connectionOptions)
    : grid(config), connectionText(connectionOptions) {
    submitted.clear();
    killed.clear();
    clock.ms = static_cast<int64_t>(std::time(nullptr)) * 1000 + 250;
    setPlugClock(&clock.clock);
    // After a failure, connection stays null. The destructor checks both pointers before using
    // them.
    if (initGrid(this, logSink, statusSink, &context) != PROVIDER_OK) {
        ADD_FAILURE() << "initGrid failed";
        return;
    }
    connectParms parms{};
    parms.size = sizeof parms;
    // The text points into the member connectionText, so it stays valid as long as the fixture
    // does.
    parms.options = providerText{connectionText.data(), static_cast<int32_t>(connectionText.size())};
    if (context->connectGrid(context, this, &parms, &connection) != PROVIDER_OK)
        ADD_FAILURE() << "connectGrid failed";
}

// Kills, through the real library call so that killed is left alone, each job on the connection
// that has a positive ID, is known to the service and has not ended. Only then does it disconnect
// and terminate.
pluginJobs::~pluginJobs() {
    if (connection != nullptr) {
        // No job of a test outlives it.
        for (jobNode *node = connection->firstJob; node != nullptr; node = node->next)
            if (node->jobId > 0 && batchStatus(node->jobId) >= 0 && !jobHasEnded(batchStatus(node->jobId)))
                __real_lsb_forcekilljob(node->jobId);
        context->disconnectGrid(context, connection);
    }
    if (context != nullptr)
        context->termGrid(context);
    setPlugClock(nullptr);
}

// The strings are copied into non-const locals, because providerText takes char pointers from
// data(). jobDesc points into these locals, which live only until startJob returns. An empty name
// or correlator becomes {nullptr, 0}, while empty options still give a pointer with length 0.
int32_t pluginJobs::start(const jobSpec &spec, jobHandle **handle) {
    std::string command = spec.command, options = spec.options, name = spec.name, correlator = spec.correlator;
    std::vector<std::string> arguments = spec.arguments, hosts = spec.hosts, resources = spec.resources;
    auto texts = [](std::vector<std::string> &list) {
        std::vector<providerText> out;
        for (auto &s : list)
            out.push_back(providerText{s.data(), static_cast<int32_t>(s.size())});
        return out;
    };
    auto one = [](std::string &s) { return providerText{s.data(), static_cast<int32_t>(s.size())}; };
    std::vector<providerText> argumentTexts = texts(arguments), hostTexts = texts(hosts),
                              resourceTexts = texts(resources);
    jobDesc job{};
    job.size = sizeof job;
    job.command = one(command);
    job.arguments = argumentTexts.data();
    job.argumentCount = static_cast<int32_t>(argumentTexts.size());
    job.resources = resourceTexts.data();
    job.resourceCount = static_cast<int32_t>(resourceTexts.size());
    job.jobName = name.empty() ? providerText{nullptr, 0} : one(name);
    job.jobOptions = one(options);
    job.armCorrelator = correlator.empty() ? providerText{nullptr, 0} : one(correlator);
    job.flags = spec.flags;
    job.hosts = hostTexts.data();
    job.hostCount = static_cast<int32_t>(hostTexts.size());
    job.mpiProcesses = spec.mpiProcesses;
    job.processesPerHost = spec.processesPerHost;
    return context->startJob(context, connection, &job, handle);
}

// Returns the handle even when the submission failed, so callers can go on after the recorded
// failure.
jobHandle *pluginJobs::started(const jobSpec &spec) {
    jobHandle *handle = nullptr;
    int32_t result = start(spec, &handle);
    EXPECT_EQ(result, PROVIDER_OK) << "submission of " << spec.command;
    EXPECT_NE(handle, nullptr);
    return handle;
}

// Makes up to 600 passes with a real 50 ms pause after each failed check, which is about 30 s in
// all. The fake clock moves by step seconds before every pass, so with step 0 it stays where it
// is.
bool pluginJobs::passUntil(const std::function<bool()> &pred, int64_t step) {
    for (int i = 0; i < 600; ++i) {
        clock.advance(step);
        context->jobStatusCheck(context, connection);
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// Asks the service directly. lsb_closejobinfo runs even when the open or read found nothing, and
// -1 means no record was read.
int pluginJobs::batchStatus(int64_t jobId) {
    int status = -1;
    if (jobInfoHeadExt *head = lsb_openjobinfo_a_ext(jobId, nullptr, nullptr, nullptr, nullptr, ALL_JOB)) {
        if (jobInfoEnt *record = lsb_readjobinfo_cond(nullptr, head))
            status = record->status;
    }
    lsb_closejobinfo();
    return status;
}

// Only polls the service. It neither moves the fake clock nor runs status passes, and gives up
// after 600 tries 50 ms apart.
bool pluginJobs::waitForBatchStatus(int64_t jobId, int status) {
    for (int i = 0; i < 600; ++i) {
        if (batchStatus(jobId) == status)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// Matches only the exact level, and a part of the text is enough.
bool pluginJobs::logged(int32_t level, const std::string &part) const {
    for (const auto &[l, text] : logs)
        if (l == level && text.find(part) != std::string::npos)
            return true;
    return false;
}

// Walks the connection's job list, so connection must be non-null.
int64_t pluginJobs::jobCount() const {
    int64_t n = 0;
    for (jobNode *node = connection->firstJob; node != nullptr; node = node->next)
        ++n;
    return n;
}

// Copies exactly length characters, so the message text needs no terminating null.
void pluginJobs::logSink(void *userData, int32_t level, const providerText *message) {
    static_cast<pluginJobs *>(userData)->logs.emplace_back(level, std::string(message->text, message->length));
}

// connUser is the fixture, because the constructor passes this to connectGrid. The report is
// stored before onReport runs, so the hook already finds it in reports.
void pluginJobs::statusSink(void *connUser, jobHandle *job, providerText *hosts, int32_t state) {
    auto *self = static_cast<pluginJobs *>(connUser);
    statusReport report{job, std::string(job->text, job->length),
                        hosts->text != nullptr ? std::string(hosts->text, hosts->length) : std::string("<null>"),
                        state};
    self->reports.push_back(report);
    if (self->onReport)
        self->onReport(report);
}
