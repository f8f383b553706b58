// The command interpreter: each command's reply, the field grammar as jobrun reads it, the job list, the
// reply buffer, lines that never show a password, and the failure paths under failed allocations.
#include "jobrun_fixture.h"

namespace {

constexpr vxStatus providerFailure = 0x81ffe80e;   // GRID_E_PROVIDER

class CommandTest : public JobRunTest {
protected:
    void TearDown() override
    {
        freeReply();
        freeJobs();
        JobRunTest::TearDown();
    }
    // A password in the keyless encoded form, as the master sends it.
    std::u16string encoded(const std::u16string &plain)
    {
        char16_t *out = nullptr;
        int32_t length = 0;
        vxSecurity *security = kernel->ops->security(kernel);
        EXPECT_EQ(securityEncodePassword(security, context.pool, 5, plain.data(), static_cast<int32_t>(plain.size()),
                                         &out, &length, nullptr),
                  VX_OK);
        std::u16string text(out, static_cast<size_t>(length));
        poolFree(context.pool, out);
        return text;
    }
};

TEST_F(CommandTest, RepliesOfEveryCommand)
{
    std::u16string init = u"[INIT] [PROVNAME]:\"LSF\" [MODNAME]:\"lsfplug9\" [SRVHOST]:\"grid1\" [SRVPORT]:\"6881\" "
                          u"[USERNAME]:\"ann\" [PASSWORD]:\"" + encoded(u"s3cret") +
                          u"\" [TIMEOUT]:\"30\" [OPTIONS]:<QUEUE=normal>";
    EXPECT_EQ(command(init), u"[DONE]");
    EXPECT_EQ(fake.provider, u"LSF");
    EXPECT_EQ(fake.module, u"lsfplug9");
    EXPECT_EQ(fake.host, u"grid1");
    EXPECT_EQ(fake.port, 6881);
    EXPECT_EQ(fake.user, u"ann");
    EXPECT_EQ(fake.password, u"s3cret");
    EXPECT_EQ(fake.timeout, 30);
    EXPECT_EQ(fake.options, u"QUEUE=normal");
    EXPECT_EQ(context.conn, FakeGrid::fakeConn());

    std::u16string start = u"[STARTJOB] [JOBNAME]:\"j1\" [RESOURCES]:\"\" [COMMAND]:</bin/echo> [ARGUMENTS]:<a,b> "
                           u"[OPTIONS]:<> [ARMCORR]:\"\" [FLAGS]:\"1\" [INFILES]:\"\" [OUTFILES]:\"\" [HOSTS]:\"h1\" "
                           u"[MPIPROCS]:\"4\" [PROCSHOST]:\"2\"";
    EXPECT_EQ(command(start), u"[DONE] [JOBID]:\"1234\"");
    EXPECT_EQ(fake.command, u"/bin/echo");
    EXPECT_EQ(fake.arguments, u"a,b");
    EXPECT_EQ(fake.hosts, u"h1");
    EXPECT_EQ(fake.flags, 1u);
    EXPECT_EQ(fake.mpiProcesses, 4);
    EXPECT_EQ(fake.processesPerHost, 2);
    EXPECT_EQ(fake.launchConn, FakeGrid::fakeConn());
    EXPECT_TRUE(logged(u"processStartJob: starting job=1234", VX_LOG_INFO));

    fake.launchStatus = providerFailure;
    EXPECT_EQ(command(start), u"[ERROR]:\"Error processing STARTJOB command\" [STATUS]:\"0x81ffe80e\"");

    EXPECT_EQ(command(u"[KILLJOB] [JOBID]:\"999\""), u"[DONE]");   // never started: nothing is called
    EXPECT_TRUE(fake.killed.empty());
    EXPECT_EQ(command(u"[KILLJOB] [JOBID]:\"1234\""), u"[DONE]");
    ASSERT_EQ(fake.killed.size(), 1u);
    EXPECT_EQ(fake.killed[0], u"1234");
    EXPECT_EQ(context.jobs, nullptr);

    fake.launchStatus = VX_OK;
    EXPECT_EQ(command(start), u"[DONE] [JOBID]:\"1234\"");
    fake.killStatus = providerFailure;
    EXPECT_EQ(command(u"[KILLJOB] [JOBID]:\"1234\""),
              u"[ERROR]:\"Error killing job 1234\" [STATUS]:\"0x81ffe80e\"");
    EXPECT_EQ(context.jobs, nullptr);   // the record is gone all the same

    EXPECT_EQ(command(u"[init] [PROVNAME]:\"LSF\""), u"[ERROR]:\"Invalid command >[init]<\"");
    EXPECT_EQ(command(u""), u"[ERROR]:\"Invalid command ><\"");

    fake.initStatus = providerFailure;
    EXPECT_EQ(command(u"[INIT] [PROVNAME]:\"LSF\""),
              u"[ERROR]:\"Error processing INIT command\" [STATUS]:\"0x81ffe80e\"");
    int initsBefore = fake.inits;
    std::u16string bad = command(u"[INIT] [PROVNAME]:\"LSF\" [PASSWORD]:\"{X}not-encoded\"");
    EXPECT_EQ(bad.rfind(u"[ERROR]:\"Cannot decode user's password\" [STATUS]:\"0x", 0), 0u) << std::string(bad.begin(), bad.end());
    EXPECT_EQ(fake.inits, initsBefore);   // init is not called

    bool running = true;
    fake.termStatus = providerFailure;
    EXPECT_EQ(command(u"[TERM]", &running), u"[ERROR]:\"Error processing TERM command\" [STATUS]:\"0x81ffe80e\"");
    EXPECT_FALSE(running);
}

TEST_F(CommandTest, FieldGrammar)
{
    struct Case {
        const char16_t *text;
        const char16_t *command;   // what launchJob receives
        const char16_t *jobName;
    };
    const Case cases[] = {
        // the value only up to the closer: a '>' in a command cuts it short
        {u"[STARTJOB] [COMMAND]:<a>b> [JOBNAME]:\"n\"", u"a", u"n"},
        // blanks around the colon; single quotes; a bare value ends at a blank
        {u"[STARTJOB] [COMMAND]  :  'x y' [JOBNAME]:bare rest", u"x y", u"bare"},
        // a backslash before the closer keeps both and runs on to the next closer
        {u"[STARTJOB] [JOBNAME]:\"a\\\" [COMMAND]:<c>\"", u"c", u"a\\\" [COMMAND]:<c>"},
        // two backslashes still escape the closer
        {u"[STARTJOB] [COMMAND]:<a\\\\>b>", u"a\\\\>b", u""},
        // a closer that never comes: the value runs to the end
        {u"[STARTJOB] [COMMAND]:<open to the end", u"open to the end", u""},
        // a tag inside an earlier field's value is found first; without a colon after it the field is absent
        {u"[STARTJOB] [JOBNAME]:\"has [COMMAND] inside\" [COMMAND]:<real>", u"", u"has [COMMAND] inside"},
        // with a colon after it, the wrong value is read
        {u"[STARTJOB] [JOBNAME]:\"[COMMAND]:x\" [COMMAND]:<real>", u"x\"", u"[COMMAND]:x"},
        // a tag with its colon and nothing after it
        {u"[STARTJOB] [COMMAND]:", u"", u""},
        // the command word between quotes
        {u"\"[STARTJOB]\" [COMMAND]:<q>", u"q", u""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.text, c.text + std::char_traits<char16_t>::length(c.text)));
        EXPECT_EQ(command(c.text), u"[DONE] [JOBID]:\"1234\"");
        EXPECT_EQ(fake.command, c.command);
        EXPECT_EQ(fake.jobName, c.jobName);
    }
    bool running = true;
    EXPECT_EQ(command(u"\"[TERM]\"", &running), u"[DONE]");
    EXPECT_FALSE(running);
}

