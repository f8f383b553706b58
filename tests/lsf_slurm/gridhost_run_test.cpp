// gridhost run on Slurm, through clustex and lsfplug9 unchanged: a job that exits 0, one that exits 3 and one
// killed while it runs; each is seen pending, running on Slurm's node and ended, and what gridhost shows is
// what Slurm's own record says. Each job waits for a gate file, opened once gridhost has shown it running, so
// that every state is seen whatever the machine's load.
#include <slurm/slurm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <thread>

#include "slurm_cluster.h"

using namespace slurmtest;

namespace {

// How gridhost shows the end of a job that Slurm recorded with this exit field (a wait status).
std::string endText(uint32_t exitField) {
    int signal = int(exitField & 0x7f);
    if (signal == 0) return "exit code " + std::to_string((exitField >> 8) & 0xff);
    const char *name = sigabbrev_np(signal);
    return "signal " + std::to_string(signal) + (name ? std::string(" (SIG") + name + ")" : std::string());
}

// Waits (a generous limit, never asserted as a time) until Slurm's record of the job satisfies pred.
SlurmJob waitSlurmJob(int64_t id, const std::function<bool(const SlurmJob &)> &pred) {
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    SlurmJob j = slurmJob(id);
    while (!pred(j) && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        j = slurmJob(id);
    }
    return j;
}

TEST(SlurmGridhostRun, JobsEndAsSlurmRanThem) {
    SKIP_WITHOUT_SLURM();
    struct Case {
        const char *what;
        int exitCode;  // of the job's command
        bool kill;
        const char *state;  // as gridhost shows the end
        uint32_t slurmState;
    } cases[] = {
        {"exits 0", 0, false, "done", JOB_COMPLETE},
        {"exits 3", 3, false, "failed", JOB_FAILED},
        {"killed while running", 0, true, "failed", JOB_CANCELLED},
    };
    // The three run side by side: each waits for its gate, so they all are seen running.
    std::vector<std::unique_ptr<Gridhost>> runs;
    std::vector<std::string> gates;
    for (const Case &c : cases) {
        gates.push_back(clusterDir() + "/gate." + std::to_string(runs.size()));
        // At most two minutes: a test that fails before it opens the gate leaves no endless job behind.
        std::string script = "i=0; while [ ! -e " + gates.back() +
                             " ] && [ $i -lt 1200 ]; do sleep 0.1; i=$((i+1)); done; exit " + std::to_string(c.exitCode);
        runs.push_back(std::make_unique<Gridhost>(std::vector<std::string>{"run", "--", "sh", "-c", script}));
    }
    std::vector<std::string> ids(runs.size()), hosts(runs.size());
    for (size_t i = 0; i < runs.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        ASSERT_TRUE(runs[i]->waitFor(" running on ")) << runs[i]->output();
        std::smatch m;
        std::string out = runs[i]->output();
        ASSERT_TRUE(std::regex_search(out, m, std::regex("job ([0-9]+) pending\njob \\1 running on (\\S+)\n"))) << out;
        ids[i] = m[1];
        hosts[i] = m[2];
        EXPECT_EQ(hosts[i], nodeName());
        if (cases[i].kill) {
            std::string killed;
            EXPECT_EQ(Gridhost::run({"kill", ids[i]}, killed), 0) << killed;
            EXPECT_EQ(killed, "job " + ids[i] + " killed\n");
        } else {
            std::ofstream(gates[i]) << "go\n";
        }
    }
    for (size_t i = 0; i < runs.size(); ++i) {
        const Case &c = cases[i];
        SCOPED_TRACE(c.what);
        int code = runs[i]->wait();
        std::string out = runs[i]->output();
        std::smatch m;
        ASSERT_TRUE(std::regex_search(out, m, std::regex("job " + ids[i] + " ended: (\\w+), ([^,]+), submitted "
                                                         "[-0-9]+ [:0-9]+, started [-0-9]+ [:0-9]+, ended [-0-9]+ [:0-9]+")))
            << out;
        EXPECT_EQ(m[1], c.state);
        SlurmJob j = slurmJob(std::stoll(ids[i]));
        ASSERT_TRUE(j.found);
        EXPECT_EQ(j.state & JOB_STATE_BASE, c.slurmState);
        EXPECT_EQ(j.nodes, hosts[i]);
        // gridhost shows the job's end as Slurm recorded it: its exit code, or the signal that ended it. Slurm ends
        // a killed job with SIGTERM and, KillWait seconds later, SIGKILL: the shell dies of it or makes a code of
        // its own, and gridhost exits 125 (the grid ended it) unless the shell made a code of its own.
        EXPECT_EQ(m[2], endText(j.exitCode));
        int own = (j.exitCode & 0x7f) == 0 ? int((j.exitCode >> 8) & 0xff) : 0;
        EXPECT_EQ(code, c.kill ? (own > 0 ? own : 125) : c.exitCode) << out;
    }
}

}  // namespace

