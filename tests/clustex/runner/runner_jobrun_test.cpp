// Run-as-user jobs end to end with the real jobrun, lsfplug9 and a private local grid, as users made for the
// test: a user's second job reuses the runner and its jobrun on the connection, and the kills of both jobs end
// jobrun; the end of the connection ends every runner and withdraws their jobs; a stranger connected to the
// runner's port before jobrun does changes nothing (the start times are printed); a flood of connections by
// another user denies no start; a link the master closes before "[INIT]" is made again by jobrun.
#include <dirent.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <memory>

#include "lsftestgrid.h"
#include "providers_fixture.h"
#include "runner.h"
#include "runner_support.h"
#include "unix_user.h"

namespace {

// A user made for the test and its token.
struct gridUser {
    gridUser(char letter, const char *password) : account(letter, password, "rl27") {}
    UnixUser account;
    void *token = nullptr;
};

class RealJobrunTest : public ProvidersTest {
protected:
    void SetUp() override
    {
        ProvidersTest::SetUp();
        users.push_back(std::make_unique<gridUser>('j', "Rl27-jr-pw"));
        REQUIRE_USER(users[0]->account);
        grid = std::make_unique<LsfTestGrid>("host hostA slots=4\nqueue normal\n");
        const char *list = std::getenv("VX_PATHLIST");
        savedPathList = list ? list : "";
        std::string program = JOBRUN_PROGRAM;
        setenv("VX_PATHLIST", (program.substr(0, program.rfind('/')) + ";" + savedPathList).c_str(), 1);
        initTexts texts;
        texts.provider = u"LSF";
        texts.module = u"lsfplug9";
        texts.host = u"";
        texts.timeout = 20;
        ASSERT_EQ(initWith(texts, &conn), VX_OK);
        ASSERT_EQ(lsb_init(const_cast<char *>("rl27")), 0);
        // The users' jobrun reaches the test's batch service.
        chmod(grid->dir().c_str(), 0755);
        chmod((grid->dir() / "sock").c_str(), 0666);
        logOn(*users[0]);
    }
    void TearDown() override
    {
        onLine = nullptr;
        if (conn)
            gp->table.term(gp, conn);
        for (auto &user : users)
            if (user->token)
                securityReleaseToken(gp->security, user->token);
        grid.reset();
        if (!savedPathList.empty())
            setenv("VX_PATHLIST", savedPathList.c_str(), 1);
        ProvidersTest::TearDown();
    }

    void logOn(gridUser &user)
    {
        std::u16string name = user.account.name16(), password = user.account.password16();
        ASSERT_EQ(securityLogon(gp->security, name.data(), static_cast<int32_t>(name.size()), password.data(),
                                static_cast<int32_t>(password.size()), &user.token, nullptr),
                  VX_OK);
    }

    // A job as the user: by default one that runs for two minutes unless it is killed.
    job *startAs(const gridUser &user, vxStatus *status, std::u16string command = u"/bin/sleep",
                 std::u16string arguments = u"120")
    {
        hostJobParms parms{};
        parms.size = HOSTJOB_PARMS_FULL_SIZE;
        parms.command = command.data();
        parms.commandLength = static_cast<int32_t>(command.size());
        parms.arguments = arguments.data();
        parms.argumentsLength = static_cast<int32_t>(arguments.size());
        parms.flags = HOSTJOB_RUN_AS_USER;
        parms.securityToken = user.token;
        job *made = nullptr;
        *status = gp->table.startJob(gp, conn, &parms, nullptr, nullptr, nullptr, nullptr, &made, errors);
        return made;
    }

    // The jobrun processes of a user.
    static std::vector<pid_t> jobrunsOf(uid_t uid)
    {
        std::vector<pid_t> out;
        DIR *proc = opendir("/proc");
        while (dirent *entry = proc ? readdir(proc) : nullptr) {
            std::string base = std::string("/proc/") + entry->d_name;
            struct stat st {};
            std::ifstream comm(base + "/comm");
            std::string name;
            std::getline(comm, name);
            if (name == "jobrun" && stat(base.c_str(), &st) == 0 && st.st_uid == uid &&
                processRuns(std::stoi(entry->d_name)))
                out.push_back(std::stoi(entry->d_name));
        }
        if (proc)
            closedir(proc);
        return out;
    }

