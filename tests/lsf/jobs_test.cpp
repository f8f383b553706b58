// Jobs through the real service: files, exit codes, kill, slots, queries, reasons.
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "lsftest.h"

namespace {

// Reads the whole file into a string; a file that could not be opened yields no text, so it fails
// any comparison with expected output.
std::string slurp(const std::filesystem::path &p) {
    std::ifstream f(p);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Each test gets its own grid, built from a configuration text with one host of one slot and one
// queue named normal. The single slot is what makes a second job pend behind a running one.
class LsfJobs : public ::testing::Test {
protected:
    LsfTestGrid grid{"host hostA slots=1\nqueue normal\n"};
    // Declared after grid, so grid is built first and dir() already names its folder.
    std::filesystem::path work = grid.dir() / "work";
    void SetUp() override {
        std::filesystem::create_directories(work);
        // Every test needs the library initialised before it submits or queries.
        ASSERT_EQ(lsb_init(const_cast<char *>("ZOL")), 0) << lsb_sysmsg();
    }
    // Gives each job the work folder as its working folder, so relative file names in commands and
    // output paths land in work.
    Request job(const std::string &cmd) {
        Request r(cmd);
        r.cwd = work.string();
        return r;
    }
};

TEST_F(LsfJobs, JobWritesItsOutputAndErrorFilesInItsFolder) {
    Request r = job("echo hello; echo oops >&2; echo \"$LSB_JOBID\" > id.txt");
    r.out = "job.out";
    r.err = "job.err";
    LS_LONG_INT id = r.send();
    ASSERT_GT(id, 0) << lsb_sysmsg();
    JobView v = waitJob(id, ended);
    EXPECT_EQ(v.status, JOB_STAT_DONE);
    // The wait-status layout keeps the exit code in bits 8 to 15; for example, exit 3 gives
    // 0x0300, which yields 3.
    EXPECT_EQ((v.exitStatus >> 8) & 0xff, 0);
    EXPECT_EQ(slurp(work / "job.out"), "hello\n");
    EXPECT_EQ(slurp(work / "job.err"), "oops\n");
    // The job's environment carries LSB_JOBID, equal to the id the submit returned.
    EXPECT_EQ(slurp(work / "id.txt"), std::to_string(id) + "\n");
    EXPECT_EQ(v.hosts, std::vector<std::string>{"hostA"});
    EXPECT_GT(v.submitTime, 0);
    EXPECT_GE(v.startTime, v.submitTime);
    EXPECT_GE(v.endTime, v.startTime);
    EXPECT_EQ(v.queue, "normal");
}

TEST_F(LsfJobs, ExitCodeThreeIsRecorded) {
    LS_LONG_INT id = job("exit 3").send();
    ASSERT_GT(id, 0) << lsb_sysmsg();
    JobView v = waitJob(id, ended);
    EXPECT_EQ(v.status, JOB_STAT_EXIT);
    EXPECT_EQ((v.exitStatus >> 8) & 0xff, 3);
    EXPECT_EQ(v.exitInfo, TERM_UNKNOWN);
}

TEST_F(LsfJobs, ForceKillEndsTheWholeProcessGroup) {
    // Backgrounds one sleep and records its pid, then sleeps in the foreground, so the kill must
    // reach a process other than the job's shell.
    LS_LONG_INT id = job("sleep 300 & echo $! > child.pid; sleep 300").send();
    ASSERT_GT(id, 0) << lsb_sysmsg();
    // The shell creates child.pid before it writes the number: wait for the number.
    pid_t child = 0;
    waitJob(id, [&](const JobView &v) {
        // Re-read on every poll: while the file is empty, the extraction fails and sets child to
        // 0, so the predicate keeps waiting.
        std::ifstream(work / "child.pid") >> child;
        return running(v) && child > 0;
    });
    ASSERT_GT(child, 0);
    ASSERT_EQ(lsb_forcekilljob(id), 0) << lsb_sysmsg();
    JobView v = waitJob(id, ended);
    EXPECT_EQ(v.status, JOB_STAT_EXIT);
    EXPECT_EQ(v.exitInfo, TERM_FORCE_OWNER);
    // The low 7 bits of a wait status hold the terminating signal.
    EXPECT_EQ(v.exitStatus & 0x7f, SIGKILL);
    // Polls for up to 3000 × 10 ms, which is 30 s, because the background process may go after the
    // job is already recorded as ended.
    for (int i = 0; i < 3000 && !processGone(child); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(processGone(child)) << "the job's background process outlived the kill";
    // An ended job cannot be killed again; an unknown one is not found.
    EXPECT_EQ(lsb_forcekilljob(id), -1);
    EXPECT_EQ(lsberrno, LSBE_JOB_FINISH);
    // id + 1000 names no job in this fresh grid.
    EXPECT_EQ(lsb_forcekilljob(id + 1000), -1);
    EXPECT_EQ(lsberrno, LSBE_NO_JOB);
}

TEST_F(LsfJobs, JobPendsUntilASlotFrees) {
    // Loops until a file named go appears in the work folder, so the first job holds the only slot
    // until the test releases it.
    LS_LONG_INT first = job("while [ ! -e go ]; do sleep 0.05; done").send();
    ASSERT_GT(first, 0) << lsb_sysmsg();
    waitJob(first, running);
    LS_LONG_INT second = job("echo second > second.out").send();
    ASSERT_GT(second, 0) << lsb_sysmsg();
    // The second stays pending, for want of a slot, while the first holds the only one.
    JobView p = waitJob(second, [](const JobView &v) { return !v.reasons.empty(); });
    EXPECT_EQ(p.status, JOB_STAT_PEND);
    EXPECT_EQ(p.reasons, std::vector<int>{PEND_HOST_JOB_LIMIT});
    EXPECT_EQ(readJob(first)->status, JOB_STAT_RUN);
    // Creating go ends the first job's loop and frees the slot for the second.
    std::ofstream(work / "go") << "";
    EXPECT_EQ(waitJob(first, ended).status, JOB_STAT_DONE);
    JobView v = waitJob(second, ended);
    EXPECT_EQ(v.status, JOB_STAT_DONE);
    EXPECT_EQ(slurp(work / "second.out"), "second\n");
}

// A begin time holds the job back, with its reason, until then, and a restart of the service on the way keeps it.
TEST_F(LsfJobs, AJobWithABeginTimePendsUntilThenAcrossARestart) {
    Request r = job("touch ran");
    // Three seconds ahead, long enough to read the job and restart the service before it may
    // start.
    time_t begin = time(nullptr) + 3;
    r.req.beginTime = begin;
    LS_LONG_INT id = r.send();
    ASSERT_GT(id, 0) << lsb_sysmsg();
    // Read before the begin time (the clock says so after the answer), the job pends for it.
    auto pendsForItsBeginTime = [&](const char *when) {
        SCOPED_TRACE(when);
        JobView v = readJob(id).value();
        // The time is checked after the read: a clock still before begin proves the view was taken
        // before the job may start. A later clock skips the checks rather than race the start.
        if (time(nullptr) >= begin) return;
        EXPECT_EQ(v.status, JOB_STAT_PEND);
        EXPECT_EQ(v.reasons, std::vector<int>{PEND_JOB_START_TIME});
        EXPECT_FALSE(std::filesystem::exists(work / "ran"));
    };
    pendsForItsBeginTime("after the submission");
    int reason = PEND_JOB_START_TIME;
    // The text of that single reason is expected to mention the begin time.
    EXPECT_NE(std::string(lsb_pendreason(1, &reason, nullptr, nullptr, -1)).find("begin time"), std::string::npos);
    grid.restart();
    pendsForItsBeginTime("after a restart");
    JobView v = waitJob(id, ended);
    EXPECT_EQ(v.status, JOB_STAT_DONE);
    // The start is never earlier than the begin time, even with the restart in between.
    EXPECT_GE(v.startTime, begin);
    EXPECT_TRUE(std::filesystem::exists(work / "ran"));
}

TEST_F(LsfJobs, RunLimitEndsTheJob) {
    Request r = job("sleep 300");
    // A run limit of one second; the 300-second sleep can only end by being killed.
    r.req.rLimits[LSF_RLIMIT_RUN] = 1;
    LS_LONG_INT id = r.send();
    ASSERT_GT(id, 0) << lsb_sysmsg();
    JobView v = waitJob(id, ended);
    EXPECT_EQ(v.status, JOB_STAT_EXIT);
    EXPECT_EQ(v.exitInfo, TERM_RUNLIMIT);
    EXPECT_EQ(v.exitStatus & 0x7f, SIGKILL);
}

TEST_F(LsfJobs, KillingAPendingJobEndsItWithoutRunning) {
    // A disabled host keeps the job pending, so the kill meets a job that never started.
    ASSERT_EQ(lsflocal_set_host_status("hostA", HOST_STAT_DISABLED), 0) << lsb_sysmsg();
    LS_LONG_INT id = job("touch ran").send();
    ASSERT_GT(id, 0) << lsb_sysmsg();
    ASSERT_EQ(lsb_forcekilljob(id), 0) << lsb_sysmsg();
    // Read at once, with no wait: the kill of a pending job is expected to show immediately.
    JobView v = readJob(id).value();
    EXPECT_EQ(v.status, JOB_STAT_EXIT);
    EXPECT_EQ(v.startTime, 0);
    EXPECT_EQ(v.exitInfo, TERM_FORCE_OWNER);
    EXPECT_EQ(v.exitStatus, 0) << "no process ended: neither an exit code nor a signal";
    ASSERT_EQ(lsflocal_set_host_status("hostA", 0), 0);
    // Opening the host again starts nothing: the job is over.
    LS_LONG_INT later = job("true").send();
    waitJob(later, ended);
    EXPECT_FALSE(std::filesystem::exists(work / "ran"));
}

// The number of jobs a job information head holds; -1 without a head.
int jobsIn(const jobInfoHeadExt *head) { return head != nullptr ? head->jobInfoHead->numJobs : -1; }

// With the host disabled, all three jobs stay pending with no execution hosts.
TEST_F(LsfJobs, BatchedQueryAnswersTheAskedJobsInOrder) {
    ASSERT_EQ(lsflocal_set_host_status("hostA", HOST_STAT_DISABLED), 0);
    std::vector<LS_LONG_INT> ids;
    for (int i = 0; i < 3; ++i) ids.push_back(job("true").send());
    // The ids are asked out of order, with 999999 in between, which names no job. The answer holds
    // three jobs in the asked order and skips the unknown one.
    std::string q = "jobIds=(" + std::to_string(ids[2]) + "," + std::to_string(ids[0]) + ",999999," +
                    std::to_string(ids[1]) + ") options=1";
    long columns[] = {0, 1, 4, 5};
    jobInfoHeadExt *head = lsb_queryjobinfo_ext(4, columns, q.data());
    ASSERT_EQ(jobsIn(head), 3) << lsb_sysmsg();
    std::vector<LS_LONG_INT> seen;
    // Each fetch hands out the next answered job, and null after the last.
    while (jobInfoEnt *j = lsb_fetchjobinfo_ext(nullptr, 4, columns, q.data(), head)) {
        seen.push_back(j->jobId);
        EXPECT_EQ(j->status, JOB_STAT_PEND);
        EXPECT_EQ(j->numExHosts, 0);
    }
    EXPECT_EQ(seen, (std::vector<LS_LONG_INT>{ids[2], ids[0], ids[1]}));
    EXPECT_EQ(lsb_fetchjobinfo_ext(nullptr, 4, columns, q.data(), head), nullptr);

    // Texts that cannot be read fail and answer nothing.
    for (std::string bad : {"jobIds=1 options=1", "jobIds=(1 options=1", "colour=red", "options=abc",
                            "jobIds=(1,2)options=1"}) {
        EXPECT_EQ(lsb_queryjobinfo_ext(4, columns, bad.data()), nullptr) << bad;
        EXPECT_EQ(lsberrno, LSBE_BAD_ARG) << bad;
        EXPECT_EQ(lsb_fetchjobinfo_ext(nullptr, 4, columns, bad.data(), nullptr), nullptr) << bad;
    }
    long badColumn[] = {0, 42};
    // One column number the query does not accept fails the whole query.
    EXPECT_EQ(lsb_queryjobinfo_ext(2, badColumn, q.data()), nullptr);
}

TEST_F(LsfJobs, BatchedQuerySkipsIdsThatNameNoJob) {
    ASSERT_EQ(lsflocal_set_host_status("hostA", HOST_STAT_DISABLED), 0);
    LS_LONG_INT id = job("true").send();
    ASSERT_GT(id, 0) << lsb_sysmsg();
    long columns[] = {0, 1};
    // Each of these handles in a list beside a real job: the real job is answered, the handle skipped.
    for (std::string bad : {"0", "-5", "x", "12abc", "", "000000000000000000001", "123456789012345678901"}) {
        std::string q = "jobIds=(" + bad + "," + std::to_string(id) + ") options=1";
        jobInfoHeadExt *head = lsb_queryjobinfo_ext(2, columns, q.data());
        ASSERT_EQ(jobsIn(head), 1) << q << ": " << lsb_sysmsg();
        jobInfoEnt *j = lsb_fetchjobinfo_ext(nullptr, 2, columns, q.data(), head);
        ASSERT_NE(j, nullptr) << q;
        EXPECT_EQ(j->jobId, id) << q;
    }
    // A list of nothing but such handles answers no job, and asks the service about none.
    std::string q = "jobIds=(0,x) options=1";
    // Such a list gives a head with zero jobs rather than null.
    EXPECT_EQ(jobsIn(lsb_queryjobinfo_ext(2, columns, q.data())), 0) << lsb_sysmsg();
    lsb_closejobinfo();
}

// A thread that runs the steps it is given, one at a time, each to its end before run returns.
class stepThread {
public:
    // worker is declared last, so the mutex, condition, step and flag exist before the thread's
    // loop touches them.
    stepThread() : worker([this] { loop(); }) {}
    ~stepThread() {
        // An empty step tells the loop to stop after acknowledging it, so join returns.
        run(nullptr);
        worker.join();
    }
    // Blocks until the worker has run the step and cleared pending, so all its effects are done
    // when run returns.
    void run(std::function<void()> step) {
        std::unique_lock<std::mutex> lock(m);
        next = std::move(step);
        pending = true;
        cv.notify_all();
        cv.wait(lock, [this] { return !pending; });
    }

private:
    void loop() {
        for (;;) {
            std::unique_lock<std::mutex> lock(m);
            cv.wait(lock, [this] { return pending; });
            std::function<void()> step = std::move(next);
            // The step runs under the lock; the caller is waiting on cv and has released it, so
            // there is no deadlock.
            if (step) step();
            pending = false;
            cv.notify_all();
            // Returns only after notifying, so the destructor's run is not left waiting.
            if (!step) return;
        }
    }
    std::mutex m;
    std::condition_variable cv;
    std::function<void()> next;
    bool pending = false;
    std::thread worker;
};

TEST_F(LsfJobs, EachThreadReadsItsOwnJobInformation) {
    ASSERT_EQ(lsflocal_set_host_status("hostA", HOST_STAT_DISABLED), 0);
    LS_LONG_INT first = job("true").send(), second = job("true").send();
    ASSERT_GT(first, 0);
    ASSERT_GT(second, 0);
    stepThread a, b;
    LS_LONG_INT readA = 0, readB = 0, fetchedA = 0, fetchedB = 0;
    // These queries carry no options key.
    std::string qa = "jobIds=(" + std::to_string(first) + ")", qb = "jobIds=(" + std::to_string(second) + ")";
    long columns[] = {0, 1};
    // Each thread opens its job information and starts its batched query before the other does, then reads.
    a.run([&] {
        lsb_openjobinfo_a_ext(first, nullptr, nullptr, nullptr, nullptr, ALL_JOB);
        lsb_queryjobinfo_ext(2, columns, qa.data());
    });
    b.run([&] {
        lsb_openjobinfo_a_ext(second, nullptr, nullptr, nullptr, nullptr, ALL_JOB);
        lsb_queryjobinfo_ext(2, columns, qb.data());
    });
    // Maps a null entry to -1, so a missing job compares unequal to any real id.
    auto idOf = [](jobInfoEnt *j) { return j != nullptr ? j->jobId : LS_LONG_INT(-1); };
    // A reads only after b has opened and queried, so a's results show that b's calls left a's
    // information intact.
    a.run([&] {
        readA = idOf(lsb_readjobinfo(nullptr));
        fetchedA = idOf(lsb_fetchjobinfo_ext(nullptr, 2, columns, qa.data(), nullptr));
    });
    // B closes before it reads, so both of b's reads are expected to find nothing.
    b.run([&] { lsb_closejobinfo(); });
    b.run([&] {
        readB = idOf(lsb_readjobinfo(nullptr));
        fetchedB = idOf(lsb_fetchjobinfo_ext(nullptr, 2, columns, qb.data(), nullptr));
    });
    a.run([&] { lsb_closejobinfo(); });
    EXPECT_EQ(readA, first);
    EXPECT_EQ(fetchedA, first);
    // The second thread closed its own job information, not the first one's.
    EXPECT_EQ(readB, -1);
    EXPECT_EQ(fetchedB, -1);
}

TEST_F(LsfJobs, PendingReasonsFromAControlAndTheirText) {
    ASSERT_EQ(lsflocal_set_host_status("hostA", HOST_STAT_DISABLED), 0);
    LS_LONG_INT id = job("true").send();
    ASSERT_GT(id, 0);
    EXPECT_EQ(readJob(id)->reasons, std::vector<int>{PEND_HOST_JOB_LIMIT});
    // The second reason is host-specific: the host's number rides in its high 16 bits.
    int reasons[] = {PEND_NO_MAPPING, (2 << 16) | PEND_HOST_NO_USER};
    ASSERT_EQ(lsflocal_set_pend_reasons(id, 2, reasons), 0) << lsb_sysmsg();
    jobInfoHeadExt *head = lsb_openjobinfo_a_ext(id, nullptr, nullptr, nullptr, nullptr, PEND_JOB);
    ASSERT_EQ(jobsIn(head), 1);
    jobInfoEnt *j = lsb_readjobinfo_cond(nullptr, head);
    ASSERT_NE(j, nullptr);
    ASSERT_EQ(j->numReasons, 2);
    // The reason table returns each value exactly as set, including the host number in the second.
    EXPECT_EQ(j->reasonTb[0], 608);
    EXPECT_EQ(j->reasonTb[1], 0x20000 + 1313);
    // The text is built from the reason table while the job information is still open.
    std::string text = lsb_pendreason(j->numReasons, j->reasonTb, nullptr, nullptr, -1);
    lsb_closejobinfo();
    EXPECT_NE(text.find("Unable to determine the user account for execution"), std::string::npos) << text;
    EXPECT_NE(text.find("There is no such user account"), std::string::npos) << text;
    // A running job is not among the pending ones.
    ASSERT_EQ(lsflocal_set_host_status("hostA", 0), 0);
    waitJob(id, ended);
    // Once the job has ended, a query restricted to pending jobs finds nothing and reports no job.
    EXPECT_EQ(lsb_openjobinfo_a_ext(id, nullptr, nullptr, nullptr, nullptr, PEND_JOB), nullptr);
    EXPECT_EQ(lsberrno, LSBE_NO_JOB);
    lsb_closejobinfo();
}

TEST_F(LsfJobs, EsubNamesGoFromTheSubmittersEnvironment) {
    // Set only around the first submit: the second job must see the variable empty. The brackets
    // show an empty value.
    setenv("LSB_SUB_ADDITIONAL", "openmpi", 1);
    LS_LONG_INT a = job("echo \"[$LSB_SUB_ADDITIONAL]\" > a.txt").send();
    unsetenv("LSB_SUB_ADDITIONAL");
    LS_LONG_INT b = job("echo \"[$LSB_SUB_ADDITIONAL]\" > b.txt").send();
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    waitJob(a, ended);
    waitJob(b, ended);
    EXPECT_EQ(slurp(work / "a.txt"), "[openmpi]\n");
    EXPECT_EQ(slurp(work / "b.txt"), "[]\n");
}

}  // namespace
