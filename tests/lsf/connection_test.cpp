// A thread's calls share one connection to the service: many calls take one connection; another thread, a
// forked child and a thread that takes on another user each make their own; and a connection that the service
// closed (it stopped) takes no request with it: the next call, a kill that is never sent twice, goes on a new
// connection and succeeds.
#include <dlfcn.h>
#include <unistd.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "lsftest.h"

namespace {

std::atomic<int> connects{0};

LS_LONG_INT pendingJob(const LsfTestGrid &grid) {
    Request r("true");
    r.cwd = grid.dir().string();
    return r.send();
}

TEST(LsfConnection, CallsOfAThreadShareOneConnection) {
    // A queue without slots: every job stays pending, also after the service starts again.
    LsfTestGrid grid("host hostA slots=1\nqueue normal slots=0\n");
    ASSERT_EQ(lsb_init(const_cast<char *>("ZOL")), 0) << lsb_sysmsg();
    int before = connects;
    std::vector<LS_LONG_INT> ids;
    for (int i = 0; i < 10; ++i) {
        ids.push_back(pendingJob(grid));
        ASSERT_GT(ids.back(), 0) << lsb_sysmsg();
        ASSERT_TRUE(readJob(ids.back()).has_value());
        int numHosts = 0;
        ASSERT_NE(lsb_hostinfo(nullptr, &numHosts), nullptr) << lsb_sysmsg();
    }
    EXPECT_EQ(connects - before, 0) << "30 calls after the first";

    // Another thread has a connection of its own; so has a child process.
    std::thread([&] { EXPECT_GT(pendingJob(grid), 0) << lsb_sysmsg(); }).join();
    EXPECT_EQ(connects - before, 1);
    EXPECT_EQ(inChild([&] { return pendingJob(grid) > 0 && lsb_forcekilljob(ids[0]) == 0 ? 0 : 1; }, 20), 0);
    // The parent's connection is still its own.
    EXPECT_EQ(lsb_forcekilljob(ids[1]), 0) << lsb_sysmsg();
    EXPECT_EQ(connects - before, 1);

    // The service knows a connection's user from its start: a thread that takes on another user connects anew,
    // and so it does when it becomes itself again.
    if (geteuid() == 0) {
        ASSERT_EQ(seteuid(65534), 0);
        lsb_forcekilljob(ids[3]);
        EXPECT_EQ(connects - before, 2) << "as another user";
        ASSERT_EQ(seteuid(0), 0);
        EXPECT_EQ(lsb_forcekilljob(ids[3]), 0) << lsb_sysmsg();
        EXPECT_EQ(connects - before, 3) << "as itself again";
        before += 2;
    }

    // The service stops and starts again: the kept connection has gone with it.
    grid.restart();
    ASSERT_EQ(lsb_init(const_cast<char *>("ZOL")), 0) << lsb_sysmsg();
    EXPECT_EQ(lsb_forcekilljob(ids[2]), 0) << lsb_sysmsg();
    EXPECT_EQ(readJob(ids[2])->status, JOB_STAT_EXIT);
    grid.restart(); // stops without killing the pending jobs one by one
}

}  // namespace

// The library's connections, counted on their way to the C library (exported, so that it stands in front of the
// C library's for the client library too).
extern "C" __attribute__((visibility("default"))) int connect(int fd, const struct sockaddr *addr, socklen_t len) {
    static auto real = reinterpret_cast<int (*)(int, const struct sockaddr *, socklen_t)>(dlsym(RTLD_NEXT, "connect"));
    ++connects;
    return real(fd, addr, len);
}
