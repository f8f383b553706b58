// The status pass: the state table, running and final reports, the pending-time limit, fatal pending reasons,
// the query text, and which node a record belongs to.
#include <algorithm>
#include <iterator>
#include <map>

#include "jobs_fixture.h"
#include "testhooks.h"

namespace {

struct stateCase {
    int lsfStatus;
    int32_t state;
    bool ended;
};

TEST(JobStateTable, MapsEveryBatchStatus) {
    const stateCase cases[] = {
        {0x1, JOB_STATE_PENDING, false},   {0x2, JOB_STATE_PENDING, false}, {0x200, JOB_STATE_PENDING, false},
        {0x4, JOB_STATE_RUNNING, false},   {0x8, JOB_STATE_RUNNING, false}, {0x10, JOB_STATE_RUNNING, false},
        {0x40, JOB_STATE_DONE, true},      {0x80, JOB_STATE_DONE, true},    {0xC0, JOB_STATE_DONE, true},
        {0x20, JOB_STATE_FAILED, true},    {0x100, JOB_STATE_FAILED, false}, {0x140, JOB_STATE_FAILED, true},
        {0x0, JOB_STATE_UNDETERMINED, false}, {0x10000, JOB_STATE_UNDETERMINED, false},
        {0x5, JOB_STATE_UNDETERMINED, false}, {0x60, JOB_STATE_UNDETERMINED, false},
    };
    for (const stateCase &c : cases) {
        EXPECT_EQ(jobStateOf(c.lsfStatus), c.state) << "status 0x" << std::hex << c.lsfStatus;
        EXPECT_EQ(jobHasEnded(c.lsfStatus), c.ended) << "status 0x" << std::hex << c.lsfStatus;
    }
}

// Keeps every job that asks for hostB pending.
void closeHostB() { ASSERT_EQ(lsflocal_set_host_status("hostB", HOST_STAT_LOCKED), 0); }

struct realStateCase {
    const char *name;
    jobSpec job;
    int32_t state;
};

TEST(StatusPass, ReportsTheStatesOfRealJobs) {
    pluginJobs grid;
    closeHostB();
    const realStateCase cases[] = {
        {"done", {.command = "exit", .arguments = {"0"}}, JOB_STATE_DONE},
        {"exited", {.command = "exit", .arguments = {"3"}}, JOB_STATE_FAILED},
        {"running", {.command = "sleep", .arguments = {"30"}, .options = "HOST=hostA"}, JOB_STATE_RUNNING},
        {"pending", {.options = "HOST=hostB"}, JOB_STATE_PENDING},
    };
    std::vector<jobHandle *> handles;
    for (const auto &c : cases)
        handles.push_back(grid.started(c.job));
    auto stateOf = [&](jobHandle *h) {
        int32_t last = JOB_STATE_PENDING; // not reported: still the starting state
        for (const auto &r : grid.reports)
            if (r.handle == h)
                last = r.state;
        return last;
    };
    bool settled = grid.passUntil([&] {
        for (size_t i = 0; i < handles.size(); ++i)
            if (stateOf(handles[i]) != cases[i].state)
                return false;
        return true;
    });
    for (size_t i = 0; i < handles.size(); ++i)
        EXPECT_EQ(stateOf(handles[i]), cases[i].state) << cases[i].name;
    ASSERT_TRUE(settled);
    // getJobStatus agrees with the pass.
    for (size_t i = 0; i < handles.size(); ++i) {
        jobStatusInfo info{};
        info.size = sizeof info;
        ASSERT_EQ(grid.context->getJobStatus(grid.context, grid.connection, handles[i], &info), PROVIDER_OK);
        EXPECT_EQ(info.state, cases[i].state) << cases[i].name;
        grid.context->freeHostList(grid.context, grid.connection, &info.hosts);
    }
}

TEST(StatusPass, ReportsARunningJobOnceWithItsHosts) {
    pluginJobs grid;
    jobHandle *handle = grid.started({.command = "sleep", .arguments = {"30"}, .options = "HOST=hostA"});
    ASSERT_TRUE(grid.passUntil([&] { return !grid.reports.empty(); }));
    for (int i = 0; i < 3; ++i)
        grid.context->jobStatusCheck(grid.context, grid.connection);
    ASSERT_EQ(grid.reports.size(), 1u);
    EXPECT_EQ(grid.reports[0].handle, handle);
    EXPECT_EQ(grid.reports[0].state, JOB_STATE_RUNNING);
    EXPECT_EQ(grid.reports[0].hosts, "hostA");
    EXPECT_EQ(std::string(grid.connection->firstJob->executionHosts.text), "hostA");
}

// A job that started and ended between two passes, the last of which saw it pending: its record shows that it ran
// (a start time, or execution hosts), and the caller hears that it ran, with its hosts, and then its end. A job
// that ended without ever running is only reported ended. A caller that lets go of the job when it hears that it
// ran hears nothing more of it. The start times are asked only of the jobs whose records name no host.
TEST(StatusPass, AJobThatRanBetweenTwoPassesIsReportedRunningThenEnded) {
    pluginJobs grid;
    closeHostB();
    using reportList = std::vector<std::pair<int32_t, std::string>>;
    auto noHosts = [](jobInfoEnt &r) {
        r.numExHosts = 0;
        r.exHosts = nullptr;
    };
    const struct {
        const char *name;
        jobSpec job;
        int endStatus;
        std::function<void(jobInfoEnt &)> shows; // what of its record the batch system gives
        reportList reports;
        bool killPending = false;
        bool letGoWhenRunning = false; // the caller lets go of the job when it hears that it ran
    } cases[] = {
        {"exits 3", {.command = "exit", .arguments = {"3"}, .options = "HOST=hostA"}, JOB_STAT_EXIT, nullptr,
         {{JOB_STATE_RUNNING, "hostA"}, {JOB_STATE_FAILED, "hostA"}}},
        {"exits 0", {.command = "exit", .arguments = {"0"}, .options = "HOST=hostA"}, JOB_STAT_DONE, nullptr,
         {{JOB_STATE_RUNNING, "hostA"}, {JOB_STATE_DONE, "hostA"}}},
        {"a start time without hosts", {.command = "exit", .arguments = {"3"}, .options = "HOST=hostA"},
         JOB_STAT_EXIT, noHosts, {{JOB_STATE_RUNNING, "<null>"}, {JOB_STATE_FAILED, "<null>"}}},
        {"hosts without a start time", {.command = "exit", .arguments = {"3"}, .options = "HOST=hostA"},
         JOB_STAT_EXIT, [](jobInfoEnt &r) { r.startTime = 0; },
         {{JOB_STATE_RUNNING, "hostA"}, {JOB_STATE_FAILED, "hostA"}}},
        {"killed before it ran", {.options = "HOST=hostB"}, JOB_STAT_EXIT, nullptr, {{JOB_STATE_FAILED, "<null>"}},
         true},
        {"let go when heard running", {.command = "exit", .arguments = {"3"}, .options = "HOST=hostA"},
         JOB_STAT_EXIT, nullptr, {{JOB_STATE_RUNNING, "hostA"}}, false, true},
        {"a start time without hosts, let go when heard running",
         {.command = "exit", .arguments = {"3"}, .options = "HOST=hostA"}, JOB_STAT_EXIT, noHosts,
         {{JOB_STATE_RUNNING, "<null>"}}, false, true},
    };
    std::map<int64_t, size_t> caseOf;
    std::vector<jobHandle *> handles;
    std::string startsAsked; // the jobs whose records name no host: their start times are asked
    for (size_t i = 0; i < std::size(cases); ++i) {
        handles.push_back(grid.started(cases[i].job));
        int64_t id = grid.connection->lastJob->jobId;
        caseOf[id] = i;
        if (cases[i].reports.front().second == "<null>")
            startsAsked += (startsAsked.empty() ? "" : ",") + std::to_string(id);
        if (cases[i].killPending) {
            ASSERT_TRUE(grid.waitForBatchStatus(id, JOB_STAT_PEND));
            ASSERT_EQ(lsb_forcekilljob(id), 0);
        }
        ASSERT_TRUE(grid.waitForBatchStatus(id, cases[i].endStatus)) << cases[i].name;
    }
    alterRecord = [&](jobInfoEnt &record) {
        if (const auto &shows = cases[caseOf.at(record.jobId)].shows)
            shows(record);
    };
    grid.onReport = [&](const statusReport &r) {
        auto at = std::find(handles.begin(), handles.end(), r.handle);
        if (r.state == JOB_STATE_RUNNING && at != handles.end() && cases[at - handles.begin()].letGoWhenRunning)
            grid.context->deleteMonitoredJob(grid.context, grid.connection, r.handle);
    };
    batchedQueries = 0;
    grid.context->jobStatusCheck(grid.context, grid.connection);
    alterRecord = nullptr;
    EXPECT_EQ(batchedQueries, 2);
    EXPECT_EQ(lastQueryText, "jobIds=(" + startsAsked + ") options=1");
    for (size_t i = 0; i < std::size(cases); ++i) {
        reportList reports;
        for (const auto &r : grid.reports)
            if (r.handle == handles[i])
                reports.emplace_back(r.state, r.hosts);
        EXPECT_EQ(reports, cases[i].reports) << cases[i].name;
    }
}

// A job the batch system requeues to run again (a rerunnable job whose host failed, or one an administrator
// requeued) is seen running, pending, running: to the caller it is one run, reported running once and then its
// end, and its pending-time limit does not fail it while it waits to run again.
TEST(StatusPass, ARequeuedJobIsOneRunToItsEnd) {
    pluginJobs grid;
    jobHandle *handle = grid.started({.command = "sleep", .arguments = {"1"}, .options = "HOST=hostA MAXPENDINGTIME=5"});
    ASSERT_TRUE(grid.passUntil([&] { return !grid.reports.empty(); }));
    {
        struct requeued {
            requeued() { alterRecord = [](jobInfoEnt &record) { record.status = JOB_STAT_PEND; }; }
            ~requeued() { alterRecord = nullptr; }
        } pendingAgain;
        for (int i = 0; i < 5; ++i) {
            grid.clock.advance(30);
            grid.context->jobStatusCheck(grid.context, grid.connection);
        }
    }
    EXPECT_FALSE(grid.logged(lsfplug::logError, "Job exceeded pending time limit"));
    EXPECT_FALSE(grid.logged(lsfplug::logInfo, "Getting info for pending job"));
    ASSERT_TRUE(grid.passUntil([&] { return grid.reports.size() > 1; }));
    ASSERT_EQ(grid.reports.size(), 2u);
    EXPECT_EQ(grid.reports[0].handle, handle);
    EXPECT_EQ(grid.reports[0].state, JOB_STATE_RUNNING);
    EXPECT_EQ(grid.reports[1].state, JOB_STATE_DONE);
}

// A requeued job that is held (suspended while pending) runs again only if someone releases it: the pending rules
// apply to it again, its pending time counted from the requeue, long after its submission. One that may run
// again, or is released before its limit, stays running.
TEST(StatusPass, ARequeuedJobThatIsHeldFailsAtItsPendingLimitFromTheRequeue) {
    pluginJobs grid("host hostA slots=8 mem=4000\nqueue normal\n"); // every job runs at once
    constexpr int asIs = 0; // the status the batch system gives: the job runs
    const int64_t advances[] = {100, 3, 2, 1, 30};
    const struct {
        const char *name;
        int statuses[std::size(advances)]; // what each pass sees
        size_t reports[std::size(advances)];
    } cases[] = {
        {"may run again", {JOB_STAT_PEND, JOB_STAT_PEND, JOB_STAT_PEND, JOB_STAT_PEND, JOB_STAT_PEND}, {1, 1, 1, 1, 1}},
        {"held", {JOB_STAT_PSUSP, JOB_STAT_PSUSP, JOB_STAT_PSUSP, JOB_STAT_PSUSP, JOB_STAT_PSUSP}, {1, 1, 1, 2, 2}},
        {"held later", {JOB_STAT_PEND, JOB_STAT_PEND, JOB_STAT_PSUSP, JOB_STAT_PSUSP, JOB_STAT_PSUSP}, {1, 1, 1, 2, 2}},
        {"held, then released", {JOB_STAT_PSUSP, JOB_STAT_PSUSP, asIs, asIs, asIs}, {1, 1, 1, 1, 1}},
        // Its second requeue counts its pending time anew: 1 s after it, 6 s after the first.
        {"held, released, held again", {JOB_STAT_PSUSP, asIs, JOB_STAT_PSUSP, JOB_STAT_PSUSP, JOB_STAT_PSUSP},
         {1, 1, 1, 1, 2}},
    };
    std::map<int64_t, size_t> caseOf;
    std::vector<jobHandle *> handles;
    for (size_t i = 0; i < std::size(cases); ++i) {
        handles.push_back(grid.started({.command = "sleep", .arguments = {"30"}, .options = "MAXPENDINGTIME=5"}));
        caseOf[grid.connection->lastJob->jobId] = i;
    }
    auto reportsOf = [&](size_t i) {
        std::vector<statusReport> of;
        for (const auto &r : grid.reports)
            if (r.handle == handles[i])
                of.push_back(r);
        return of;
    };
    ASSERT_TRUE(grid.passUntil([&] { return grid.reports.size() == std::size(cases); }));
    size_t step = 0;
    alterRecord = [&](jobInfoEnt &record) {
        int status = cases[caseOf.at(record.jobId)].statuses[step];
        if (status != asIs)
            record.status = status;
    };
    for (; step < std::size(advances); ++step) {
        grid.clock.advance(advances[step]);
        grid.context->jobStatusCheck(grid.context, grid.connection);
        for (size_t i = 0; i < std::size(cases); ++i)
            EXPECT_EQ(reportsOf(i).size(), cases[i].reports[step]) << cases[i].name << ", pass " << step;
    }
    alterRecord = nullptr;
    for (size_t i = 0; i < std::size(cases); ++i) {
        auto reports = reportsOf(i);
        ASSERT_FALSE(reports.empty()) << cases[i].name;
        EXPECT_EQ(reports[0].state, JOB_STATE_RUNNING) << cases[i].name;
        if (reports.size() > 1) {
            EXPECT_EQ(reports[1].state, JOB_STATE_FAILED) << cases[i].name;
        }
    }
    EXPECT_TRUE(grid.logged(lsfplug::logError, "Job exceeded pending time limit of 5 seconds"));
}

TEST(StatusPass, MaxPendingTimeFailsThePendingJobOnce) {
    pluginJobs grid;
    closeHostB();
    jobHandle *handle = grid.started({.options = "HOST=hostB MAXPENDINGTIME=60"});
    ASSERT_TRUE(grid.waitForBatchStatus(grid.connection->firstJob->jobId, JOB_STAT_PEND));
    const struct {
        int64_t advance;
        size_t reports;
    } steps[] = {{0, 0}, {59, 0}, {1, 0}, {1, 1}, {30, 1}, {100, 1}};
    for (const auto &step : steps) {
        grid.clock.advance(step.advance);
        grid.context->jobStatusCheck(grid.context, grid.connection);
        ASSERT_EQ(grid.reports.size(), step.reports) << "after " << (grid.clock.ms / 1000);
    }
    EXPECT_EQ(grid.reports[0].handle, handle);
    EXPECT_EQ(grid.reports[0].state, JOB_STATE_FAILED);
    EXPECT_TRUE(grid.logged(lsfplug::logError, "Job exceeded pending time limit of 60 seconds"));
    // The job itself stays in the batch system.
    EXPECT_EQ(pluginJobs::batchStatus(grid.connection->firstJob->jobId), JOB_STAT_PEND);
}

TEST(StatusPass, FatalPendingReasonFailsTheJobAtTheFirstReasonsStep) {
    pluginJobs grid;
    closeHostB();
    const struct {
        std::vector<int> reasons;
        bool fatal;
    } cases[] = {{{PEND_JOB_NO_PASSWD}, true},
                 {{PEND_JOB_LOGON_FAIL}, true},
                 {{PEND_NO_MAPPING}, true},
                 {{PEND_HOST_NO_USER}, true},
                 {{PEND_HOST_JOB_LIMIT, PEND_HOST_NO_USER}, true},
                 {{PEND_HOST_JOB_LIMIT, PEND_HOST_DISABLED}, false},
                 // Host-specific reasons as a cluster gives them: the host's number in the high 16 bits.
                 {{(3 << 16) | PEND_HOST_NO_USER}, true},
                 {{(1 << 16) | PEND_HOST_JOB_LIMIT, (7 << 16) | PEND_HOST_NO_USER}, true},
                 {{(1313 << 16) | PEND_HOST_DISABLED}, false}};
    std::vector<jobHandle *> handles;
    for (const auto &c : cases) {
        handles.push_back(grid.started({.options = "HOST=hostB"}));
        int64_t id = grid.connection->lastJob->jobId;
        ASSERT_TRUE(grid.waitForBatchStatus(id, JOB_STAT_PEND));
        ASSERT_EQ(lsflocal_set_pend_reasons(id, static_cast<int>(c.reasons.size()), c.reasons.data()), 0);
    }
    grid.context->jobStatusCheck(grid.context, grid.connection); // the reasons window opens
    grid.clock.advance(29);
    grid.context->jobStatusCheck(grid.context, grid.connection);
    EXPECT_TRUE(grid.reports.empty());
    EXPECT_FALSE(grid.logged(lsfplug::logInfo, "Getting info for pending job"));
    grid.clock.advance(1);
    grid.context->jobStatusCheck(grid.context, grid.connection); // 30 seconds: the reasons step
    for (size_t i = 0; i < handles.size(); ++i) {
        size_t n = 0;
        for (const auto &r : grid.reports)
            if (r.handle == handles[i]) {
                ++n;
                EXPECT_EQ(r.state, JOB_STATE_FAILED);
            }
        EXPECT_EQ(n, cases[i].fatal ? 1u : 0u) << "job " << i;
    }
    EXPECT_TRUE(grid.logged(lsfplug::logError, ""));
    // Later windows report nothing more: a failed job is not pending again.
    size_t reported = grid.reports.size();
    for (int i = 0; i < 3; ++i) {
        grid.clock.advance(30);
        grid.context->jobStatusCheck(grid.context, grid.connection);
    }
    EXPECT_EQ(grid.reports.size(), reported);
}

TEST(StatusPass, PendingReasonsOfManyJobsTakeOneQuery) {
    pluginJobs grid;
    closeHostB();
    constexpr int count = 200;
    std::vector<jobHandle *> handles;
    std::vector<int64_t> ids;
    for (int i = 0; i < count; ++i) {
        handles.push_back(grid.started({.options = "HOST=hostB"}));
        ids.push_back(grid.connection->lastJob->jobId);
    }
    // Fatal reasons for the first job, one in the middle and the last; harmless ones for another.
    const struct {
        int index;
        std::vector<int> reasons;
        bool fatal;
    } given[] = {{0, {PEND_JOB_NO_PASSWD}, true},
                 {77, {PEND_HOST_JOB_LIMIT, (4 << 16) | PEND_HOST_NO_USER}, true},
                 {120, {PEND_HOST_DISABLED}, false},
                 {count - 1, {PEND_NO_MAPPING}, true}};
    for (const auto &g : given)
        ASSERT_EQ(lsflocal_set_pend_reasons(ids[g.index], static_cast<int>(g.reasons.size()), g.reasons.data()), 0);
    grid.context->jobStatusCheck(grid.context, grid.connection); // the reasons windows open
    grid.clock.advance(30);
    jobInfoOpens = batchedQueries = 0;
    grid.logs.clear();
    grid.context->jobStatusCheck(grid.context, grid.connection);
    EXPECT_EQ(batchedQueries, 2) << "the status query, then one query for the reasons of every job";
    EXPECT_EQ(jobInfoOpens, 0);
    std::string named;
    for (int64_t id : ids)
        named += (named.empty() ? "" : ",") + std::to_string(id);
    EXPECT_EQ(lastQueryText, "jobIds=(" + named + ") options=" + std::to_string(PEND_JOB))
        << "the pending jobs that are due, and no other";
    // Every job was looked at, once, in list order; the fatal ones failed, once each.
    const std::string looking = "didededa.jobStatusCheck: Getting info for pending job #";
    std::vector<int64_t> looked;
    for (const auto &[level, text] : grid.logs)
        if (text.starts_with(looking))
            looked.push_back(std::stoll(text.substr(looking.size())));
    EXPECT_EQ(looked, ids);
    std::vector<jobHandle *> failed, expected;
    for (const auto &r : grid.reports) {
        EXPECT_EQ(r.state, JOB_STATE_FAILED);
        failed.push_back(r.handle);
    }
    for (const auto &g : given)
        if (g.fatal)
            expected.push_back(handles[g.index]);
    EXPECT_EQ(failed, expected);

    // A job that a job runner submitted, perhaps as another user, is asked for by its ID like the others.
    jobHandle *elsewhere = grid.started({.options = "HOST=hostB"});
    int64_t elsewhereId = grid.connection->lastJob->jobId;
    std::string text(elsewhere->text, elsewhere->length);
    grid.context->deleteMonitoredJob(grid.context, grid.connection, elsewhere);
    jobHandle added{text.data(), static_cast<int32_t>(text.size())};
    ASSERT_EQ(grid.context->addJobToMonitor(grid.context, grid.connection, &added), PROVIDER_OK);
    int hostSpecific[] = {(9 << 16) | PEND_HOST_NO_USER};
    ASSERT_EQ(lsflocal_set_pend_reasons(elsewhereId, 1, hostSpecific), 0);
    grid.context->jobStatusCheck(grid.context, grid.connection);
    grid.clock.advance(30);
    jobInfoOpens = 0;
    grid.reports.clear();
    grid.context->jobStatusCheck(grid.context, grid.connection);
    EXPECT_EQ(jobInfoOpens, 0);
    // The jobs still pending are due again with it; the failed ones are not.
    std::string due;
    for (size_t i = 0; i < ids.size(); ++i) {
        auto failedHere = [&](const auto &g) { return g.fatal && g.index == static_cast<int>(i); };
        if (std::none_of(std::begin(given), std::end(given), failedHere))
            due += std::to_string(ids[i]) + ",";
    }
    EXPECT_EQ(lastQueryText, "jobIds=(" + due + text + ") options=" + std::to_string(PEND_JOB));
    ASSERT_EQ(grid.reports.size(), 1u);
    EXPECT_EQ(grid.reports[0].handle, &grid.connection->lastJob->handle);
    EXPECT_EQ(grid.reports[0].state, JOB_STATE_FAILED);
}

TEST(StatusPass, QueryTextHoldsLongHandleTexts) {
    pluginJobs grid;
    // 100 handles of 200 characters each: far more than the 24 bytes a decimal job ID needs.
    std::string text = std::string(199, '0') + "7";
    std::string expected = "jobIds=(";
    for (int i = 0; i < 100; ++i) {
        jobHandle handle{text.data(), static_cast<int32_t>(text.size())};
        ASSERT_EQ(grid.context->addJobToMonitor(grid.context, grid.connection, &handle), PROVIDER_OK);
        expected += (i > 0 ? "," : "") + text;
    }
    expected += ") options=1";
    grid.context->jobStatusCheck(grid.context, grid.connection);
    EXPECT_EQ(std::string(grid.connection->queryText), expected);
    // The log line is cut at 4095 bytes; the query is not.
    EXPECT_TRUE(grid.logged(lsfplug::logTrace, "didededa.jobStatusCheck: query options string = jobIds=(" + text));
    EXPECT_TRUE(grid.logged(lsfplug::logTrace, "didededa.jobStatusCheck: Exit"));
}

TEST(StatusPass, HandlesThatNameNoJobDoNotSilenceTheOthers) {
    pluginJobs grid;
    // Monitored handles that can name no batch job: zero, negative, not a number, longer than 20 characters.
    for (std::string text : {"0", "-3", "abc", "999999999999999999999"}) {
        jobHandle handle{text.data(), static_cast<int32_t>(text.size())};
        ASSERT_EQ(grid.context->addJobToMonitor(grid.context, grid.connection, &handle), PROVIDER_OK);
    }
    jobHandle *real = grid.started({.command = "sleep", .arguments = {"30"}, .options = "HOST=hostA"});
    EXPECT_TRUE(grid.passUntil([&] {
        for (const auto &r : grid.reports)
            if (r.handle == real && r.state == JOB_STATE_RUNNING)
                return true;
        return false;
    }));
}

TEST(StatusPass, RecordGoesToTheFirstNodeOfItsId) {
    pluginJobs grid;
    jobHandle *started = grid.started({});
    ASSERT_TRUE(grid.waitForBatchStatus(grid.connection->firstJob->jobId, JOB_STAT_DONE));
    // A second node of the same job, its handle text zero-padded.
    std::string text = "000" + std::string(started->text, started->length);
    jobHandle copy{text.data(), static_cast<int32_t>(text.size())};
    ASSERT_EQ(grid.context->addJobToMonitor(grid.context, grid.connection, &copy), PROVIDER_OK);
    jobNode *second = grid.connection->lastJob;
    // The job ran: each node hears that it ran, then its end.
    using reportList = std::vector<std::pair<jobHandle *, int32_t>>;
    auto reports = [&] {
        reportList list;
        for (const auto &r : grid.reports)
            list.emplace_back(r.handle, r.state);
        return list;
    };
    grid.context->jobStatusCheck(grid.context, grid.connection);
    EXPECT_EQ(reports(), (reportList{{started, JOB_STATE_RUNNING}, {started, JOB_STATE_DONE}}));
    // Once the first is dropped, the second is the first of its ID.
    grid.context->deleteMonitoredJob(grid.context, grid.connection, &copy);
    EXPECT_EQ(grid.connection->firstJob, second);
    grid.reports.clear();
    grid.context->jobStatusCheck(grid.context, grid.connection);
    EXPECT_EQ(reports(), (reportList{{&second->handle, JOB_STATE_RUNNING}, {&second->handle, JOB_STATE_DONE}}));
    ASSERT_FALSE(grid.reports.empty());
    EXPECT_EQ(grid.reports[0].job, text);
}

TEST(StatusPass, RecordsInAnOrderOfTheAnswersOwnReachTheirNodes) {
    // The answer's order: reversed, every other record first, and as asked but for three records moved far ahead.
    const struct {
        const char *name;
        std::function<void(std::vector<int64_t> &)> reorder;
    } orders[] = {
        {"reversed", [](std::vector<int64_t> &ids) { std::reverse(ids.begin(), ids.end()); }},
        {"odd ones first",
         [](std::vector<int64_t> &ids) {
             std::stable_partition(ids.begin(), ids.end(), [](int64_t id) { return id % 2 == 1; });
         }},
        {"three moved ahead", [](std::vector<int64_t> &ids) { std::rotate(ids.begin(), ids.begin() + 37, ids.end()); }},
    };
    for (const auto &order : orders) {
        pluginJobs grid;
        // Every other job fails: a record that reached another job's node would show.
        std::map<jobHandle *, int32_t> expected;
        for (int i = 0; i < 40; ++i)
            expected[grid.started({.command = "exit", .arguments = {i % 2 ? "3" : "0"}})] =
                i % 2 ? JOB_STATE_FAILED : JOB_STATE_DONE;
        auto ended = [&] {
            std::map<jobHandle *, int32_t> last;
            for (const auto &r : grid.reports)
                if (r.state == JOB_STATE_DONE || r.state == JOB_STATE_FAILED)
                    last[r.handle] = r.state;
            return last;
        };
        reorderAnswer = order.reorder;
        bool settled = grid.passUntil([&] { return ended().size() >= expected.size(); });
        grid.context->jobStatusCheck(grid.context, grid.connection);
        reorderAnswer = nullptr;
        ASSERT_TRUE(settled) << order.name;
        EXPECT_EQ(ended(), expected) << order.name;
        size_t finals = 0;
        for (const auto &r : grid.reports)
            finals += r.state == JOB_STATE_DONE || r.state == JOB_STATE_FAILED;
        EXPECT_EQ(finals, expected.size()) << order.name << ": each job ended once";
    }
}

TEST(StatusPass, JobDroppedFromInsideACallbackIsNotTouchedAgain) {
    pluginJobs grid;
    jobHandle *first = grid.started({});
    jobHandle *second = grid.started({.options = "JOBNAME=second"});
    std::string secondText(second->text, second->length);
    grid.onReport = [&](const statusReport &r) {
        if (r.handle == first) {
            jobHandle h{secondText.data(), static_cast<int32_t>(secondText.size())};
            grid.context->deleteMonitoredJob(grid.context, grid.connection, &h);
        }
    };
    ASSERT_TRUE(grid.passUntil([&] { return !grid.reports.empty(); }));
    for (int i = 0; i < 3; ++i)
        grid.context->jobStatusCheck(grid.context, grid.connection);
    for (const auto &r : grid.reports)
        EXPECT_NE(r.job, secondText);
    EXPECT_EQ(grid.jobCount(), 1);
}

TEST(StatusPass, QueryBufferFailureSkipsThePass) {
    pluginJobs grid;
    grid.started({});
    grid.context->logCallback = nullptr;
    lsfplugFailAllocation(1);
    EXPECT_EQ(grid.context->jobStatusCheck(grid.context, grid.connection), PROVIDER_E_NOMEM);
    lsfplugFailAllocation(0);
    EXPECT_TRUE(grid.reports.empty());
    EXPECT_TRUE(grid.passUntil([&] { return !grid.reports.empty(); }));
}

TEST(MonitoredJobs, AddAndDeleteFollowTheHandleText) {
    pluginJobs grid;
    grid.context->logCallback = nullptr;
    std::string text = "1234";
    jobHandle handle{text.data(), 4};
    for (long n = 1; n <= 2; ++n) {
        lsfplugFailAllocation(n);
        EXPECT_EQ(grid.context->addJobToMonitor(grid.context, grid.connection, &handle), PROVIDER_E_NOMEM);
        lsfplugFailAllocation(0);
        EXPECT_EQ(grid.connection->firstJob, nullptr);
    }
    ASSERT_EQ(grid.context->addJobToMonitor(grid.context, grid.connection, &handle), PROVIDER_OK);
    jobNode *node = grid.connection->firstJob;
    EXPECT_EQ(node->jobId, 1234);
    EXPECT_EQ(node->lastState, JOB_STATE_PENDING);
    EXPECT_EQ(node->monitored, 1);
    EXPECT_EQ(node->submitTime, grid.clock.ms / 1000);
    EXPECT_NE(node->handle.text, text.data());
    std::string other = "99";
    jobHandle otherHandle{other.data(), 2};
    grid.context->deleteMonitoredJob(grid.context, grid.connection, &otherHandle);
    EXPECT_EQ(grid.jobCount(), 1);
    // The node's own handle may be given back.
    grid.context->deleteMonitoredJob(grid.context, grid.connection, &node->handle);
    EXPECT_EQ(grid.connection->firstJob, nullptr);
    EXPECT_EQ(grid.connection->lastJob, nullptr);
}

} // namespace