    // The batch service's state of a job: JOB_STAT_*, or 0 when it does not know it.
    static int batchState(const std::string &id)
    {
        int state = 0;
        if (lsb_openjobinfo_a_ext(std::stoll(id), nullptr, const_cast<char *>("all"), nullptr, nullptr, ALL_JOB))
            if (jobInfoEnt *info = lsb_readjobinfo(nullptr))
                state = info->status;
        lsb_closejobinfo();
        return state;
    }
    // Whether the batch service ends the job (a kill takes effect a little later).
    static bool ends(const std::string &id)
    {
        for (int i = 0; i < 300; ++i) {
            if (batchState(id) & (JOB_STAT_EXIT | JOB_STAT_DONE))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
    static std::string idOf(const job *jb) { return std::string(jb->jobID, jb->jobID + jb->jobIDLength); }
    // Whether the batch service ran the job to its end, done.
    static bool ranToItsEnd(const std::string &id) { return ends(id) && (batchState(id) & JOB_STAT_DONE) != 0; }

    std::vector<std::unique_ptr<gridUser>> users;
    std::unique_ptr<LsfTestGrid> grid;
    std::string savedPathList;
    providerConn *conn = nullptr;
};

TEST_F(RealJobrunTest, ASecondJobReusesTheRunnerAndBothKillsEndJobrun)
{
    const gridUser &user = *users[0];
    vxStatus status = 0;
    job *first = startAs(user, &status);
    ASSERT_EQ(status, VX_OK);
    job *second = startAs(user, &status);
    ASSERT_EQ(status, VX_OK);
    ASSERT_NE(first->runner, nullptr);
    EXPECT_EQ(first->runner, second->runner);
    EXPECT_EQ(first->runner->jobCount, 2);
    EXPECT_EQ(trackCount(conn->runners), 1);
    std::vector<pid_t> jobruns = jobrunsOf(user.account.uid());
    ASSERT_EQ(jobruns.size(), 1u) << "one jobrun for both jobs";
    std::string firstId = idOf(first), secondId = idOf(second);

    EXPECT_EQ(gp->table.destroyJob(gp, first, errors), VX_OK);
    EXPECT_EQ(trackCount(conn->runners), 1);
    EXPECT_TRUE(processRuns(jobruns[0]));
    EXPECT_EQ(gp->table.destroyJob(gp, second, errors), VX_OK);
    EXPECT_EQ(trackCount(conn->runners), 0);
    EXPECT_FALSE(stillRuns(jobruns[0])) << "jobrun still runs after the last kill";
    EXPECT_TRUE(ends(firstId));
    EXPECT_TRUE(ends(secondId));
}

TEST_F(RealJobrunTest, TheEndOfTheConnectionEndsEveryRunner)
{
    users.push_back(std::make_unique<gridUser>('k', "Rl27-jr-pw2"));
    REQUIRE_USER(users[1]->account);
    logOn(*users[1]);
    std::vector<std::string> ids;
    std::vector<pid_t> jobruns;
    for (const auto &user : users) {
        vxStatus status = 0;
        job *made = startAs(*user, &status);
        ASSERT_EQ(status, VX_OK);
        ids.push_back(idOf(made));
        std::vector<pid_t> of = jobrunsOf(user->account.uid());
        ASSERT_EQ(of.size(), 1u);
        jobruns.push_back(of[0]);
    }
    EXPECT_EQ(trackCount(conn->runners), 2);
    gp->table.term(gp, conn);
    conn = nullptr;
    for (size_t i = 0; i < ids.size(); ++i) {
        EXPECT_TRUE(ends(ids[i])) << "job " << ids[i];
        EXPECT_FALSE(stillRuns(jobruns[i])) << "jobrun " << jobruns[i];
    }
}

// A silent stranger and one that sends garbage, each connected first: the start succeeds within its time-out.
TEST_F(RealJobrunTest, StrangersConnectedFirst)
{
    Stranger stranger;
    struct strangerCase {
        const char *name;
        std::function<void(int port)> act;   // nothing: no stranger
    } cases[] = {
        {"no stranger", nullptr},
        {"a silent stranger", [&stranger](int port) { stranger.connectTo(port); }},
        {"a stranger that sends garbage",
         [&stranger](int port) { stranger.send(stranger.connectTo(port), std::vector<uint8_t>(64, 0xa5)); }},
    };
    setLevel(u"App.vx.clustex.grun", VX_LOG_DEBUG);
    for (const strangerCase &c : cases) {
        SCOPED_TRACE(c.name);
        onLine = [&c](const std::u16string &line) {
            if (int port = portOfStartLine(line); port && c.act)
                c.act(port);
        };
        auto began = std::chrono::steady_clock::now();
        vxStatus status = 0;
        job *made = startAs(*users[0], &status, u"/bin/true", u"");
        auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
        onLine = nullptr;
        ASSERT_EQ(status, VX_OK);
        EXPECT_EQ(stranger.connected(), c.act != nullptr);
        std::cout << "first run-as-user start, " << c.name << ": " << took.count() << " ms\n";
        EXPECT_EQ(gp->table.destroyJob(gp, made, errors), VX_OK);   // ends the runner too
        stranger.closeAll();
    }
}

// Another user floods the runner's port with silent connections, from several processes on 127.0.0.1 and ::1,
// while the job's user starts 8 jobs one after the other (each start makes a new jobrun, on a new port): the
// runner closes the other user's connections unanswered, and every start runs its job within its time-out.
// The runner closes a connection of the other user as that user's when the kernel tells its owner, or as one
// whose owner cannot be told when the flood has closed it already (the flood keeps only its newest connections,
// and a runner slowed by a sanitizer or by few cores accepts many only after that): either shows the flood
// reached the runner, and neither comes from a runner that lets such a connection through to the handshake.
TEST_F(RealJobrunTest, AnotherUsersFloodDeniesNoStart)
{
    struct floodCase {
        int processes;
        int timeout;   // of the connection, seconds
    } cases[] = {{4, 20}, {16, 10}};
    UnixUser other('f', "Rl27-fl-pw", "rl27");
    REQUIRE_USER(other);
    std::string closingText = "jobRunnerThread: closing a connection of user " + std::to_string(other.uid()) +
                              ": neither the job's user nor root";
    const std::u16string closing(closingText.begin(), closingText.end());
    const std::u16string closingUntold = u"jobRunnerThread: closing a connection whose owner cannot be told, ";
    for (const floodCase &c : cases) {
        SCOPED_TRACE(std::to_string(c.processes) + " processes");
        conn->timeout = c.timeout;
#ifdef __SANITIZE_ADDRESS__
        if (c.processes > 4)
            GTEST_SKIP() << "under AddressSanitizer the runner and jobrun run several times slower than the flood's "
                            "loop of system calls: the 10-second time-out would measure the instrumentation";
        // So they get twice the time here: on two busy cores a start has taken 14 of the 20 seconds. A runner that
        // let the flood crowd jobrun out would still fail every start (jobrun gives up after a minute).
        conn->timeout = 2 * c.timeout;
#endif
        Flood flood(other.uid(), other.gid(), c.processes);
        ASSERT_TRUE(flood.running());
        // The debug lines name the port, and show the other user's connections closed; once one has been, they
        // stop, so that the runner does not write a line for each connection of the flood.
        std::atomic<int> closedAsTheirs{0}, closedUntold{0};
        onLine = [&](const std::u16string &line) {
            if (int port = portOfStartLine(line)) {
                flood.aim(port);
                return;
            }
            if (line == closing)
                ++closedAsTheirs;
            else if (line.rfind(closingUntold, 0) == 0)
                ++closedUntold;
            else
                return;
            setLevel(u"App.vx.clustex.grun", VX_LOG_INFO);
        };
        std::vector<long> startMs;
        for (int i = 0; i < 8; ++i) {
            SCOPED_TRACE(i);
            setLevel(u"App.vx.clustex.grun", VX_LOG_DEBUG);
            auto began = std::chrono::steady_clock::now();
            vxStatus status = 0;
            job *made = startAs(*users[0], &status, u"/bin/true", u"");
            startMs.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                    began)
                                  .count());
            ASSERT_EQ(status, VX_OK);
            EXPECT_TRUE(ranToItsEnd(idOf(made)));
            EXPECT_EQ(gp->table.destroyJob(gp, made, errors), VX_OK);   // ends the runner: the next start is a new one
        }
        onLine = nullptr;
        flood.aim(0);
        EXPECT_EQ(flood.failed(), 0);
        EXPECT_GT(closedAsTheirs + closedUntold, 0) << "the flood reached the runner";
        std::cout << "8 starts under a flood of " << c.processes << " processes, " << flood.connections()
                  << " connections; closings logged (the first of each start): " << closedAsTheirs
                  << " as the other user's, " << closedUntold << " as ones whose owner could not be told; each start (ms):";
        for (long ms : startMs)
            std::cout << " " << ms;
        std::cout << "\n";
    }
}

// The master closes jobrun's connection once it has proven the link key, as a master crowded by the job's own
// user's connections may: jobrun connects again, and the start succeeds.
TEST_F(RealJobrunTest, ALinkClosedByTheMasterBeforeInitIsMadeAgain)
{
    setLevel(u"App.vx.clustex.grun", VX_LOG_DEBUG);
    jobRunnerDropProvenConnections.store(1);
    vxStatus status = 0;
    job *made = startAs(*users[0], &status, u"/bin/true", u"");
    int32_t left = jobRunnerDropProvenConnections.exchange(0);
    ASSERT_EQ(status, VX_OK);
    EXPECT_EQ(left, 0);
    EXPECT_TRUE(logged(u"jobRunnerThread: closing a connection that proved the link key, as a test asked"));
    EXPECT_TRUE(logged(u"jobRunnerThread: a connection proved the link key"));
    EXPECT_TRUE(ranToItsEnd(idOf(made)));
    EXPECT_EQ(gp->table.destroyJob(gp, made, errors), VX_OK);
}

}  // namespace