TEST_F(CommandTest, NumbersAndConnection)
{
    // Before any [INIT] the launch gets an empty connection and its status decides.
    EXPECT_EQ(command(u"[STARTJOB] [FLAGS]:\"0x11\" [MPIPROCS]:\"7\""), u"[DONE] [JOBID]:\"1234\"");
    EXPECT_EQ(fake.launchConn, nullptr);
    EXPECT_EQ(fake.flags, 0x11u);
    EXPECT_EQ(fake.mpiProcesses, 7);
    EXPECT_EQ(fake.processesPerHost, 0);   // absent
}

TEST_F(CommandTest, KillTakesTheNewerOfTwoRecords)
{
    EXPECT_EQ(command(u"[STARTJOB] [JOBNAME]:\"first\""), u"[DONE] [JOBID]:\"1234\"");
    jobRunJob *older = context.jobs;
    EXPECT_EQ(command(u"[STARTJOB] [JOBNAME]:\"second\""), u"[DONE] [JOBID]:\"1234\"");
    ASSERT_NE(context.jobs, older);
    EXPECT_EQ(command(u"[KILLJOB] [JOBID]:\"1234\""), u"[DONE]");
    EXPECT_EQ(context.jobs, older);   // the newer record went first
    EXPECT_EQ(command(u"[KILLJOB] [JOBID]:\"1234\""), u"[DONE]");
    EXPECT_EQ(context.jobs, nullptr);
    EXPECT_EQ(fake.killed.size(), 2u);
}

