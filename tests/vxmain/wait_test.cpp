// Events, threads and waiting: any/all, time-outs, posted status, the end event of a thread.
#include <atomic>
#include <thread>

#include "kernel_fixture.h"

namespace {

class WaitTest : public KernelTest {
protected:
    // Creates an event with all optional arguments null; the tests post and reset it by hand.
    vxEvent *event() { return kernelCreateEvent(kernel, nullptr, nullptr, nullptr); }
    vxThread *self() { return kernelCurrentThread(kernel); }
};

TEST_F(WaitTest, AnyGivesTheIndexOfAPostedEventAndItsStatus)
{
    vxEvent *events[3] = {event(), event(), event()};
    eventPost(events[2], 0x1234);
    int32_t index = -1;
    // As these tests use it, a fifth argument of 0 waits for any event and 1 waits for all of
    // them. The last argument is the time limit: 0 does not block and -1 waits with no limit.
    ASSERT_EQ(threadWaitEvents(self(), 3, events, &index, 0, 0), VX_OK);
    EXPECT_EQ(index, 2);
    vxStatus status = 0;
    // eventIsPosted also hands back the status that the event was posted with.
    EXPECT_TRUE(eventIsPosted(events[2], &status));
    EXPECT_EQ(status, 0x1234u);
    EXPECT_FALSE(eventIsPosted(events[0], &status));
    for (auto *e : events)
        e->ops->destroy(e);
}

TEST_F(WaitTest, AllWaitsForEveryEventAndTimesOutOtherwise)
{
    vxEvent *events[2] = {event(), event()};
    eventPost(events[0], 0);
    int32_t index = -1;
    // Only events[0] is posted, so waiting for all of them runs out the limit of 20. Waiting for
    // any returns index 0 straight away.
    EXPECT_EQ(threadWaitEvents(self(), 2, events, &index, 1, 20), VX_E_TIMEOUT);
    EXPECT_EQ(threadWaitEvents(self(), 2, events, &index, 0, 20), VX_OK);
    EXPECT_EQ(index, 0);
    eventPost(events[1], 5);
    EXPECT_EQ(threadWaitEvents(self(), 2, events, &index, 1, 20), VX_OK);
    // Manual reset: the events stay posted until reset.
    EXPECT_EQ(threadWaitEvents(self(), 2, events, &index, 1, 0), VX_OK);
    // Both events must be reset by hand; only after that does an immediate wait for any of them
    // time out.
    eventReset(events[0]);
    eventReset(events[1]);
    EXPECT_EQ(threadWaitEvents(self(), 2, events, &index, 0, 0), VX_E_TIMEOUT);
    for (auto *e : events)
        e->ops->destroy(e);
}

// Carries the event and status into postLater through its void pointer argument. It lives on the
// test's stack, and the test waits for the thread's end event before returning.
struct Poster {
    vxEvent *event;
    vxStatus status;
};

// The 20 ms sleep means the test is already blocked in its wait before the post arrives. The
// return value 0x42 becomes the status of the end event.
vxStatus postLater(void *argument)
{
    auto *poster = static_cast<Poster *>(argument);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    eventPost(poster->event, poster->status);
    return 0x42;
}

TEST_F(WaitTest, NoLimitWaitsForAPostFromAnotherThreadAndTheEndEventCarriesTheResult)
{
    vxEvent *posted = event();
    vxEvent *ended = event();
    Poster poster{posted, 0x99};
    // ended is handed in as the thread's end event, and the procedure's result becomes its posted
    // status.
    vxThread *thread = kernelCreateThread(kernel, postLater, &poster, ended, nullptr, u"poster");
    ASSERT_NE(thread, nullptr);
    vxEvent *both[2] = {posted, ended};
    int32_t index = -1;
    // Waiting for all events with no limit returns only once postLater has posted and the thread
    // has ended.
    ASSERT_EQ(threadWaitEvents(self(), 2, both, &index, 1, -1), VX_OK);
    vxStatus status = 0;
    ASSERT_TRUE(eventIsPosted(posted, &status));
    EXPECT_EQ(status, 0x99u);
    ASSERT_TRUE(eventIsPosted(ended, &status));
    EXPECT_EQ(status, 0x42u);
    thread->ops->destroy(thread);
    posted->ops->destroy(posted);
    ended->ops->destroy(ended);
    EXPECT_EQ(live(), baseline);
}

// Returns 0x77 only if waiting on its own handle for a never-posted event times out, so the result
// shows that kernelCurrentThread gives a usable handle inside a kernel thread.
vxStatus whoAmI(void *argument)
{
    auto *kernel = static_cast<vxKernel *>(argument);
    // A kernel thread sees its own handle, and can wait on it.
    vxThread *me = kernelCurrentThread(kernel);
    vxEvent *e = kernelCreateEvent(kernel, nullptr, nullptr, nullptr);
    // index is left unset because a timed-out wait is not expected to write it, and it is never
    // read.
    int32_t index;
    vxStatus timedOut = threadWaitEvents(me, 1, &e, &index, 0, 1);
    e->ops->destroy(e);
    return timedOut == VX_E_TIMEOUT ? 0x77 : 1;
}

TEST_F(WaitTest, RunInThreadGivesTheProcedureResult)
{
    vxStatus result = 0;
    // The procedure's return value comes back through result.
    ASSERT_EQ(kernelRunInThread(kernel, whoAmI, kernel, &result), VX_OK);
    EXPECT_EQ(result, 0x77u);
    EXPECT_EQ(live(), baseline);
}

TEST_F(WaitTest, ThreadsOutsideTheKernelGetAHandleAndTheFallbackWaits)
{
    std::atomic<bool> ok{false};
    vxEvent *e = event();
    eventPost(e, 3);
    // This thread is not made by the kernel. e was posted before the thread started, so the
    // unlimited wait returns at once with index 0.
    std::thread outsider([&] {
        vxThread *handle = kernelCurrentThread(kernel);
        int32_t index = -1;
        ok = handle && threadWaitEvents(handle, 1, &e, &index, 0, -1) == VX_OK && index == 0;
        handle->ops->destroy(handle);   // nothing for an adopted thread
    });
    outsider.join();
    EXPECT_TRUE(ok);
    vxThread *fallback = kernel->ops->fallbackThread(kernel);
    int32_t index = -1;
    // e was never reset, so it is still posted and the fallback thread's wait with limit 0
    // succeeds.
    EXPECT_EQ(threadWaitEvents(fallback, 1, &e, &index, 0, 0), VX_OK);
    e->ops->destroy(e);
}

TEST_F(WaitTest, LocksAreReentrant)
{
    vxLock *lock = kernelCreateLock(kernel, nullptr, nullptr, u"grid");
    // The second acquire by the same thread succeeds.
    ASSERT_EQ(lockAcquire(lock, 1, 1), VX_OK);
    ASSERT_EQ(lockAcquire(lock, 1, 1), VX_OK);
    // got starts out true, so the EXPECT_FALSE below proves that the other thread actually wrote
    // false.
    std::atomic<bool> got{true};
    std::thread other([&] { got = lockAcquire(lock, 0, 0) == VX_OK; });
    other.join();
    EXPECT_FALSE(got);
    lockRelease(lock);
    lockRelease(lock);
    // Once both acquires are matched by releases, another thread can take the lock.
    std::thread later([&] {
        got = lockAcquire(lock, 1, 1) == VX_OK;
        lockRelease(lock);
    });
    later.join();
    EXPECT_TRUE(got);
    lock->ops->destroy(lock);
}

}  // namespace
