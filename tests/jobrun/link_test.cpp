// jobrun's side of the link against a test master on a real loopback socket with the real cipher: the whole
// exchange, handshakes that fail, a master that goes away, frames too long, a link closed before the first
// command and made again, a connection request dropped by a full listening queue, and an exception below the
// link and the traceback its handler keeps.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "jobrun_fixture.h"
#include "test_master.h"

namespace {

class LinkTest : public JobRunTest {
protected:
    void SetUp() override
    {
        JobRunTest::SetUp();
        loadLinkExtensions();
        unsetenv(VX_CIPHER_LINK_KEY_VARIABLE);
    }
    void TearDown() override
    {
        unsetenv(VX_CIPHER_LINK_KEY_VARIABLE);
        JobRunTest::TearDown();
    }

    // Runs mainMorphed in a kernel thread against the master, which follows the script once jobrun connects.
    vxStatus run(TestMaster &master, const std::function<void(TestMaster &)> &script)
    {
        context.port = master.port();
        std::thread side([&] {
            if (master.accept())
                script(master);
            master.closeLink();
        });
        vxStatus result = 0x7fffffff;
        kernelRunInThread(kernel, mainMorphed, &context, &result);
        side.join();
        return result;
    }
    void giveKey(TestMaster &master) { setenv(VX_CIPHER_LINK_KEY_VARIABLE, master.linkKey().c_str(), 1); }