TEST_F(CommandTest, ReplyBufferGrowsToTheReplyAndMore)
{
    fake.nextId = std::u16string(1000, u'7');
    std::u16string answer = command(u"[STARTJOB] [JOBNAME]:\"big\"");
    EXPECT_EQ(answer, u"[DONE] [JOBID]:\"" + fake.nextId + u"\"");
    EXPECT_EQ(replyCapacity, static_cast<int32_t>(answer.size()) + 1024);
    int32_t grown = replyCapacity;
    EXPECT_EQ(command(u"[KILLJOB] [JOBID]:\"x\""), u"[DONE]");
    EXPECT_EQ(replyCapacity, grown);   // a shorter reply reuses the buffer
}

TEST_F(CommandTest, NoLineShowsThePassword)
{
    std::u16string secret = encoded(u"Pw-visible?");
    EXPECT_EQ(command(u"[INIT] [PROVNAME]:\"LSF\" [PASSWORD]:\"" + secret + u"\" [USERNAME]:\"u\""), u"[DONE]");
    EXPECT_EQ(fake.password, u"Pw-visible?");
    EXPECT_FALSE(anyLineHolds(secret));
    EXPECT_FALSE(anyLineHolds(u"Pw-visible?"));
    EXPECT_TRUE(logged(u"processInit: password  =>********<", VX_LOG_DEBUG));
    EXPECT_TRUE(anyLineHolds(u"[PASSWORD]:\"********\" [USERNAME]:\"u\""));
}

// Every allocation of a command may fail: the reply says so (or is empty), and nothing leaks.
TEST_F(CommandTest, FailedAllocationsLeaveNothingBehind)
{
    const std::u16string commands[] = {
        u"[STARTJOB] [JOBNAME]:\"j\" [COMMAND]:<c>",
        u"[INIT] [PROVNAME]:\"LSF\" [PASSWORD]:\"" + encoded(u"pw") + u"\"",
    };
    const std::u16string wanted[] = {u"[DONE] [JOBID]:\"1234\"", u"[DONE]"};
    for (size_t k = 0; k < 2; ++k) {
        int64_t before = live();
        for (int64_t n = 1;; ++n) {
            ASSERT_LT(n, 100);
            kernel->ops->failAllocation(kernel, n);
            std::u16string answer = command(commands[k]);
            kernel->ops->failAllocation(kernel, 0);
            freeReply();
            freeJobs();
            EXPECT_EQ(live(), before) << "allocation " << n;
            if (answer == wanted[k])
                break;
            EXPECT_TRUE(answer.empty() || answer.rfind(u"[ERROR]:", 0) == 0) << "allocation " << n;
        }
    }
}

}  // namespace
