// The command texts the master builds and its reading of jobrun's replies.
#include <cstring>
#include <string>

#include "jobs_fixture.h"
#include "runner.h"

namespace {

// Fixture that connects a provider before each test and points the runner at that connection and
// at a local job record. Each builder writes into `buffer`, growing it up to `capacity`, and the
// pair persists across builds in one test, so a later build can reuse the storage. `TearDown`
// frees `buffer`, and `record.jobID` if still set, from the pool.
class MessagesTest : public JobsTest {
protected:
    void SetUp() override
    {
        JobsTest::SetUp();
        // `connect()` sets `conn`, so it must run before the runner takes the connection.
        connect();
        runner.providerConn = conn;
        runner.job = &record;
    }
    // Any `jobID` left set here must come from the pool, so tests that aim it at their own string
    // null it first.
    void TearDown() override
    {
        if (buffer)
            poolFree(gp->pool, buffer);
        if (record.jobID)
            poolFree(gp->pool, record.jobID);
        JobsTest::TearDown();
    }

    using builder = vxStatus (*)(jobRunner *, char16_t **, uint32_t *, uint32_t *);
    // The built text, or the builder's status as text.
    std::u16string build(builder make, vxStatus *status = nullptr)
    {
        uint32_t length = 0;
        // The builder reports the length in bytes, not UTF-16 units: a 24-character text comes
        // back as 48.
        vxStatus made = make(&runner, &buffer, &capacity, &length);
        if (status)
            *status = made;
        // A failed build yields an empty string like an empty text would, so tests that must tell
        // the two apart pass `status`.
        return made == 0 ? std::u16string(buffer, length / 2) : u"";
    }

