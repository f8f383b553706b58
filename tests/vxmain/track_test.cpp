// Tracks: keys compared byte for byte, insertion order, held entries, several threads.
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kernel_fixture.h"

namespace {

// Each test gets a fresh track on the KernelTest kernel. TearDown destroys the track and then
// requires live() to be back at baseline, so any entry the track fails to free makes the test
// fail.
class TrackTest : public KernelTest {
protected:
    void SetUp() override
    {
        KernelTest::SetUp();
        vxAttributes attributes{{0, 0, 1, 0xe0000000u, 0, 0, 0}};
        track = kernelCreateTrack(kernel, &attributes, nullptr, u"test");
        ASSERT_NE(track, nullptr);
    }
    void TearDown() override
    {
        track->ops->destroy(track);
        EXPECT_EQ(live(), baseline);
        KernelTest::TearDown();
    }
    // Passes the key as bytes plus length, so an embedded NUL is part of the key. The status
    // pointer may be null when the caller only checks the returned entry.
    vxTrackEntry *insert(const std::string &key, void *value, vxStatus *status = nullptr)
    {
        return trackInsert(track, 0, nullptr, value, 0, key.data(), static_cast<int32_t>(key.size()), status);
    }
    vxTrack *track = nullptr;
    // Only the addresses of these ints are used, as distinct entry values that the tests compare
    // as pointers.
    int values[4] = {};
};

TEST_F(TrackTest, KeysAreExactBytesAndDuplicatesFail)
{
    ASSERT_NE(insert("Alpha", &values[0]), nullptr);
    // The keys differ only in case, so there are two entries.
    ASSERT_NE(insert("alpha", &values[1]), nullptr);   // another key: bytes differ
    // A three-byte key with an embedded NUL. It is stored as a separate key from both "a" and any
    // NUL-terminated spelling.
    ASSERT_NE(insert(std::string("a\0b", 3), &values[2]), nullptr);
    vxStatus status = VX_OK;
    // The same bytes as the first key are refused with VX_E_DUPLICATE and no entry, so the count
    // stays at 3: Alpha, alpha and a\0b.
    EXPECT_EQ(insert("Alpha", &values[3], &status), nullptr);
    EXPECT_EQ(status, VX_E_DUPLICATE);
    EXPECT_EQ(trackCount(track), 3);

    vxTrackEntry *found = trackFindKey(track, 0, nullptr, "a\0b", 3);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->value, &values[2]);
    // "a" with length 1 is a prefix of "a\0b" but is not found, so the lengths must match as well
    // as the bytes.
    EXPECT_EQ(trackFindKey(track, 0, nullptr, "a", 1), nullptr);
    EXPECT_EQ(trackFindValue(track, 0, nullptr, &values[1])->value, &values[1]);

    EXPECT_EQ(trackRemoveValue(track, 0x8000000, nullptr, &values[1]), VX_OK);
    // Removing the same value a second time reports VX_E_NOT_FOUND, which shows the first removal
    // really took the entry out.
    EXPECT_EQ(trackRemoveValue(track, 0x8000000, nullptr, &values[1]), VX_E_NOT_FOUND);
    EXPECT_EQ(trackFindKey(track, 0, nullptr, "alpha", 5), nullptr);
    // The key is free again.
    EXPECT_NE(insert("alpha", &values[3]), nullptr);
}

TEST_F(TrackTest, EveryKeyStaysFoundWhileOthersComeAndGo)
{
    // Enough keys for the index to grow several times, and deletions all over it.
    constexpr int count = 3000;
    // Each entry's value is the address of its own slot, so found->value identifies exactly which
    // entry a lookup returned.
    std::vector<int> slots(count);
    auto key = [](int i) { return "job" + std::to_string(i); };
    for (int i = 0; i < count; ++i)
        ASSERT_NE(insert(key(i), &slots[i]), nullptr);
    // This removes i = 0, 3, 6 … 2997, which is 1000 entries scattered across the whole index.
    for (int i = 0; i < count; i += 3)
        ASSERT_EQ(trackRemoveValue(track, 0, nullptr, &slots[i]), VX_OK);
    for (int i = 0; i < count; ++i) {
        // key(i) is built twice here. Both temporaries live until the end of the full expression,
        // so data() and size() describe equal bytes.
        vxTrackEntry *found = trackFindKey(track, 0, nullptr, key(i).data(), static_cast<int32_t>(key(i).size()));
        if (i % 3 == 0) {
            EXPECT_EQ(found, nullptr) << key(i);
        } else {
            ASSERT_NE(found, nullptr) << key(i);
            EXPECT_EQ(found->value, &slots[i]);
        }
    }
    // A removed key can be used again; the others are still duplicates.
    EXPECT_NE(insert(key(0), &slots[0]), nullptr);
    vxStatus status = VX_OK;
    EXPECT_EQ(insert(key(1), &slots[1], &status), nullptr);
    EXPECT_EQ(status, VX_E_DUPLICATE);
    // (3000 + 2) / 3 = 1000 keys were removed and key(0) was added back, so 3000 − 1000 + 1 =
    // 2001. The refused duplicate of key(1) adds nothing.
    EXPECT_EQ(trackCount(track), count - (count + 2) / 3 + 1);
}