    // Handshake and ready prompt, as every good exchange begins.
    static void ready(TestMaster &master)
    {
        ASSERT_EQ(master.handshake(), VX_OK);
        std::u16string prompt;
        ASSERT_TRUE(master.receive(prompt));
        EXPECT_EQ(prompt, u"[DONE]");
    }
    static std::u16string ask(TestMaster &master, const std::u16string &text)
    {
        std::u16string answer;
        EXPECT_TRUE(master.send(text));
        EXPECT_TRUE(master.receive(answer));
        return answer;
    }
};

TEST_F(LinkTest, WholeExchangeEndsWithTermUnanswered)
{
    TestMaster master(context.cipherExt);
    giveKey(master);
    std::u16string longCommand(3000, u'c');   // a frame of more than 1024 bytes
    vxStatus result = run(master, [&](TestMaster &m) {
        ready(m);
        EXPECT_EQ(ask(m, u"[INIT] [PROVNAME]:\"LSF\" [MODNAME]:\"lsfplug9\""), u"[DONE]");
        EXPECT_EQ(ask(m, u"[STARTJOB] [JOBNAME]:\"j\" [COMMAND]:<" + longCommand + u">"), u"[DONE] [JOBID]:\"1234\"");
        EXPECT_EQ(ask(m, u"[KILLJOB] [JOBID]:\"1234\""), u"[DONE]");
        EXPECT_EQ(ask(m, u"[NOPE]"), u"[ERROR]:\"Invalid command >[NOPE]<\"");
        ASSERT_TRUE(m.send(u"[TERM]"));
        EXPECT_TRUE(m.closedByPeer());   // no reply to [TERM]
    });
    EXPECT_EQ(result, VX_OK);
    EXPECT_EQ(fake.command, longCommand);
    EXPECT_EQ(fake.terms, 1);
    EXPECT_TRUE(logged(u"commHandler: command response is >[DONE]<.", VX_LOG_INFO));
    EXPECT_FALSE(logged(u"commHandler: reading command failed."));
    EXPECT_EQ(context.socket, nullptr);
}

TEST_F(LinkTest, HandshakeFailsWithoutTheMastersKey)
{
    for (bool otherKey : {true, false}) {
        SCOPED_TRACE(otherKey ? "another master's key" : "no key");
        TestMaster master(context.cipherExt);
        TestMaster other(context.cipherExt);
        if (otherKey)
            giveKey(other);
        else
            unsetenv(VX_CIPHER_LINK_KEY_VARIABLE);
        vxStatus result = run(master, [](TestMaster &m) {
            EXPECT_NE(m.handshake(), VX_OK);
            std::u16string prompt;
            EXPECT_FALSE(m.receive(prompt));
        });
        EXPECT_EQ(result, VX_E_CIPHER_HANDSHAKE);
        EXPECT_TRUE(anyLineHolds(u"commHandler: cphCipherAcceptSecContext failed, status="));
        EXPECT_TRUE(logged(u"commHandler: sending Ready prompt failed.", VX_LOG_ERROR));
        EXPECT_EQ(fake.inits, 0);
        lines.clear();
    }
}

// A master that goes away before the first command (it stops listening, then closes the link), or that sends a
// frame too long: jobrun ends. It connects again after the close, and is refused.
TEST_F(LinkTest, MasterThatGoesAwayOrSendsTooMuchEndsTheLoop)
{
    for (bool oversize : {false, true}) {
        SCOPED_TRACE(oversize ? "frame over 16 MiB" : "gone before the first command");
        TestMaster master(context.cipherExt);
        giveKey(master);
        vxStatus result = run(master, [&](TestMaster &m) {
            ready(m);
            if (oversize) {
                EXPECT_TRUE(m.sendLength(16u * 1024 * 1024 + 1));
                EXPECT_TRUE(m.closedByPeer());
            } else {
                m.stopListening();
            }
        });
        EXPECT_EQ(result, VX_E_OS_ERROR);
        EXPECT_TRUE(logged(u"commHandler: reading command failed.", VX_LOG_ERROR));
        EXPECT_EQ(logged(u"commHandler: the link ended before the master's first command, connecting again"),
                  !oversize)
            << "a frame refused is not a link lost";
        lines.clear();
    }
}

// A master that closes the link before its first command, during the handshake or after the ready prompt (a
// master crowded by connections does), and then accepts again: jobrun connects again with a fresh handshake,
// and the exchange goes on.
TEST_F(LinkTest, ALinkClosedBeforeTheFirstCommandIsMadeAgain)
{
    struct closeCase {
        const char *name;
        std::function<void(TestMaster &)> upToTheClose;
    } cases[] = {
        {"during the handshake", [](TestMaster &m) { EXPECT_TRUE(m.readRaw(36)); }},   // jobrun's first token
        {"after the ready prompt", [](TestMaster &m) { ready(m); }},
    };
    for (const closeCase &c : cases) {
        SCOPED_TRACE(c.name);
        TestMaster master(context.cipherExt);
        giveKey(master);
        int initsBefore = fake.inits;
        vxStatus result = run(master, [&](TestMaster &m) {
            c.upToTheClose(m);
            m.closeLink();
            m.renew();
            ASSERT_TRUE(m.accept());
            ready(m);
            EXPECT_EQ(ask(m, u"[INIT] [PROVNAME]:\"LSF\" [MODNAME]:\"lsfplug9\""), u"[DONE]");
            ASSERT_TRUE(m.send(u"[TERM]"));
            EXPECT_TRUE(m.closedByPeer());
        });
        EXPECT_EQ(result, VX_OK);
        EXPECT_EQ(fake.inits, initsBefore + 1);
        EXPECT_TRUE(logged(u"commHandler: the link ended before the master's first command, connecting again",
                           VX_LOG_INFO));
        lines.clear();
    }
}

// A master whose listening queue is full when jobrun connects (the system drops jobrun's connection request, and
// its first resend a second later) and has room again a moment after: jobrun connects within half a second of
// that (a second and a half under a sanitizer, whose jobrun is slower), without waiting for the system's next
// resend (two seconds after the first).
TEST_F(LinkTest, AConnectDroppedByAFullQueueIsMadeAgainAtOnce)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    constexpr long withinMs = 1500;
#else
    constexpr long withinMs = 500;
#endif
    TestMaster master(context.cipherExt, 0);
    giveKey(master);
    int filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(master.port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(filler, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    context.port = master.port();
    long afterRoomMs = -1;
    std::thread side([&] {
        // Just past the system's first resend of jobrun's request, a second after the request.
        for (int i = 0; i < 3000 && !logged(u"commHandler: attempting to connect to master", VX_LOG_INFO); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        ASSERT_TRUE(master.accept());   // the filler: the queue has room now
        master.closeLink();
        auto room = std::chrono::steady_clock::now();
        ASSERT_TRUE(master.accept());
        afterRoomMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - room)
                          .count();
        ready(master);
        ASSERT_TRUE(master.send(u"[TERM]"));
        EXPECT_TRUE(master.closedByPeer());
        master.closeLink();
    });
    vxStatus result = 0x7fffffff;
    kernelRunInThread(kernel, mainMorphed, &context, &result);
    side.join();
    close(filler);
    EXPECT_EQ(result, VX_OK);
    EXPECT_GE(afterRoomMs, 0);
    EXPECT_LT(afterRoomMs, withinMs) << "jobrun waited for the system's next resend";
}

TEST_F(LinkTest, ExceptionBelowTheLinkIsLoggedAndEndsWell)
{
    TestMaster master(context.cipherExt);
    giveKey(master);
    fake.raiseInLaunch = true;
    vxStatus result = run(master, [](TestMaster &m) {
        ready(m);
        ASSERT_TRUE(m.send(u"[STARTJOB] [COMMAND]:<x>"));
        EXPECT_TRUE(m.closedByPeer());
    });
    EXPECT_EQ(result, VX_OK);
    EXPECT_TRUE(logged(u"mainMorphed: Exception occurred!! Exception code=6", VX_LOG_ERROR));
    EXPECT_TRUE(anyLineHolds(u"mainMorphed: exception description '"));
    bool traceback = false;
    for (const auto &line : lines)
        traceback |= line.level == VX_LOG_ERROR && line.text.rfind(u"   ", 0) == 0 && line.text.size() > 3;
    EXPECT_TRUE(traceback);
    EXPECT_EQ(context.socket, nullptr);
}

// A kernel whose traceback data is the number of lines to give and their width.
struct plannedTraceback {
    int lines;
    size_t width;
};
vxStatus walkPlanned(vxKernel *, void *traceback, vxTracebackLine line, void *state)
{
    const auto *plan = static_cast<plannedTraceback *>(traceback);
    for (int i = 0; i < plan->lines; ++i) {
        std::string text = "frame " + std::to_string(i);
        text.resize(plan->width, 'x');
        if (line(text.c_str(), state) != 0)
            break;
    }
    return VX_OK;
}
void resumeNowhere(vxException *, vxCatchArea *) {}

// The handler keeps the first 31 lines of a traceback, separated by a line break and four blanks, and no more
// than its frame holds.
TEST_F(LinkTest, ExceptionHandlerKeepsTheFirst31LinesWithinTheFrame)
{
    vxKernelOps ops = *kernel->ops;
    ops.tracebackWalk = walkPlanned;
    vxKernel walking{&ops};
    const vxExceptionOps exceptionOps{resumeNowhere};
    bootHook(&walking);
    for (size_t width : {20u, 400u}) {   // 40 lines of each: the first 31 fit in 10240 bytes, or are cut there
        SCOPED_TRACE(width);
        plannedTraceback plan{40, width};
        vxException exception{&exceptionOps, VX_EXC_SOFTWARE, &plan};
        exceptionFrame frame;
        std::memset(&frame, 0, sizeof frame);
        EXPECT_EQ(mainMorphedHandler(&exception, &frame, VX_EXC_SOFTWARE), 2);
        std::string expected;
        for (int i = 0; i < 31; ++i) {
            std::string text = "frame " + std::to_string(i);
            text.resize(width, 'x');
            expected += (i ? "\r\n    " : "") + text;
        }
        expected.resize(std::min<size_t>(expected.size(), sizeof frame.traceback));
        EXPECT_EQ(frame.code, VX_EXC_SOFTWARE);
        EXPECT_EQ(std::string(frame.traceback, static_cast<size_t>(frame.tracebackLength)), expected);
    }
    // The hook makes a kernel current again only at its outermost shutdown: the fixture's is booted once more.
    bootHook(kernel);
    bootHook(nullptr);
    bootHook(nullptr);
}

}  // namespace
