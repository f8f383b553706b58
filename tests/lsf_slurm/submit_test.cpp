// Submission: every field the library maps, read back from Slurm's own job record and from what the job saw;
// and the requests Slurm or the library refuses, with the batch errors the plug-in relies on.
#include <slurm/slurm.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "slurm_cluster.h"

using namespace slurmtest;

namespace {

std::string contents(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(SlurmSubmit, EachMappedFieldReadsBackFromSlurm) {
    SKIP_WITHOUT_SLURM();
    std::string cwd = clusterDir() + "/fields";
    // mkdir must succeed, so the folder must not already exist: each run needs a fresh cluster
    // folder.
    ASSERT_EQ(mkdir(cwd.c_str(), 0755), 0);
    // The variables are set before send and removed right after it. The job echoes them into
    // fields.out (checked near the end), and removing them keeps them away from later tests.
    setenv("LSF_SLURM_MARK", "marked", 1);
    setenv("LSB_SUB_ADDITIONAL", "mpich", 1);
    // The job writes the two variables and its working folder to standard output, and "to-err" to
    // standard error. That lets each stream be told apart in the two files.
    Request s(R"sh(echo "$LSF_SLURM_MARK $LSB_SUB_ADDITIONAL $(pwd)"; echo to-err >&2)sh");
    s.name = "fields";
    s.queue = "normal";
    // Two processors with span[ptile=2] ask for two tasks on one node. So Slurm reports two tasks
    // and two per node, and the library lists the same node twice.
    s.req.numProcessors = s.req.maxNumProcessors = 2;
    s.resReq = "span[ptile=2]";
    // The host is given with a trailing "!", yet Slurm's required node list reads back as the bare
    // node name.
    s.hosts = {nodeName() + "!"};
    // 150 seconds is two and a half minutes, which Slurm holds as a limit of 3 minutes.
    s.req.rLimits[LSF_RLIMIT_RUN] = 150;
    s.out = "fields.out";
    s.err = "fields.err";
    s.project = "lsfproj";
    s.cwd = cwd;
    // SUB_EXCLUSIVE reads back as JOB_SHARED_NONE and SUB_RERUNNABLE as requeue 1.
    s.req.options |= SUB_EXCLUSIVE | SUB_RERUNNABLE;
    LS_LONG_INT id = s.send();
    unsetenv("LSB_SUB_ADDITIONAL");
    unsetenv("LSF_SLURM_MARK");
    // The assertion comes after the unsetenv calls, so a failed submission still restores the
    // environment.
    ASSERT_GT(id, 0) << lsb_sysmsg();
    EXPECT_STREQ(s.reply.queue, "normal");

    JobView done = waitJob(id, ended);
    EXPECT_EQ(done.status, JOB_STAT_DONE);
    EXPECT_EQ(done.hosts, (std::vector<std::string>{nodeName(), nodeName()}));
    EXPECT_EQ(done.queue, "normal");
    EXPECT_EQ(done.name, "fields");
    EXPECT_EQ(done.numProcessors, 2);
    EXPECT_GT(done.startTime, 0);
    EXPECT_GE(done.endTime, done.startTime);

    SlurmJob j = slurmJob(id);
    ASSERT_TRUE(j.found);
    // JOB_STATE_BASE masks off the flag bits of the Slurm state before comparing.
    EXPECT_EQ(j.state & JOB_STATE_BASE, uint32_t(JOB_COMPLETE));
    EXPECT_EQ(j.name, "fields");
    EXPECT_EQ(j.partition, "normal");
    EXPECT_EQ(j.numTasks, 2u);
    EXPECT_EQ(j.tasksPerNode, 2);
    EXPECT_EQ(j.reqNodes, nodeName());
    EXPECT_EQ(j.timeLimit, 3u);  // 150 seconds, in whole minutes
    EXPECT_EQ(j.shared, JOB_SHARED_NONE);
    EXPECT_EQ(j.requeue, 1);
    EXPECT_EQ(j.account, "lsfproj");
    EXPECT_EQ(j.workDir, cwd);
    EXPECT_EQ(j.command, s.cmd);
    EXPECT_EQ(j.stdOut, "fields.out");  // in the working folder
    EXPECT_EQ(j.stdErr, "fields.err");
    // The environment and the working folder, as the job saw them.
    EXPECT_EQ(contents(cwd + "/fields.out"), "marked mpich " + cwd + "\n");
    EXPECT_EQ(contents(cwd + "/fields.err"), "to-err\n");
}

// With neither out nor err set, the library's record has no output file, and the check at the end
// proves the job left nothing in its otherwise empty working folder.
TEST(SlurmSubmit, WithoutOutputFilesNothingIsWritten) {
    SKIP_WITHOUT_SLURM();
    std::string cwd = clusterDir() + "/quiet";
    ASSERT_EQ(mkdir(cwd.c_str(), 0755), 0);
    Request s("echo nobody reads this");
    s.cwd = cwd;
    LS_LONG_INT id = s.send();
    ASSERT_GT(id, 0) << lsb_sysmsg();
    EXPECT_EQ(waitJob(id, ended).status, JOB_STAT_DONE);
    EXPECT_TRUE(readJob(id).value_or(JobView{}).outFile.empty());
    std::error_code ec;
    // If is_empty cannot read the folder it reports false through ec, so this expectation fails
    // too.
    EXPECT_TRUE(std::filesystem::is_empty(cwd, ec)) << "the job wrote into its working folder";
}

// Each case is one bad field on an otherwise plain request. send must return -1 and leave the
// matching batch error in lsberrno.
TEST(SlurmSubmit, RefusalsGiveTheBatchErrors) {
    SKIP_WITHOUT_SLURM();
    struct Case {
        const char *what;
        std::string queue, resReq, host;
        int processors;
        int error;
    } cases[] = {
        {"unknown queue", "nosuchqueue", "", "", 1, LSBE_QUEUE_USE},
        {"unknown host", "", "", "nosuchhost", 1, LSBE_BAD_HOST},
        {"unreadable requirement", "", "select[ncpus>", "", 1, LSBE_BAD_RESREQ},
        {"no host satisfies the requirement", "", "ncpus>100000", "", 1, LSBE_NO_ENOUGH_HOST},
        {"more slots than the cluster has", "", "", "", 100000, LSBE_NO_ENOUGH_HOST},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Request s("true");
        s.cwd = clusterDir();
        s.queue = c.queue;
        s.resReq = c.resReq;
        // An empty host string leaves the host list unset instead of asking for a host with no
        // name.
        if (!c.host.empty()) s.hosts = {c.host};
        s.req.numProcessors = s.req.maxNumProcessors = c.processors;
        EXPECT_EQ(s.send(), -1);
        EXPECT_EQ(lsberrno, c.error) << lsb_sysmsg();
    }
}

}  // namespace