namespace {

// run follows each job to the end the grid gave it. A job Slurm could not launch (its output file cannot be
// opened: a folder has its name) has no exit code of its own: run exits 125, saying that the grid ended it. A
// rerunnable job that Slurm requeues while it runs (scontrol requeue) and runs again is one run, followed to the
// end of its rerun, though it was seen running, pending and running again: run exits with the rerun's own exit
// code. One whose rerun is held (scontrol requeuehold) runs again only if someone releases it: its pending-time
// limit, counted from the requeue, ends the run, which then withdraws it: it has no exit code, and the end time
// of its withdrawal. A job that ran and ended between two of run's status passes (it exits within its first
// second) ended after running, with its own exit code.
TEST(SlurmGridhostRun, EachRunEndsAsTheGridEndedItsJob) {
    SKIP_WITHOUT_SLURM();
    std::string dir = clusterDir() + "/runs.XXXXXX";
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    ASSERT_EQ(mkdir((dir + "/zolgrid.stdout").c_str(), 0755), 0);  // the job's output file, as STDOUTPUT names it
    std::string once = dir + "/ran-once", heldOnce = dir + "/held-once";
    enum class Requeue { no, toRunAgain, held };  // what is done to the job once it runs
    constexpr int heldLimit = 10;                 // the held job's MAXPENDINGTIME
    struct Case {
        const char *what;
        std::vector<std::string> args;
        Requeue requeue;
        int code;
        const char *end;  // as run shows it
        uint32_t slurmState;
        uint16_t restarts;
        const char *delay = "1";  // ZOL_GRID_DELAY: seconds between two of run's status passes
        const char *status = nullptr;  // the end status run's JSON shows (with --json)
    } cases[] = {
        {"its output cannot be opened", {"run", "--job-options", "STDOUTPUT=1", "--", "true"}, Requeue::no, 125,
         "failed, no exit code \\(the grid ended it\\)", JOB_FAILED, 0},
        // At most two minutes: a test that fails before the requeue leaves no endless job behind.
        {"requeued while it runs",
         {"run", "--restart", "--", "sh", "-c",
          "if [ -e " + once + " ]; then sleep 3; exit 0; fi; touch " + once + "; sleep 120"},
         Requeue::toRunAgain, 0, "done, exit code 0", JOB_COMPLETE, 1},
        {"exits 3 within its first second", {"--json", "run", "--", "sh", "-c", "exit 3"}, Requeue::no, 3,
         "failed, exit code 3", JOB_FAILED, 0, "5", "0x81ffe806"},
        {"its rerun is held",
         {"run", "--restart", "--job-options", "MAXPENDINGTIME=" + std::to_string(heldLimit), "--", "sh", "-c",
          "touch " + heldOnce + "; sleep 120"},
         Requeue::held, 125, "failed, no exit code \\(the grid ended it\\)", JOB_CANCELLED, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ScopedSetting delay("ZOL_GRID_DELAY", c.delay);
        Gridhost run(c.args, dir);
        ASSERT_TRUE(run.waitFor(" pending\n")) << run.output();
        std::smatch m;
        std::string out = run.output();
        ASSERT_TRUE(std::regex_search(out, m, std::regex("job ([0-9]+) pending"))) << out;
        int64_t id = std::stoll(m[1]);
        if (c.requeue == Requeue::held) {
            ASSERT_TRUE(run.waitFor(" running on ")) << run.output();
            waitSlurmJob(id, [&](const SlurmJob &) { return access(heldOnce.c_str(), F_OK) == 0; });
            ASSERT_EQ(access(heldOnce.c_str(), F_OK), 0) << "the job did not run";
            ASSERT_EQ(slurm_requeue(uint32_t(id), JOB_REQUEUE_HOLD), SLURM_SUCCESS)
                << slurm_strerror(slurm_get_errno());
            auto requeued = std::chrono::steady_clock::now();
            // The limit's failure, after a pass, and then run's kill, which gives the job five seconds to end.
            ASSERT_TRUE(run.waitFor("\njob " + std::to_string(id) + " ended: ")) << run.output();
            auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - requeued);
            EXPECT_GE(took.count(), heldLimit - 1) << "its pending time counts from the requeue";
            EXPECT_LE(took.count(), heldLimit + 1 + 5 + 3) << run.output();
            EXPECT_NE(run.output().find("Job exceeded pending time limit of " + std::to_string(heldLimit) + " seconds"),
                      std::string::npos)
                << run.output();
        }
        if (c.requeue == Requeue::toRunAgain) {
            ASSERT_TRUE(run.waitFor(" running on ")) << run.output();
            SlurmJob j = waitSlurmJob(id, [&](const SlurmJob &) { return access(once.c_str(), F_OK) == 0; });
            ASSERT_EQ(access(once.c_str(), F_OK), 0) << "the job did not run";
            ASSERT_EQ(slurm_requeue(uint32_t(id), 0), SLURM_SUCCESS) << slurm_strerror(slurm_get_errno());
            // Slurm holds a requeued job back for a while before it may start again: it may start now.
            j = waitSlurmJob(id, [](const SlurmJob &j) { return j.state == JOB_PENDING && j.restarts == 1; });
            ASSERT_EQ(j.state, uint32_t(JOB_PENDING));
            // A few of run's status passes see it pending again, and then running again for a while.
            std::this_thread::sleep_for(std::chrono::seconds(3));
            job_desc_msg_t now;
            slurm_init_job_desc_msg(&now);
            now.job_id = uint32_t(id);
            now.begin_time = time(nullptr);
            ASSERT_EQ(slurm_update_job(&now), SLURM_SUCCESS) << slurm_strerror(slurm_get_errno());
        }
        int code = run.wait();
        out = run.output();
        EXPECT_EQ(code, c.code) << out;
        // Each has the end time Slurm gave it: a job the grid ended while it pended, once the run has withdrawn it.
        std::regex end("\njob " + std::to_string(id) + " ended: " + c.end +
                       ", submitted [-0-9]+ [:0-9]+, started [-0-9 :]*, ended [-0-9]+ [:0-9]+\n");
        EXPECT_TRUE(std::regex_search(out, end)) << out;
        EXPECT_EQ(code == 125, out.find("the grid ended job " + std::to_string(id)) != std::string::npos) << out;
        // Each started on the node: run heard it once, though the job was requeued or ended between two passes.
        std::regex running("\njob " + std::to_string(id) + " running on " + nodeName() + "\n");
        EXPECT_EQ(std::distance(std::sregex_iterator(out.begin(), out.end(), running), std::sregex_iterator()), 1)
            << out;
        if (c.status) {
            EXPECT_NE(out.find(std::string("\"status\": \"") + c.status + "\""), std::string::npos) << out;
            EXPECT_NE(out.find("\"exitCode\": " + std::to_string(c.code) + ","), std::string::npos) << out;
        }
        SlurmJob j = slurmJob(id);
        EXPECT_EQ(j.state & JOB_STATE_BASE, c.slurmState);
        EXPECT_EQ(j.restarts, c.restarts);
    }
}

// SIGINT a second after the job exited 200 by itself (once its gate opened, after run saw it running), before a
// status pass told its end (run polls every 10 s, and at once for the kill): run kills nothing and tells the job's
// own end, with its code.
TEST(SlurmGridhostRun, AnInterruptAfterTheJobEndedByItselfKillsNothing) {
    SKIP_WITHOUT_SLURM();
    std::string gate = clusterDir() + "/gate.own." + std::to_string(getpid());
    std::string ended = clusterDir() + "/ended." + std::to_string(getpid());
    unlink(gate.c_str());
    unlink(ended.c_str());
    ScopedSetting delay("ZOL_GRID_DELAY", "10");
    // At most two minutes: a test that fails before it opens the gate leaves no endless job behind.
    Gridhost run({"--json", "run", "--", "sh", "-c",
                  "i=0; while [ ! -e " + gate + " ] && [ $i -lt 1200 ]; do sleep 0.1; i=$((i+1)); done; touch " +
                      ended + "; exit 200"});
    ASSERT_TRUE(run.waitFor(" running on ")) << run.output();
    std::ofstream(gate) << "go\n";
    for (int tries = 0; tries < 1200 && access(ended.c_str(), F_OK) != 0; ++tries)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(access(ended.c_str(), F_OK), 0) << "the job did not run";
    std::this_thread::sleep_for(std::chrono::seconds(1));
    run.signal(SIGINT);
    EXPECT_EQ(run.wait(), 130) << run.output();
    std::string out = run.output();
    EXPECT_TRUE(std::regex_search(out, std::regex("\njob [0-9]+ had already ended: failed, exit code 200\n"))) << out;
    EXPECT_NE(out.find("\"exitCode\": 200,"), std::string::npos) << out;
    EXPECT_NE(out.find("\"killed\": false"), std::string::npos) << out;
    unlink(gate.c_str());
    unlink(ended.c_str());
}

TEST(SlurmGridhostRun, StatusOfAJobTheGridDoesNotKnowSaysSo) {
    SKIP_WITHOUT_SLURM();
    std::string out;
    EXPECT_EQ(Gridhost::run({"status", "999999"}, out), 1) << out;
    EXPECT_NE(out.find("the grid does not know job 999999"), std::string::npos) << out;
}

}  // namespace
