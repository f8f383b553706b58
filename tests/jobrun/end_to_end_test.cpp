// End to end: the real jobrun, started through vxspawn as a user the test makes, connects to a test master,
// boots its own kernel and clustex, and starts a job on the local batch service, which runs it as that user.
#include <sys/stat.h>

#include <string>
#include <thread>

#include "kernel_fixture.h"
#include "lsftestgrid.h"
#include "test_master.h"
#include "unix_user.h"
#include "vxspawn.h"

namespace {

// Adds the spawn and cipher extensions to the kernel fixture and holds the logon token, process
// and exit event as members, so TearDown can release whatever a test left behind.
class EndToEndTest : public KernelTest {
protected:
    void SetUp() override
    {
        KernelTest::SetUp();
        // The number after each name is its length in characters: 7 for vxspawn, 8 for vxcipher.
        spawn = reinterpret_cast<vxSpawnExt *>(kernelLoadExtension(kernel, u"vxspawn", 7, nullptr));
        cipher = reinterpret_cast<vxCipherExt *>(kernelLoadExtension(kernel, u"vxcipher", 8, nullptr));
        ASSERT_NE(spawn, nullptr);
        ASSERT_NE(cipher, nullptr);
    }
    // Each member is released only if it was set, so a test that stopped early at an ASSERT still
    // tears down; the extensions go before the kernel fixture's own TearDown.
    void TearDown() override
    {
        if (token)
            securityReleaseToken(kernel->ops->security(kernel), token);
        if (process)
            processDestroy(process);
        if (exitEvent)
            exitEvent->ops->destroy(exitEvent);
        if (spawn)
            spawn->header.release(&spawn->header);
        if (cipher)
            cipher->header.release(&cipher->header);
        KernelTest::TearDown();
    }
    // The encoded text is copied out before the private pool is destroyed, so nothing stays
    // allocated from it.
    std::u16string encoded(const std::string &plain)
    {
        // The password is widened one byte to one UTF-16 unit, which keeps its meaning only for
        // ASCII text.
        std::u16string wide(plain.begin(), plain.end());
        vxPool *pool = kernelCreatePool(kernel, nullptr, nullptr, u"test");
        char16_t *out = nullptr;
        int32_t length = 0;
        EXPECT_EQ(securityEncodePassword(kernel->ops->security(kernel), pool, 5, wide.data(),
                                         static_cast<int32_t>(wide.size()), &out, &length, nullptr),
                  VX_OK);
        std::u16string text(out, static_cast<size_t>(length));
        poolDestroy(pool);
        return text;
    }

