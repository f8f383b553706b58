// Pools and the allocation-failure hook: every step of a small operation fails once, and nothing leaks.
#include <cstring>
#include <string>
#include <utility>

#include "kernel_fixture.h"

namespace {

class FailureTest : public KernelTest {};

TEST_F(FailureTest, PoolsZeroFillReallocAndFreeEverythingAtDestroy)
{
    vxPool *pool = kernelCreatePool(kernel, nullptr, nullptr, u"test");
    ASSERT_NE(pool, nullptr);
    // VX_POOL_ZERO asks for a zero-filled block; without it the contents are unspecified.
    auto *zeroed = static_cast<unsigned char *>(poolAlloc(pool, 64, VX_POOL_ZERO));
    ASSERT_NE(zeroed, nullptr);
    for (int i = 0; i < 64; ++i)
        ASSERT_EQ(zeroed[i], 0);
    auto *text = static_cast<char *>(poolAlloc(pool, 6, 0));
    std::memcpy(text, "hello", 6);
    // Growing from 6 to 4096 bytes keeps the first six bytes, and VX_POOL_ZERO zero-fills the new
    // tail, which the check of the last byte confirms.
    text = static_cast<char *>(poolRealloc(pool, text, 4096, VX_POOL_ZERO));
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "hello");
    EXPECT_EQ(text[4095], 0);
    // The pointer is dropped on purpose; the block stays owned by the pool until poolDestroy.
    poolAlloc(pool, 10, 0);
    EXPECT_EQ(pool->ops->liveCount(pool), 3);
    // The pool itself counts as one live object besides its blocks.
    EXPECT_EQ(live(), baseline + 4);   // the pool and its three blocks
    poolFree(pool, zeroed);
    EXPECT_EQ(pool->ops->liveCount(pool), 2);
    poolDestroy(pool);   // frees the two left (ASan's leak check sees it)
    EXPECT_EQ(live(), baseline);
}

// A small operation that needs several allocations and objects; it undoes its own work when one fails.
vxStatus smallOperation(vxKernel *kernel)
{
    vxPool *pool = kernelCreatePool(kernel, nullptr, nullptr, u"op");
    if (!pool)
        return VX_E_NOMEM;
    // Status starts as VX_E_NOMEM, so a break anywhere in the chain returns that without a
    // separate assignment.
    vxStatus status = VX_E_NOMEM;
    vxLock *lock = nullptr;
    vxEvent *event = nullptr;
    vxTrack *track = nullptr;
    vxErrorContext *errors = nullptr;
    vxTranscoder *tc = nullptr;
    void *block = nullptr;
    // The && chain stops at the first null, so every later handle stays null and the cleanup below
    // destroys only what was made. A failed realloc sets block to null but leaves the old block in
    // the pool, where poolDestroy frees it.
    if ((block = poolAlloc(pool, 100, VX_POOL_ZERO)) && (block = poolRealloc(pool, block, 200, 0)) &&
        (lock = kernelCreateLock(kernel, nullptr, nullptr, nullptr)) &&
        (event = kernelCreateEvent(kernel, nullptr, nullptr, nullptr)) &&
        (track = kernelCreateTrack(kernel, nullptr, nullptr, u"op")) &&
        (errors = kernel->ops->createErrorContext(kernel)) &&
        (tc = nlsOpenFromKernel(kernel->ops->nls(kernel), VX_ENC_UTF8, errors)) && poolAlloc(pool, 8, 0))
        status = VX_OK;
    // Objects are destroyed in the reverse order of creation.
    if (tc)
        tc->ops->destroy(tc);
    if (errors)
        errors->ops->destroy(errors);
    if (track)
        track->ops->destroy(track);
    if (event)
        event->ops->destroy(event);
    if (lock)
        lock->ops->destroy(lock);
    // poolDestroy frees every block still in the pool, so no poolFree calls are needed.
    poolDestroy(pool);
    return status;
}

TEST_F(FailureTest, EveryStepOfASmallOperationFailsCleanly)
{
    // failAllocation(n) makes the nth allocation fail. n climbs from 1 until the operation
    // succeeds, and each failing step must return VX_E_NOMEM and leave the live count at baseline.
    int64_t n = 1;
    for (;; ++n) {
        kernel->ops->failAllocation(kernel, n);
        vxStatus status = smallOperation(kernel);
        ASSERT_EQ(live(), baseline) << "step " << n;
        if (status == VX_OK)
            break;
        ASSERT_EQ(status, VX_E_NOMEM) << "step " << n;
    }
    EXPECT_EQ(n, 10);   // nine creations and allocations, each failed once
    // 0 turns the hook off, after which the operation must succeed unhindered.
    kernel->ops->failAllocation(kernel, 0);
    EXPECT_EQ(smallOperation(kernel), VX_OK);
}

// A thread procedure that returns at once; only the thread's creation matters here.
vxStatus idleThread(void *) { return VX_OK; }