// The keys are inserted in an unsorted order, c, a, b. Iteration must return them in that same
// order, not in key order.
TEST_F(TrackTest, FirstAndNextFollowInsertionOrder)
{
    insert("c", &values[0]);
    insert("a", &values[1]);
    insert("b", &values[2]);
    std::vector<void *> seen;
    for (vxTrackEntry *e = trackFirst(track, 0, nullptr, nullptr); e; e = trackNext(track, 0, e))
        seen.push_back(e->value);
    EXPECT_EQ(seen, (std::vector<void *>{&values[0], &values[1], &values[2]}));
}

TEST_F(TrackTest, AHeldEntryStaysReadableAfterDeletionAndIterationGoesOn)
{
    insert("one", &values[0]);
    insert("two", &values[1]);
    // VX_TRACK_HOLD returns the first entry with a hold on it, so its memory outlives the deletion
    // that follows.
    vxTrackEntry *held = trackFirst(track, VX_TRACK_HOLD, nullptr, nullptr);
    ASSERT_NE(held, nullptr);
    // Deleting a held entry takes it out of the count at once, dropping it to 1, while the memory
    // stays readable until the hold is released.
    ASSERT_EQ(trackDeleteEntry(track, 0, held), VX_OK);
    EXPECT_EQ(trackCount(track), 1);
    EXPECT_EQ(held->value, &values[0]);   // still readable (ASan would see a use after free)
    // trackNext still steps on from a deleted, held entry to the next live one.
    vxTrackEntry *next = trackNext(track, 0, held);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->value, &values[1]);
    trackReleaseEntry(track, held);
    // A held entry that is never released is freed with the track.
    vxTrackEntry *leftover = trackFindKey(track, VX_TRACK_HOLD, nullptr, "two", 3);
    // This entry is deleted but never released. Its memory is accounted for by TearDown's destroy
    // and live() check.
    ASSERT_EQ(trackDeleteEntry(track, 0, leftover), VX_OK);
    // The deleted entry is no longer visible, so the track looks empty.
    EXPECT_EQ(trackFirst(track, 0, nullptr, nullptr), nullptr);
}

// Each thread uses keys of the form "t:i", so keys never collide across threads. The result is 4 ×
// 500 = 2000 inserts.
TEST_F(TrackTest, SeveralThreadsInsertFindAndDelete)
{
    constexpr int threads = 4, perThread = 500;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([this, t] {
            for (int i = 0; i < perThread; ++i) {
                std::string key = std::to_string(t) + ":" + std::to_string(i);
                // The values run from 1 to 2000 and are never dereferenced. The +1 keeps every
                // value non-null.
                auto *value = reinterpret_cast<void *>(static_cast<intptr_t>(t * perThread + i + 1));
                // A failing ASSERT here returns only from this worker's lambda; the other threads
                // keep running.
                ASSERT_NE(insert(key, value), nullptr);
                // The hold keeps e valid through the read of its value and the delete below, until
                // the release.
                vxTrackEntry *e = trackFindKey(track, VX_TRACK_HOLD, nullptr, key.data(), static_cast<int32_t>(key.size()));
                ASSERT_NE(e, nullptr);
                EXPECT_EQ(e->value, value);
                // Odd i are deleted, 250 per thread, which leaves 4 × 250 = 1000 entries, that is
                // threads * perThread / 2.
                if (i % 2)
                    trackDeleteEntry(track, 0, e);
                // The hold is released for every entry found, whether or not it was deleted.
                trackReleaseEntry(track, e);
            }
        });
    for (auto &w : workers)
        w.join();
    EXPECT_EQ(trackCount(track), threads * perThread / 2);
}

}  // namespace
