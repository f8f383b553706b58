// The launcher with real users and processes: who the child is, what it sees, how it ends, its streams, and
// what is refused.
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <sstream>

#include "spawn_fixture.h"

namespace {

TEST_F(SpawnTest, TheChildRunsAsTheTokensUser)
{
    vxEvent *ended = event();
    vxProcess *process = nullptr;
    ASSERT_EQ(launch(parms(u"id -u", 0xe, ended), process), VX_OK);
    // The child's output must be exactly its uid and a newline; its end shows both on the event
    // and through processExitStatus.
    EXPECT_EQ(output(process), std::to_string(user.uid()) + "\n");
    EXPECT_EQ(exitOf(ended), 0);
    int32_t status = -1;
    EXPECT_EQ(processExitStatus(process, &status), VX_OK);
    EXPECT_EQ(status, 0);
}

TEST_F(SpawnTest, TheEnvironmentIsTheDocumentedList)
{
    const std::pair<const char *, const char *> callers[] = {
        {"VX_SITE_KEY", "secret"},  {"VX_LINK_KEY", "secret"},     {"VX_TEST_SETTING", "1"},
        {"ZOL_GRID_DEBUG", "3"},    {"LSF_LOCAL_SOCKET", "/x"},    {"KRB5_CONFIG", "/etc/krb5.conf"},
        {"LC_MESSAGES", "C"},       {"TZ", "UTC"},                 {"NOT_COPIED", "1"},
        {"HOME", "/not/the/user"},  {"VXNOUNDERSCORE", "1"},       {"SLURM_CONF", "/x/slurm.conf"},
        {"SLURM_JWT", "secret"},
    };
    // The caller's own environment, which the child must not simply inherit whole.
    for (auto [name, value] : callers)
        setenv(name, value, 1);
    const std::u16string ccName = u"KRB5CCNAME", ccValue = u"FILE:/tmp/krb5cc_zolgrid_x", overName = u"VX_TEST_SETTING",
                         overValue = u"2";
    // 10 is the length of KRB5CCNAME; the second addition overrides the inherited
    // VX_TEST_SETTING=1, expected as 2 below.
    const spawnEnv additions[] = {{ccName.data(), 10, ccValue.data(), static_cast<int32_t>(ccValue.size())},
                                  {overName.data(), static_cast<int32_t>(overName.size()), overValue.data(), 1}};
    spawnParms p = parms(u"/usr/bin/env", 0xe, event());
    p.envCount = 2;
    p.env = additions;
    vxProcess *process = nullptr;
    vxStatus status = launch(p, process);
    // Unset before the ASSERT so a failed launch still leaves no caller variable for later tests.
    for (auto [name, value] : callers)
        unsetenv(name);
    ASSERT_EQ(status, VX_OK);

    std::map<std::string, std::string> seen;
    std::istringstream lines(output(process));
    for (std::string line; std::getline(lines, line);)
        seen[line.substr(0, line.find('='))] = line.substr(line.find('=') + 1);
    const std::map<std::string, std::string> expected = {
        {"VX_TEST_SETTING", "2"}, {"ZOL_GRID_DEBUG", "3"}, {"LSF_LOCAL_SOCKET", "/x"},
        {"KRB5_CONFIG", "/etc/krb5.conf"}, {"LC_MESSAGES", "C"}, {"TZ", "UTC"}, {"SLURM_CONF", "/x/slurm.conf"},
        {"HOME", user.home()}, {"USER", user.name()}, {"LOGNAME", user.name()}, {"SHELL", "/bin/sh"},
        {"KRB5CCNAME", "FILE:/tmp/krb5cc_zolgrid_x"},
    };
    for (const auto &[name, value] : expected)
        EXPECT_EQ(seen[name], value) << name;
    EXPECT_FALSE(seen["PATH"].empty());
    // Nothing else: every name is on the list.
    for (const auto &[name, value] : seen) {
        // Allowed are the expected names, PATH, LANG and the VX_, ZOL_, LSF_ and LC_ prefixes
        // minus the two keys; so VXNOUNDERSCORE, NOT_COPIED and SLURM_JWT set above must not show,
        // while SLURM_CONF passes only because it is expected.
        bool listed = expected.count(name) || name == "PATH" || name == "LANG" ||
                      (name.rfind("VX_", 0) == 0 && name != "VX_SITE_KEY" && name != "VX_LINK_KEY") ||
                      name.rfind("ZOL_", 0) == 0 || name.rfind("LSF_", 0) == 0 || name.rfind("LC_", 0) == 0;
        EXPECT_TRUE(listed) << name;
    }
}

TEST_F(SpawnTest, TheExitEventCarriesTheExitStatus)
{
    // An exit by signal reads 128 plus the signal: TERM is 15, so 143; "false" has no path and
    // must be found through PATH.
    const std::pair<const char16_t *, int64_t> cases[] = {
        {u"/bin/true", 0},
        {u"false", 1},
        {u"/bin/sh -c 'exit 7'", 7},
        {u"/bin/sh -c 'kill -TERM $$'", 128 + 15},
    };
    for (const auto &[command, code] : cases) {
        vxEvent *ended = event();
        vxProcess *process = nullptr;
        // An ASSERT here stops the remaining cases.
        ASSERT_EQ(launch(parms(command, 0, ended), process), VX_OK);
        std::u16string_view text(command);
        EXPECT_EQ(exitOf(ended), code) << std::string(text.begin(), text.end());
    }
}

TEST_F(SpawnTest, KillEndsASleepingChild)
{
    vxEvent *ended = event();
    vxProcess *process = nullptr;
    ASSERT_EQ(launch(parms(u"/bin/sh -c 'sleep 30; exit 3'", 0, ended), process), VX_OK);
    int32_t status = -1;
    // No exit status yet while the child still runs.
    EXPECT_EQ(processExitStatus(process, &status), VX_E_NOT_FOUND);
    ASSERT_EQ(processKill(process), VX_OK);
    // SIGKILL is 9, so 137, not the 3 the script would exit with.
    EXPECT_EQ(exitOf(ended), 128 + 9);
    EXPECT_EQ(processExitStatus(process, &status), VX_OK);
    EXPECT_EQ(status, 128 + 9);
    EXPECT_EQ(processKill(process), VX_OK);   // ended already: nothing to do
}

// As a password is typed into a program that prompts for it: read the prompt, write a line, read the rest.
TEST_F(SpawnTest, TheCallerWritesTheInputAndReadsTheMergedOutput)
{
    vxEvent *ended = event();
    vxProcess *process = nullptr;
    ASSERT_EQ(launch(parms(u"/bin/sh -c 'echo Password:; read secret; echo got $secret >&2'", 0xe, ended), process),
              VX_OK);
    std::string prompt;
    // Up to 2000 polls of 5 ms, about 10 s, until the first non-empty read; a failing read stops
    // the test.
    for (int i = 0; i < 2000 && prompt.empty(); ++i) {
        char buffer[2048];
        uint32_t bytes = 0;
        ASSERT_EQ(processRead(process, buffer, sizeof buffer, &bytes), VX_OK);
        prompt.assign(buffer, bytes);
        if (prompt.empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(prompt, "Password:\n");
    uint32_t written = 0;
    // The shell's read returns only at the newline, so the reply may arrive in two writes and
    // still be one line.
    ASSERT_EQ(processWrite(process, "pw123", 5, &written), VX_OK);
    ASSERT_EQ(processWrite(process, "\n", 1, &written), VX_OK);
    // The reply was echoed to standard error, yet it arrives through processRead.
    EXPECT_EQ(output(process), "got pw123\n");
    EXPECT_EQ(exitOf(ended), 0);
    // Its output has ended, and its input is closed: a write fails, without SIGPIPE.
    char byte;
    uint32_t bytes = 0;
    EXPECT_EQ(processRead(process, &byte, 1, &bytes), VX_E_END_OF_DATA);
    vxStatus status = VX_OK;
    // Up to ten writes: one after the exit may still report VX_OK before the closed input shows as
    // VX_E_OS_ERROR.
    for (int i = 0; i < 10 && status == VX_OK; ++i)
        status = processWrite(process, "more\n", 5, &written);
    EXPECT_EQ(status, VX_E_OS_ERROR);
}

TEST_F(SpawnTest, ACallerThatIsNotRootLaunchesOnlyItself)
{
    UnixUser other('o', "0ther-pass");
    REQUIRE_USER(other);
    void *otherToken = logon(other);
    ASSERT_NE(otherToken, nullptr);
    // The test runs as root: seteuid makes it the fixture's user, and seteuid(0) restores it
    // before any EXPECT, so a failing check never leaves the rest unprivileged.
    ASSERT_EQ(seteuid(user.uid()), 0);
    vxProcess *process = nullptr;
    vxStatus status = launch(parms(u"/bin/true", 0, event(), otherToken), process);
    ASSERT_EQ(seteuid(0), 0);
    EXPECT_EQ(status, GRID_E_NOT_AUTHORIZED);
    EXPECT_EQ(process, nullptr);
}

TEST_F(SpawnTest, BadLaunchesAreRefused)
{
    const std::u16string badName = u"A=B", value = u"x";
    // 3 is the length of "A=B"; a name holding '=' is refused.
    const spawnEnv badAddition[] = {{badName.data(), 3, value.data(), 1}};
    // Logged on and released at once; popped from tokens so TearDown does not release it a second
    // time.
    void *released = logon(user);
    ASSERT_NE(released, nullptr);
    securityReleaseToken(security(), released);
    tokens.pop_back();

    const struct {
        const char *name;
        spawnParms parms;
        vxStatus status;
    } cases[] = {
        {"a quote not closed", parms(u"/bin/sh -c 'exit 7", 0, nullptr), VX_E_INVALID_PARM},
        {"only blanks", parms(u"   ", 0, nullptr), VX_E_INVALID_PARM},
        {"an unknown flag", parms(u"/bin/true", 0x1, nullptr), VX_E_INVALID_PARM},
        {"another form", [&] { auto p = parms(u"/bin/true", 0, nullptr); p.form = 0; return p; }(), VX_E_INVALID_PARM},
        {"no command", [&] { auto p = parms(nullptr, 0, nullptr); return p; }(), VX_E_INVALID_PARM},
        {"an addition with '='", [&] { auto p = parms(u"/bin/true", 0, nullptr); p.envCount = 1; p.env = badAddition; return p; }(),
         VX_E_INVALID_PARM},
        {"a released token", parms(u"/bin/true", 0, nullptr, released), VX_E_INVALID_PARM},
        {"a program not on PATH", parms(u"vx14-no-such-program", 0, nullptr), VX_E_NOT_FOUND},
        {"a path that does not exist", parms(u"/nonexistent/program", 0, nullptr), VX_E_NOT_FOUND},
    };
    for (const auto &c : cases) {
        vxErrorContext *errors = kernel->ops->createErrorContext(kernel);
        vxProcess *process = nullptr;
        // Each refusal must leave no process and exactly one record in a fresh error context.
        EXPECT_EQ(launch(c.parms, process, errors), c.status) << c.name;
        EXPECT_EQ(process, nullptr) << c.name;
        EXPECT_EQ(errors->ops->count(errors), 1) << c.name;
        errors->ops->destroy(errors);
    }
}

TEST_F(SpawnTest, AllocationFailuresLeaveNothing)
{
    vxEvent *ended = event();
    const int64_t before = live();
    int64_t n = 1;
    // Step n arms failAllocation with n and disarms it with 0 after the call; each failing step
    // must answer VX_E_NOMEM, return no process and leave live() at its count from before the
    // loop, which already includes the exit event.
    for (;; ++n) {
        kernel->ops->failAllocation(kernel, n);
        vxProcess *process = nullptr;
        spawnParms p = parms(u"/bin/true", 0xe, ended);
        // Called directly, not through launch(), so the process is not in the TearDown list and is
        // destroyed here.
        vxStatus status = spawnLaunch(ext, &p, nullptr, nullptr, &process);
        kernel->ops->failAllocation(kernel, 0);
        if (status == VX_OK) {
            EXPECT_EQ(exitOf(ended), 0);
            processDestroy(process);
            break;
        }
        ASSERT_EQ(status, VX_E_NOMEM) << "step " << n;
        ASSERT_EQ(process, nullptr);
        ASSERT_EQ(live(), before) << "step " << n;
    }
    // n above 1 means at least one armed step made the launch fail before it went through.
    EXPECT_GT(n, 1);
}

}  // namespace