    vxSpawnExt *spawn = nullptr;
    vxCipherExt *cipher = nullptr;
    void *token = nullptr;
    vxProcess *process = nullptr;
    vxEvent *exitEvent = nullptr;
};

TEST_F(EndToEndTest, JobRunsAsTheUser)
{
    UnixUser user('e', "Jr15-e2e-pw", "jr15");
    REQUIRE_USER(user);
    // The test's own batch service, reachable by the user's jobrun.
    LsfTestGrid grid("host hostA slots=2\nqueue normal\n");
    ASSERT_EQ(lsb_init(const_cast<char *>("jobrun_e2e")), 0);
    chmod(grid.dir().c_str(), 0755);
    chmod((grid.dir() / "sock").c_str(), 0666);

    // The token from this logon is passed to spawnLaunch, so that jobrun runs as the test user.
    ASSERT_EQ(securityLogon(kernel->ops->security(kernel), user.name16().data(),
                            static_cast<int32_t>(user.name16().size()), user.password16().data(),
                            static_cast<int32_t>(user.password16().size()), &token, nullptr),
              VX_OK);
    TestMaster master(cipher);
    std::u16string key16;
    // The link key is widened to UTF-16 for the environment entry; 11 is the length of
    // VX_LINK_KEY.
    for (char c : master.linkKey())
        key16.push_back(static_cast<char16_t>(c));
    std::string line = std::string(JOBRUN_PROGRAM) + " -port=" + std::to_string(master.port());
    std::u16string commandLine(line.begin(), line.end());
    spawnEnv additions[] = {{u"VX_LINK_KEY", 11, key16.data(), static_cast<int32_t>(key16.size())}};
    vxAttributes none{};
    // The exit event is waited on at the end, to learn that jobrun has exited before its status is
    // read.
    exitEvent = kernelCreateEvent(kernel, &none, nullptr, nullptr);
    spawnParms parms{};
    parms.token = token;
    parms.commandLine = commandLine.c_str();
    parms.envCount = 1;
    parms.env = additions;
    parms.exitEvent = exitEvent;
    parms.form = 1;
    ASSERT_EQ(spawnLaunch(spawn, &parms, u"jobrun", nullptr, &process), VX_OK);

    // The order is fixed: accept the connection, do the handshake, then read jobrun's first
    // message, [DONE], before sending any command.
    ASSERT_TRUE(master.accept());
    ASSERT_EQ(master.handshake(), VX_OK);
    std::u16string text;
    ASSERT_TRUE(master.receive(text));
    EXPECT_EQ(text, u"[DONE]");
    std::u16string name = user.name16();
    ASSERT_TRUE(master.send(u"[INIT] [PROVNAME]:\"LSF\" [MODNAME]:\"lsfplug9\" [SRVHOST]:\"\" [SRVPORT]:\"0\" "
                            u"[USERNAME]:\"" + name + u"\" [PASSWORD]:\"" + encoded(user.password()) +
                            u"\" [TIMEOUT]:\"30\" [OPTIONS]:<>"));
    ASSERT_TRUE(master.receive(text));
    ASSERT_EQ(text, u"[DONE]");
    ASSERT_TRUE(master.send(u"[STARTJOB] [JOBNAME]:\"jr15\" [RESOURCES]:\"\" [COMMAND]:</bin/sh> "
                            u"[ARGUMENTS]:<-c,'sleep 60'> [OPTIONS]:<> [ARMCORR]:\"\" [FLAGS]:\"0\" [INFILES]:\"\" "
                            u"[OUTFILES]:\"\" [HOSTS]:\"\" [MPIPROCS]:\"0\" [PROCSHOST]:\"0\""));
    ASSERT_TRUE(master.receive(text));
    const std::u16string done = u"[DONE] [JOBID]:\"";
    ASSERT_EQ(text.rfind(done, 0), 0u) << std::string(text.begin(), text.end());
    // The id lies between the opening quote and the final one: for [DONE] [JOBID]:"57" it is 57.
    std::u16string id = text.substr(done.size(), text.size() - done.size() - 1);

    // The batch service tells who owns the job.
    LS_LONG_INT batchId = std::stoll(std::string(id.begin(), id.end()));
    // The job is read back from the batch service, so its owner is checked there and not taken
    // from jobrun's reply.
    ASSERT_NE(lsb_openjobinfo_a_ext(batchId, nullptr, const_cast<char *>("all"), nullptr, nullptr, ALL_JOB), nullptr);
    jobInfoEnt *info = lsb_readjobinfo(nullptr);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(std::string(info->user), user.name());
    lsb_closejobinfo();

    // The sleeping job is killed before TERM, so it does not keep running after the test.
    ASSERT_TRUE(master.send(u"[KILLJOB] [JOBID]:\"" + id + u"\""));
    ASSERT_TRUE(master.receive(text));
    EXPECT_EQ(text, u"[DONE]");
    ASSERT_TRUE(master.send(u"[TERM]"));
    // TERM gets no reply: the master sees jobrun close the connection.
    EXPECT_TRUE(master.closedByPeer());
    int32_t index = 0;
    // Waits on the calling thread, or the kernel's fallback thread when the test thread has none,
    // for at most 30000.
    vxThread *thread = kernelCurrentThread(kernel) ? kernelCurrentThread(kernel) : kernel->ops->fallbackThread(kernel);
    ASSERT_EQ(threadWaitEvents(thread, 1, &exitEvent, &index, 0, 30000), VX_OK);
    int32_t exitStatus = -1;
    EXPECT_EQ(processExitStatus(process, &exitStatus), VX_OK);
    EXPECT_EQ(exitStatus, 0);
}

}  // namespace