// Each creator that the allocation hook refuses reports VX_E_NOMEM to the context it was given.
TEST_F(FailureTest, ARefusedCreatorReportsOutOfMemoryToItsContext)
{
    using creator = void *(*)(vxKernel *, vxErrorContext *);
    // The lambdas capture nothing, so they convert to the plain function pointer type creator.
    const std::pair<const char *, creator> creators[] = {
        {"pool", [](vxKernel *k, vxErrorContext *e) -> void * { return kernelCreatePool(k, nullptr, e, nullptr); }},
        {"lock", [](vxKernel *k, vxErrorContext *e) -> void * { return kernelCreateLock(k, nullptr, e, nullptr); }},
        {"event", [](vxKernel *k, vxErrorContext *e) -> void * { return kernelCreateEvent(k, nullptr, e, nullptr); }},
        {"track", [](vxKernel *k, vxErrorContext *e) -> void * { return kernelCreateTrack(k, nullptr, e, nullptr); }},
        {"thread",
         [](vxKernel *k, vxErrorContext *e) -> void * {
             return kernelCreateThread(k, idleThread, nullptr, nullptr, e, nullptr);
         }},
        {"transcoder",
         [](vxKernel *k, vxErrorContext *e) -> void * { return nlsOpenToKernel(k->ops->nls(k), VX_ENC_UTF8, e); }},
    };
    vxErrorContext *errors = kernel->ops->createErrorContext(kernel);
    ASSERT_NE(errors, nullptr);
    // before is taken after the context exists, so the context's own allocation is not counted as
    // a leak.
    int64_t before = live();
    for (const auto &[name, create] : creators) {
        // Failing the first allocation refuses the object itself; the hook is reset straight after
        // so that reading and clearing the context are not affected.
        kernel->ops->failAllocation(kernel, 1);
        EXPECT_EQ(create(kernel, errors), nullptr) << name;
        kernel->ops->failAllocation(kernel, 0);
        // Exactly one record per refusal; clearing at the end of the loop lets the next creator
        // start from zero.
        ASSERT_EQ(errors->ops->count(errors), 1) << name;
        vxErrorRecord record{};
        ASSERT_TRUE(errors->ops->get(errors, 0, &record));
        EXPECT_EQ(record.status, VX_E_NOMEM) << name;
        EXPECT_EQ(record.severity, 4) << name;
        errors->ops->clear(errors);
        EXPECT_EQ(live(), before) << name;
    }
    errors->ops->destroy(errors);
}

TEST_F(FailureTest, AFailedReallocKeepsTheOldBlock)
{
    vxPool *pool = kernelCreatePool(kernel, nullptr, nullptr, nullptr);
    auto *block = static_cast<char *>(poolAlloc(pool, 4, 0));
    std::memcpy(block, "abc", 4);
    kernel->ops->failAllocation(kernel, 1);
    // A 1 MiB request with the hook armed fails and returns null, while block keeps its contents
    // and stays counted once, as the live count of 0 after poolFree shows.
    EXPECT_EQ(poolRealloc(pool, block, 1 << 20, 0), nullptr);
    EXPECT_STREQ(block, "abc");
    poolFree(pool, block);
    EXPECT_EQ(pool->ops->liveCount(pool), 0);
    poolDestroy(pool);
}

// A wiping realloc moves the contents like any other, grown (zero-filled on request) or shrunk, and a failed one
// keeps the old block.
TEST_F(FailureTest, AWipingReallocKeepsTheContents)
{
    vxPool *pool = kernelCreatePool(kernel, nullptr, nullptr, nullptr);
    auto *block = static_cast<char *>(poolAlloc(pool, 7, 0));
    std::memcpy(block, "secret", 7);
    // With VX_POOL_WIPE the contents still move to the new block, here 7 bytes into 5000, and
    // VX_POOL_ZERO zero-fills the tail.
    block = static_cast<char *>(poolRealloc(pool, block, 5000, VX_POOL_WIPE | VX_POOL_ZERO));
    ASSERT_NE(block, nullptr);
    EXPECT_STREQ(block, "secret");
    EXPECT_EQ(block[4999], 0);
    // Shrinking to 3 keeps only "sec" and no terminator, so the comparison uses an explicit
    // length.
    block = static_cast<char *>(poolRealloc(pool, block, 3, VX_POOL_WIPE));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(std::string(block, 3), "sec");
    kernel->ops->failAllocation(kernel, 1);
    // A failed wiping realloc also leaves the old block in place and still owned by the pool.
    EXPECT_EQ(poolRealloc(pool, block, 1 << 20, VX_POOL_WIPE), nullptr);
    EXPECT_EQ(std::string(block, 3), "sec");
    EXPECT_EQ(pool->ops->liveCount(pool), 1);
    poolFree(pool, block);
    poolDestroy(pool);
}

TEST_F(FailureTest, ShutdownFreesObjectsStillLive)
{
    vxPool *pool = kernelCreatePool(kernel, nullptr, nullptr, nullptr);
    poolAlloc(pool, 32, 0);
    kernelCreateTrack(kernel, nullptr, nullptr, nullptr);
    kernelCreateEvent(kernel, nullptr, nullptr, nullptr);
    // The four live objects are the pool, its block, the track and the event, none of them freed
    // here.
    EXPECT_EQ(live(), baseline + 4);
    // TearDown shuts the kernel down; the leak check of the sanitizer build proves the rest.
}

}  // namespace
