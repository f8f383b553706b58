// The Kerberos cache of a grid runner: made before jobrun starts and handed to it as KRB5CCNAME, made again
// before each later job, and left out when kinit fails or Kerberos is off. A stand-in named kinit first on the
// PATH notes each call.
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>

#include "runner_fixture.h"

namespace {

// Puts a kinit script in dir/bin ahead of the PATH. Each kinit call the runner makes appends its
// arguments to kinit.calls, and kinitCalls reads them back.
class RunnerKerberosTest : public RunnerTest {
protected:
    void SetUp() override
    {
        RunnerTest::SetUp();
        // A skipped or failed base setup returns before PATH is touched. savedPath then stays
        // empty, so TearDown leaves PATH as it is.
        if (IsSkipped() || HasFatalFailure())
            return;
        const char *path = std::getenv("PATH");
        savedPath = path ? path : "";
        // Prepending dir/bin makes the script win over any other kinit. The directory itself is
        // only made by standInKinit.
        setenv("PATH", (dir + "/bin:" + savedPath).c_str(), 1);
        callsPath = dir + "/kinit.calls";
        setLevel(u"App.vx.clustex.grun", VX_LOG_DEBUG);
    }
    void TearDown() override
    {
        RunnerTest::TearDown();
        // Only a saved, non-empty PATH is put back.
        if (!savedPath.empty())
            setenv("PATH", savedPath.c_str(), 1);
    }

    // kinit: notes its words, takes the password line, ends with the exit code.
    void standInKinit(int exitCode)
    {
        std::string bin = dir + "/bin";
        // A failed ASSERT here returns from this helper only, not from the calling test.
        ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
        std::string path = bin + "/kinit";
        // echo "$*" writes all arguments as one line, so "kinit -c FILE:x" is noted as "-c
        // FILE:x". The read takes the one password line the runner writes after the prompt.
        std::ofstream(path) << "#!/bin/sh\necho \"$*\" >>" << callsPath << "\nprintf 'Password: '\n"
                            << "IFS= read -r line\nexit " << exitCode << "\n";
        chmod(path.c_str(), 0755);
    }
    std::vector<std::string> kinitCalls() const
    {
        std::vector<std::string> out;
        std::ifstream in(callsPath);
        for (std::string line; std::getline(in, line);)
            out.push_back(line);
        return out;
    }
    // The KRB5CCNAME jobrun started with ("-": none).
    std::string jobrunCache()
    {
        // Uses the first note that starts with "start " and returns the text after " krb5=" to the
        // end of the line. For example, "start uid=1000 krb5=-" gives "-".
        for (const auto &line : notes())
            if (line.rfind("start ", 0) == 0)
                return line.substr(line.find(" krb5=") + 6);
        // Empty when jobrun noted no start at all.
        return "";
    }

    std::string savedPath, callsPath;
};

TEST_F(RunnerKerberosTest, CacheBeforeJobrunAndRenewedBeforeEachLaterJob)
{
    standInKinit(0);
    gp->useKerberos = 1;
    connect();
    vxStatus status = 0;
    job *first = startAs(conn, &status);
    ASSERT_EQ(status, VX_OK);
    auto calls = kinitCalls();
    // Exactly one kinit before the first job: the cache made before jobrun starts, with no extra
    // renewal.
    ASSERT_EQ(calls.size(), 1u) << "the first job is not preceded by a renewal";
    vxUserName master{};
    ASSERT_EQ(getCurrentUserName(&master), VX_OK);
    char hex[32];
    // The tag is written in lowercase hex without leading zeros (255 gives "ff"). It ends the name
    // FILE:/tmp/<folder>/krb5cc_zolgrid_<job user>_<master user>_<hex>.
    std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(first->runner->cacheTag));
    const std::string folder = std::string("/tmp/") + first->runner->cacheFolder.name;
    std::string cache = "FILE:" + folder + "/krb5cc_zolgrid_" + user.name() + "_" +
                        std::string(master.name, master.name + master.length) + "_" + hex;
    EXPECT_EQ(calls[0], "-c " + cache);
    EXPECT_EQ(jobrunCache(), cache);

    job *second = startAs(conn, &status);
    ASSERT_EQ(status, VX_OK);
    calls = kinitCalls();
    ASSERT_EQ(calls.size(), 2u);
    // The later job renews the same cache name instead of making a new one.
    EXPECT_EQ(calls[1], "-c " + cache);
    EXPECT_EQ(gp->table.destroyJob(gp, first, errors), VX_OK);
    // The folder lives as long as the runner, not the first job.
    EXPECT_TRUE(std::filesystem::is_directory(folder)) << "the runner still has a job";
    EXPECT_EQ(gp->table.destroyJob(gp, second, errors), VX_OK);
    EXPECT_FALSE(std::filesystem::exists(folder)) << "the runner ended, its cache folder stayed";
}

TEST_F(RunnerKerberosTest, FailedKinitLeavesJobrunWithoutCache)
{
    standInKinit(1);
    gp->useKerberos = 1;
    connect();
    vxStatus status = 0;
    job *first = startAs(conn, &status);
    ASSERT_EQ(status, VX_OK);
    EXPECT_EQ(jobrunCache(), "-");
    // Kerberos failure is logged with its status, yet the start still succeeds.
    EXPECT_TRUE(logged(u"krb5CreateCC: no credentials were made, status=0x803fc009"));
    const std::string folder = std::string("/tmp/") + first->runner->cacheFolder.name;
    job *second = startAs(conn, &status);
    ASSERT_EQ(status, VX_OK) << "a failed renewal is only logged";
    // The second start calls kinit again though the first call failed.
    EXPECT_EQ(kinitCalls().size(), 2u);
    EXPECT_TRUE(logged(u"jobRunnerThread: failed to renew KRB5CCNAME="));
    EXPECT_EQ(gp->table.destroyJob(gp, first, errors), VX_OK);
    EXPECT_EQ(gp->table.destroyJob(gp, second, errors), VX_OK);
    EXPECT_FALSE(std::filesystem::exists(folder)) << "a folder made for a cache that never came stayed";
}

TEST_F(RunnerKerberosTest, KerberosOffRunsNoKinit)
{
    standInKinit(0);
    // useKerberos is not set here, so the kinit script exists but must never be called.
    connect();
    vxStatus status = 0;
    job *made = startAs(conn, &status);
    ASSERT_EQ(status, VX_OK);
    EXPECT_EQ(jobrunCache(), "-");
    EXPECT_TRUE(kinitCalls().empty());
    EXPECT_EQ(gp->table.destroyJob(gp, made, errors), VX_OK);
}

}  // namespace
