// A plug-in connection on a private local grid, with a clock the test moves, the status reports and log lines
// it receives, and the submission requests and kills the plug-in makes.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "jobs.h"
#include "lsfapi.h"
#include "lsftestgrid.h"

// A submission request as the plug-in handed it to the library.
struct capturedRequest {
    int options = 0, options2 = 0, options3 = 0;
    std::string command, jobName, queue, resReq, outFile, errFile, project, userGroup, jobGroup, sla, app;
    std::string esub; // LSB_SUB_ADDITIONAL of the environment the request was submitted in
    std::vector<std::string> hosts;
    int processors = 1, maxProcessors = 1, userPriority = 0, runLimit = -1;
    std::vector<unsigned char> correlator; // empty: none
    bool operator==(const capturedRequest &) const = default;
};
void PrintTo(const capturedRequest &r, std::ostream *os);

// Every lsb_submit call and every force kill the code under test made, in order.
extern std::vector<capturedRequest> submitted;
// When set, runs before each lsb_submit call reaches the library (after it is recorded).
extern std::function<void()> beforeSubmit;
extern std::vector<int64_t> killed;
// The job-information opens and batched queries made (tests set them to 0), the user the last open named, and the
// text of the last batched query.
extern long jobInfoOpens;
extern long batchedQueries;
extern std::string lastOpenUser;
extern std::string lastQueryText;
// When set, changes each record of a batched query (not a reordered one) before the plug-in reads it.
extern std::function<void(jobInfoEnt &)> alterRecord;
// The batch host and queue queries made (tests set them to 0), and the connections the library made to the
// service.
extern long hostQueries;
extern long queueQueries;
extern long serviceConnections;
// When set, the records of each batched query come in the order it makes of their job IDs (in the order the
// service answered) instead.
extern std::function<void(std::vector<int64_t> &)> reorderAnswer;

// Milliseconds the plug-in reads, moved by its sleeps and by the test.
struct fakeClock {
    int64_t ms = 0;
    int sleeps = 0;
    int reads = 0;
    plugClock clock{now, sleep, this};
    static int64_t now(void *data);
    static void sleep(void *data, int32_t ms);
    void advance(int64_t seconds) { ms += seconds * 1000; }
};

// A job as the caller describes it.
struct jobSpec {
    std::string command = "/bin/true";
    std::vector<std::string> arguments;
    std::string options;
    std::string name;
    std::vector<std::string> hosts;
    std::vector<std::string> resources;
    std::string correlator;
    uint32_t flags = 0;
    int32_t mpiProcesses = 0;
    int32_t processesPerHost = 0;
};

struct statusReport {
    jobHandle *handle;
    std::string job;
    std::string hosts; // "<null>" when the text is NULL
    int32_t state;
};

// Two hosts of two slots (mem 4000) and the queues normal and night.
extern const char *const twoHostGrid;

class pluginJobs {
public:
    explicit pluginJobs(const std::string &config = twoHostGrid, const std::string &connectionOptions = "");
    ~pluginJobs();
    pluginJobs(const pluginJobs &) = delete;
    pluginJobs &operator=(const pluginJobs &) = delete;

    int32_t start(const jobSpec &spec, jobHandle **handle);
    // Submits and fails the test unless the submission succeeded; the job's handle.
    jobHandle *started(const jobSpec &spec);
    // Runs status passes (moving the clock by step seconds before each) until pred holds; false after ~30 s.
    bool passUntil(const std::function<bool()> &pred, int64_t step = 0);
    // The batch status of a job, read from the service (-1 when it has none).
    static int batchStatus(int64_t jobId);
    bool waitForBatchStatus(int64_t jobId, int status);
    bool logged(int32_t level, const std::string &part) const;
    int64_t jobCount() const;

    LsfTestGrid grid;
    fakeClock clock;
    providerContext *context = nullptr;
    pluginConnection *connection = nullptr;
    std::vector<statusReport> reports;
    std::vector<std::pair<int32_t, std::string>> logs;
    std::function<void(const statusReport &)> onReport;

private:
    std::string connectionText;
    static void logSink(void *userData, int32_t level, const providerText *message);
    static void statusSink(void *connUser, jobHandle *job, providerText *hosts, int32_t state);
};