    jobRunner runner{};
    job record{};
    char16_t *buffer = nullptr;
    uint32_t capacity = 0;
};

TEST_F(MessagesTest, KillJobTexts)
{
    std::u16string id = u"1234";
    record.jobID = id.data();
    record.jobIDLength = 4;
    std::u16string text = build(&jobRunnerCreateKillJobParms);
    // 24 units: `[KILLJOB]` is 9, the blank 1, `[JOBID]:` 8 and the quoted `1234` 6.
    EXPECT_EQ(text, u"[KILLJOB] [JOBID]:\"1234\"");
    EXPECT_EQ(text.size(), 24u);
    record.jobIDLength = 0;
    // With length 0 the quotes stay but the ID is dropped: 9 + 1 + 8 + 2 = 20, so the builder
    // reads only `jobIDLength` units of `jobID`.
    EXPECT_EQ(build(&jobRunnerCreateKillJobParms).size(), 20u);
    // The ID points into the local string, so it is cleared to keep `TearDown` from freeing it.
    record.jobID = nullptr;
}

TEST_F(MessagesTest, StartJobOfAnEmptyRecordAndTheRunAsUserBit)
{
    hostJobParms parms{};
    parms.size = HOSTJOB_PARMS_FULL_SIZE;
    runner.hostJobParms = &parms;
    EXPECT_EQ(build(&jobRunnerCreateJobParms),
              u"[STARTJOB] [JOBNAME]:\"\" [RESOURCES]:\"\" [COMMAND]:<> [ARGUMENTS]:<> [OPTIONS]:<> [ARMCORR]:\"\" "
              u"[FLAGS]:\"0\" [INFILES]:\"\" [OUTFILES]:\"\" [HOSTS]:\"\" [MPIPROCS]:\"0\" [PROCSHOST]:\"0\"");
    // A second build into the same buffer gives the same length, so a reused buffer carries
    // nothing over from the last text.
    EXPECT_EQ(build(&jobRunnerCreateJobParms).size(), 173u);

    parms.flags = HOSTJOB_RUN_AS_USER | HOSTJOB_BATCH | HOSTJOB_MPI;
    // A negative count is written as signed, not clamped or refused.
    parms.mpiProcesses = -7;
    std::u16string text = build(&jobRunnerCreateJobParms);
    // `[FLAGS]` carries the other bits but never `HOSTJOB_RUN_AS_USER`.
    EXPECT_NE(text.find(u"[FLAGS]:\"3\""), std::u16string::npos) << "the run-as-user bit is never sent";
    EXPECT_NE(text.find(u"[MPIPROCS]:\"-7\""), std::u16string::npos);
}

// Each value goes between its usual delimiters, or others that read it back; a value no form carries, or
// one holding a tag of the command, is refused, nothing is built, and the caller's error context is told why.
TEST_F(MessagesTest, DelimiterChoiceReadsEveryValueBack)
{
    struct valueCase {
        const char16_t *command;
        const char16_t *field;   // as written, or nullptr when refused
        const char16_t *why;     // when refused: the line's reason
    } cases[] = {
        {u"/bin/echo", u"[COMMAND]:</bin/echo>", nullptr},
        {u"a>b", u"[COMMAND]:\"a>b\"", nullptr},
        {u"a>\"b", u"[COMMAND]:'a>\"b'", nullptr},
        {u"a>\"b'c", u"[COMMAND]:a>\"b'c", nullptr},   // bare: no blank, and no delimiter opens it
        {u"x\\", u"[COMMAND]:x\\", nullptr},
        {u"a\\>\"b\\' c", u"[COMMAND]:<a\\>\"b\\' c>", nullptr},   // each closer after a backslash
        {u"a>\"b'c d", nullptr, u"it holds '\"' and \"'\" and '>' and a blank"},
        {u"\"a>b'c", nullptr, u"it holds '\"' and \"'\" and '>' and '\"' at its start"},
        {u"x y\\", nullptr, u"it holds a backslash at its end and a blank"},
        {u"run [HOSTS]:x", nullptr, u"it holds the tag [HOSTS]"},
    };
    // With an error context on the record, a refusal writes its reason there as one line.
    record.errorContext = errors;
    for (const valueCase &c : cases) {
        // The narrowing copy is readable only because every command here is ASCII.
        SCOPED_TRACE(std::string(c.command, c.command + std::char_traits<char16_t>::length(c.command)));
        hostJobParms parms{};
        parms.size = HOSTJOB_PARMS_FULL_SIZE;
        parms.command = c.command;
        parms.commandLength = static_cast<int32_t>(std::char_traits<char16_t>::length(c.command));
        runner.hostJobParms = &parms;
        vxStatus status = 0;
        std::u16string text = build(&jobRunnerCreateJobParms, &status);
        if (c.field == nullptr) {
            EXPECT_EQ(status, VX_E_INVALID_PARM);
            // Exactly one line per refused value; the clear below leaves the context empty for the
            // next case.
            ASSERT_EQ(errors->ops->lineCount(errors), 1);
            const char16_t *line = nullptr;
            int32_t lineLength = 0;
            errors->ops->getLine(errors, 0, &line, &lineLength);
            EXPECT_EQ(std::u16string(line, static_cast<size_t>(lineLength)),
                      u"the value of [COMMAND] cannot be sent to jobrun: " + std::u16string(c.why));
            errors->ops->clear(errors);
            continue;
        }
        ASSERT_EQ(status, VX_OK);
        EXPECT_NE(text.find(c.field), std::u16string::npos) << std::string(text.begin(), text.end());
        const char16_t *value = nullptr;
        int32_t length = 0;
        // 9 is the length of `[COMMAND]`. Reading the field back with the reply parser checks that
        // the chosen delimiters round-trip: `a>"b` holds `>` and `"`, so single quotes carry it.
        parseReplyTag(u"[COMMAND]", 9, text.data(), static_cast<int32_t>(text.size()), &value, &length);
        EXPECT_EQ(std::u16string(value, static_cast<size_t>(length)), c.command);
    }
}

// The grid login's password goes, in the keyless form, only to a provider that takes one (a Java provider):
// jobrun runs as the job's user, who can read it there. A plug-in gets an empty field. Lines never show it.
TEST_F(MessagesTest, InitCarriesThePasswordOnlyToAJavaProviderAndLinesHideIt)
{
    // The password reaches the connection only through init, so the fixture's connection is
    // replaced by one made with a password.
    disconnect();
    // The site key lets the connection keep its password encoded; it is removed only around the
    // decode below.
    setenv("VX_SITE_KEY", testSiteKey, 1);
    initTexts texts;
    texts.password = u"s3cret";
    texts.options = u"QUEUE=normal";
    ASSERT_EQ(initWith(texts, &conn), VX_OK);
    runner.providerConn = conn;
    // With every level enabled, an `[INIT]` text that reaches the log shows up in `allOutput()`,
    // where the masking is checked.
    setLevel(u"App.vx.clustex.grun", VX_LOG_ALL);
    // The same connection of the same provider, as a Java class would be named: a record of the fields that
    // "[INIT]" takes (the connection's status thread reads the real one meanwhile).
    provider java = *conn->provider;
    std::u16string javaModule = u"java:com.zol.grid.provider.local.LocalProvider";
    java.moduleName = javaModule.data();
    java.moduleNameLength = static_cast<int32_t>(javaModule.size());
    // `javaConn` only borrows `conn`'s pointers, so it must not be terminated or freed.
    providerConn javaConn{};
    javaConn.gridParms = conn->gridParms;
    javaConn.provider = &java;
    javaConn.host = conn->host;
    javaConn.hostLength = conn->hostLength;
    javaConn.port = conn->port;
    javaConn.user = conn->user;
    javaConn.userLength = conn->userLength;
    javaConn.password = conn->password;
    javaConn.passwordLength = conn->passwordLength;
    javaConn.timeout = conn->timeout;
    javaConn.options = conn->options;
    javaConn.optionsLength = conn->optionsLength;

    struct initCase {
        providerConn *on;
        const char16_t *module;
        const char16_t *password;   // what jobrun decodes
    } cases[] = {{conn, u"fakeplug", u""}, {&javaConn, javaModule.c_str(), u"s3cret"}};
    for (const initCase &c : cases) {
        SCOPED_TRACE(std::string(c.module, c.module + std::char_traits<char16_t>::length(c.module)));
        runner.providerConn = c.on;
        std::u16string text = build(&jobRunnerCreateInitParms);
        EXPECT_NE(text.find(u"[INIT] [PROVNAME]:\"Fake\" [MODNAME]:\"" + std::u16string(c.module) +
                            u"\" [SRVHOST]:\"gridhost\" [SRVPORT]:\"6881\" [USERNAME]:\"alice\" [PASSWORD]:\""),
                  std::u16string::npos)
            << std::string(text.begin(), text.end());
        EXPECT_NE(text.find(u"\" [TIMEOUT]:\"30\" [OPTIONS]:<QUEUE=normal>"), std::u16string::npos);

        const char16_t *value = nullptr;
        int32_t length = 0;
        // 10 is the length of `[PASSWORD]`; the field is always present, empty for a plug-in.
        parseReplyTag(u"[PASSWORD]", 10, text.data(), static_cast<int32_t>(text.size()), &value, &length);
        ASSERT_NE(value, nullptr);
        std::u16string decoded;
        if (length > 0) {
            char16_t *plain = nullptr;
            int32_t plainLength = 0;
            // Decoding without the site key shows the value uses the keyless form that jobrun can
            // read.
            unsetenv("VX_SITE_KEY");   // jobrun has no site key
            ASSERT_EQ(securityDecodePassword(gp->security, gp->pool, value, length, &plain, &plainLength, nullptr),
                      VX_OK);
            setenv("VX_SITE_KEY", testSiteKey, 1);
            decoded.assign(plain, static_cast<size_t>(plainLength));
            poolFree(gp->pool, plain);
            // The encoded value never appears in any logged line.
            EXPECT_EQ(allOutput().find(std::u16string(value, static_cast<size_t>(length))), std::u16string::npos);
        }
        EXPECT_EQ(decoded, c.password);
        EXPECT_NE(allOutput().find(u"[PASSWORD]:\"********\""), std::u16string::npos);
    }
}

// An allocation failure while growing from an empty buffer must return `VX_E_NOMEM`, leave
// `buffer` null and leak nothing, as `live()` counts.
TEST_F(MessagesTest, GrowthFailureKeepsTheBuffer)
{
    hostJobParms parms{};
    parms.size = HOSTJOB_PARMS_FULL_SIZE;
    runner.hostJobParms = &parms;
    int64_t before = live();
    kernel->ops->failAllocation(kernel, 1);
    vxStatus status = 0;
    build(&jobRunnerCreateJobParms, &status);
    // Allocation is restored before the checks so a failed assertion cannot leave `TearDown`
    // unable to allocate.
    kernel->ops->failAllocation(kernel, 0);
    EXPECT_EQ(status, VX_E_NOMEM);
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(live(), before);
}

TEST_F(MessagesTest, Replies)
{
    // Only a text opening with a complete `[DONE]` succeeds. A failure takes its status from
    // `[STATUS]`, hex or decimal, quoted or bare. A missing or blank value gives
    // `GRID_E_PROVIDER`, while an explicit 0 stays 0. `0x1ffffffff` keeps only its low 32 bits,
    // `0xffffffff`.
    struct replyCase {
        const char16_t *text;
        bool success;
        vxStatus status;   // of a failure
    } cases[] = {
        {u"[DONE]", true, 0},
        {u"[DONE] [JOBID]:\"42\"", true, 0},
        {u"[DONE", false, GRID_E_PROVIDER},
        {u"", false, GRID_E_PROVIDER},
        {u"[ERROR]:\"Invalid command >[X]<\"", false, GRID_E_PROVIDER},
        {u"[ERROR]:\"Error processing STARTJOB command\" [STATUS]:\"0x803fc002\"", false, 0x803fc002},
        {u"[ERROR]:\"x\" [STATUS]:12", false, 12},
        {u"[ERROR]:\"x\" [STATUS]:", false, GRID_E_PROVIDER},
        {u"[ERROR]:\"x\" [STATUS]:   ", false, GRID_E_PROVIDER},
        {u"[ERROR]:\"x\" [STATUS]:\"0\"", false, 0},
        {u"[ERROR]:\"x\" [STATUS]:\"0x1ffffffff\"", false, static_cast<vxStatus>(0xffffffffu)},
    };
    for (const replyCase &c : cases) {
        // Lengths are UTF-16 units; no text here depends on a terminator.
        auto length = static_cast<int32_t>(std::char_traits<char16_t>::length(c.text));
        SCOPED_TRACE(std::string(c.text, c.text + length));
        EXPECT_EQ(replyIsSuccess(c.text, length), c.success);
        if (!c.success) {
            EXPECT_EQ(replyFailureStatus(c.text, length), c.status);
        }
    }
}

TEST_F(MessagesTest, FieldReading)
{
    // Blanks may surround the colon. A bare value ends at a blank. A backslash keeps a quote from
    // closing, and the backslash stays in the value. An unclosed quote runs to the end of the
    // text. A tag not followed by a colon counts as absent, and a different tag before it is
    // skipped.
    struct fieldCase {
        const char16_t *text;
        const char16_t *value;   // nullptr: absent
    } cases[] = {
        {u"[DONE] [JOBID]:\"42\"", u"42"},
        {u"[DONE] [JOBID]  :  'a b'", u"a b"},
        {u"[DONE] [JOBID]:<x\"y>", u"x\"y"},
        {u"[DONE] [JOBID]:bare rest", u"bare"},
        {u"[DONE] [JOBID]:\"a\\\"b\"", u"a\\\"b"},
        {u"[DONE] [JOBID]:\"ends\\\" more\"", u"ends\\\" more"},
        {u"[DONE] [JOBID]:\"open", u"open"},
        {u"[DONE] [JOBID]:\"\"", u""},
        {u"[DONE] [JOBID]", nullptr},
        {u"[DONE] [JOBID] x:\"1\"", nullptr},
        {u"[DONE] [JOBS]:\"1\" [JOBID]:\"2\"", u"2"},
    };
    for (const fieldCase &c : cases) {
        auto length = static_cast<int32_t>(std::char_traits<char16_t>::length(c.text));
        SCOPED_TRACE(std::string(c.text, c.text + length));
        const char16_t *value = nullptr;
        // Starting at -1 shows that an absent field sets the length to 0, not just leaves it.
        int32_t valueLength = -1;
        parseReplyTag(u"[JOBID]", 7, c.text, length, &value, &valueLength);
        if (c.value == nullptr) {
            EXPECT_EQ(value, nullptr);
            EXPECT_EQ(valueLength, 0);
        } else {
            ASSERT_NE(value, nullptr);
            EXPECT_EQ(std::u16string(value, static_cast<size_t>(valueLength)), c.value);
        }
    }
}

TEST_F(MessagesTest, StartJobResults)
{
    setLevel(u"App.vx.clustex.grun", VX_LOG_ALL);
    const char16_t *done = u"[DONE]";
    // A `[DONE]` with no ID still allocates an empty, terminated `jobID` and logs only the Enter
    // and Exit trace lines.
    ASSERT_EQ(jobRunnerParseStartJobResults(&runner, done, 6), VX_OK);
    auto grun = linesOf(u"App.vx.clustex.grun");
    ASSERT_EQ(grun.size(), 2u);
    for (const capturedLine &line : grun)
        EXPECT_EQ(line.level, VX_LOG_TRACE) << "Enter and Exit lines";
    EXPECT_EQ(record.jobIDLength, 0);
    ASSERT_NE(record.jobID, nullptr);
    EXPECT_EQ(record.jobID[0], 0);
    // The next parse would overwrite the pointer, so it is freed and cleared first.
    poolFree(gp->pool, record.jobID);
    record.jobID = nullptr;

    const char16_t *reply = u"[DONE] [JOBID]:\"777\"";
    int64_t before = live();
    kernel->ops->failAllocation(kernel, 1);
    // 20 is the reply's length in units. A failed copy of the ID returns `VX_E_NOMEM` and leaks
    // nothing.
    EXPECT_EQ(jobRunnerParseStartJobResults(&runner, reply, 20), VX_E_NOMEM);
    kernel->ops->failAllocation(kernel, 0);
    EXPECT_EQ(live(), before);
    ASSERT_EQ(jobRunnerParseStartJobResults(&runner, reply, 20), VX_OK);
    // Building a string from the bare pointer relies on the parsed ID being terminated.
    EXPECT_EQ(std::u16string(record.jobID), u"777");
}

}  // namespace
