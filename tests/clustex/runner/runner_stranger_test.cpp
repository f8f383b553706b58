// A local stranger that connects to the runner's port before jobrun does (the port is on jobrun's command line):
// it learns nothing and stops nothing. The test runs as root, whose connections the runner lets through to the
// handshake (as it does the job's user's; another user's it closes unanswered, here and under a flood in
// runner_jobrun_test.cpp). Each connection gets the handshake; one that fails it, sends nothing or closes is
// closed, and the start goes on with jobrun's connection within the connection's time-out.
#include <functional>

#include "runner_fixture.h"

namespace {

constexpr uid_t otherUser = 65534;   // neither the job's user nor root

class RunnerStrangerTest : public RunnerTest {
protected:
    void TearDown() override
    {
        onLine = nullptr;
        stranger.closeAll();
        RunnerTest::TearDown();
    }

    Stranger stranger;
};

TEST_F(RunnerStrangerTest, StrangersFirstThenJobrun)
{
    // A hello as jobrun's would be, from a side without the link key, then a confirmation it cannot make.
    std::vector<uint8_t> hello = {'V', 'X', 'L', '1'};
    for (int i = 0; i < 32; ++i)
        hello.push_back(static_cast<uint8_t>(i * 37 + 11));
    std::vector<uint8_t> helloAndGuess = hello;
    helloAndGuess.insert(helloAndGuess.end(), 32, 0x5a);

    struct strangerCase {
        const char *name;
        std::function<void(Stranger &, int port)> act;
        std::vector<std::u16string> lines;   // what the runner logs of the stranger
    } cases[] = {
        {"silent", [](Stranger &s, int port) { s.connectTo(port); },
         {u"jobRunnerThread: closing 1 connections that did not prove the link key"}},
        {"garbage", [](Stranger &s, int port) { s.send(s.connectTo(port), std::vector<uint8_t>(100, 'x')); },
         {u"jobRunnerThread: a connection did not prove the link key, closing it"}},
        {"a hello without the key",
         [&helloAndGuess](Stranger &s, int port) { s.send(s.connectTo(port), helloAndGuess); },
         {u"jobRunnerThread: a connection did not prove the link key, closing it"}},
        {"closed at once", [](Stranger &s, int port) { s.shut(s.connectTo(port)); },
         {u"jobRunnerThread: read of 36 bytes failed",
          u"jobRunnerThread: a connection closed before it proved the link key"}},
        {"another user's", [](Stranger &s, int port) { s.connectTo(port, otherUser); },
         {u"jobRunnerThread: closing a connection of user 65534: neither the job's user nor root"}},
        // All wait with their bytes when the runner wakes: it takes every one in that wake-up, before it reads
        // what any of them sent (which ends each handshake at once).
        {"several waiting when the runner wakes",
         [](Stranger &s, int port) {
             for (int i = 0; i < 8; ++i)
                 s.send(s.connectTo(port), std::vector<uint8_t>(100, 'x'));
         },
         {u"jobRunnerThread: accepted a connection, 8 wait to prove the link key"}},
        {"more than the runner keeps waiting",
         [](Stranger &s, int port) {
             for (int i = 0; i < 20; ++i)
                 s.connectTo(port);
         },
         {u"jobRunnerThread: 16 connections wait to prove the link key, closing the oldest"}},
    };
    setLevel(u"App.vx.clustex.grun", VX_LOG_DEBUG);
    initTexts texts;
    texts.timeout = 20;
    ASSERT_EQ(initWith(texts, &conn), VX_OK);
    for (const strangerCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(logPath.c_str());
        {
            std::lock_guard guard(mutex);
            lines.clear();
        }
        // The stranger connects while the runner thread logs how it starts jobrun, before jobrun exists, and the
        // runner goes on once the kernel holds all of it.
        onLine = [this, &c](const std::u16string &line) {
            if (int port = portOfStartLine(line)) {
                c.act(stranger, port);
                EXPECT_TRUE(stranger.awaitQueued()) << "the kernel never held the stranger's connections";
            }
        };
        vxStatus status = 0;
        job *made = startAs(conn, &status);
        onLine = nullptr;
        EXPECT_EQ(status, VX_OK);
        ASSERT_NE(made, nullptr);
        EXPECT_TRUE(stranger.connected());
        for (const std::u16string &line : c.lines)
            EXPECT_TRUE(logged(line)) << std::string(line.begin(), line.end());
        EXPECT_TRUE(logged(u"jobRunnerThread: a connection proved the link key"));
        EXPECT_EQ(noted("[INIT]"), 1u) << "jobrun got the commands";
        EXPECT_EQ(gp->table.destroyJob(gp, made, errors), VX_OK);
        stranger.closeAll();
    }
}

}  // namespace
