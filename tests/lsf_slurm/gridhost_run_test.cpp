// gridhost run on Slurm, through clustex and lsfplug9 unchanged: a job that exits 0, one that exits 3 and one
// killed while it runs; each is seen pending, running on Slurm's node and ended, and what gridhost shows is
// what Slurm's own record says. Each job waits for a gate file, opened once gridhost has shown it running, so
// that every state is seen whatever the machine's load.
#include <slurm/slurm.h>

#include <fstream>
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
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string gate = clusterDir() + "/gate." + std::to_string(c.exitCode) + (c.kill ? "k" : "");
        // At most two minutes: a test that fails before it opens the gate leaves no endless job behind.
        std::string script = "i=0; while [ ! -e " + gate + " ] && [ $i -lt 1200 ]; do sleep 0.1; i=$((i+1)); done; exit " +
                             std::to_string(c.exitCode);
        Gridhost run({"run", "--", "sh", "-c", script});
        ASSERT_TRUE(run.waitFor(" running on ")) << run.output();
        std::smatch m;
        std::string out = run.output();
        ASSERT_TRUE(std::regex_search(out, m, std::regex("job ([0-9]+) pending\njob \\1 running on (\\S+)\n"))) << out;
        std::string id = m[1], host = m[2];
        EXPECT_EQ(host, nodeName());
        if (c.kill) {
            std::string killed;
            EXPECT_EQ(Gridhost::run({"kill", id}, killed), 0) << killed;
            EXPECT_EQ(killed, "job " + id + " killed\n");
        } else {
            std::ofstream(gate) << "go\n";
        }
        int code = run.wait();
        out = run.output();
        ASSERT_TRUE(std::regex_search(out, m, std::regex("job " + id + " ended: (\\w+), exit code (-?[0-9]+), submitted "
                                                         "[-0-9]+ [:0-9]+, started [-0-9]+ [:0-9]+, ended [-0-9]+ [:0-9]+")))
            << out;
        EXPECT_EQ(m[1], c.state);
        SlurmJob j = slurmJob(std::stoll(id));
        ASSERT_TRUE(j.found);
        EXPECT_EQ(j.state & JOB_STATE_BASE, c.slurmState);
        EXPECT_EQ(j.nodes, host);
        // gridhost exits with the job's exit code as Slurm recorded it (a killed job has none: 0).
        EXPECT_EQ(std::stoi(m[2]), int((j.exitCode >> 8) & 0xff));
        EXPECT_EQ(code, c.exitCode) << out;
    }
}

}  // namespace
