// gridhost run on Slurm, through clustex and lsfplug9 unchanged: a job that exits 0, one that exits 3 and one
// killed while it runs; each is seen pending, running on Slurm's node and ended, and what gridhost shows is
// what Slurm's own record says. Each job waits for a gate file, opened once gridhost has shown it running, so
// that every state is seen whatever the machine's load.
#include <slurm/slurm.h>

#include <fstream>
#include <memory>
#include <regex>

#include "slurm_cluster.h"

using namespace slurmtest;

namespace {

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
        ASSERT_TRUE(std::regex_search(out, m, std::regex("job " + ids[i] + " ended: (\\w+), exit code (-?[0-9]+), submitted "
                                                         "[-0-9]+ [:0-9]+, started [-0-9]+ [:0-9]+, ended [-0-9]+ [:0-9]+")))
            << out;
        EXPECT_EQ(m[1], c.state);
        SlurmJob j = slurmJob(std::stoll(ids[i]));
        ASSERT_TRUE(j.found);
        EXPECT_EQ(j.state & JOB_STATE_BASE, c.slurmState);
        EXPECT_EQ(j.nodes, hosts[i]);
        // gridhost shows the job's exit code as Slurm recorded it. Slurm ends a killed job with SIGTERM and,
        // KillWait seconds later, SIGKILL: its code is whatever the shell made of that, and gridhost exits 125
        // (the grid ended it) unless the shell made a code of its own.
        int shown = std::stoi(m[2]);
        EXPECT_EQ(shown, int((j.exitCode >> 8) & 0xff));
        EXPECT_EQ(code, c.kill ? (shown > 0 ? shown : 125) : c.exitCode) << out;
    }
}

}  // namespace
