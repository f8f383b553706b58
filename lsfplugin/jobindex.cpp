// The connection's index of its job nodes by job ID.
#include "jobindex.h"

#include "plugin.h"

// With mask 63, IDs 32 to 47 share id >> 4 = 2, so they get one hashed run and sit on 16
// consecutive slots picked by their low four bits; the minimum of 16 slots keeps those bits inside
// the mask.
size_t homeOf(int64_t jobId, size_t mask) {
    auto id = static_cast<uint64_t>(jobId);
    uint64_t run = ((id >> 4) * 0x9E3779B97F4A7C15ull) >> 17;
    return static_cast<size_t>((run << 4) | (id & 15)) & mask;
}

// A count of 20 needs 40 slots: 16 and 32 are too few, so 64 is returned, keeping the table at
// most half full.
size_t tableCapacity(size_t count) {
    size_t capacity = 16;
    while (capacity < count * 2)
        capacity *= 2;
    return capacity;
}

namespace {

// The slot that holds the ID, or the empty slot where its probe ends.
size_t probe(const jobIndex &index, int64_t jobId) {
    size_t i = homeOf(jobId, index.mask);
    // The loop ends because reserveJobIndex keeps at least half the slots empty.
    while (index.slots[i].node != nullptr && index.slots[i].jobId != jobId)
        i = (i + 1) & index.mask;
    return i;
}

} // namespace

bool reserveJobIndex(jobIndex &index) {
    // used + 1 is the count after the coming insert; a table that already has that many slots is
    // kept.
    size_t capacity = tableCapacity(index.used + 1);
    if (index.slots != nullptr && capacity <= index.mask + 1)
        return true;
    auto *slots = static_cast<jobIndexSlot *>(plugAllocZero(capacity * sizeof(jobIndexSlot)));
    if (slots == nullptr)
        return false;
    jobIndex grown{slots, capacity - 1, index.used, index.duplicates};
    // Each held ID is probed again in the new table; IDs are distinct, so every probe ends on an
    // empty slot.
    if (index.slots != nullptr)
        for (size_t i = 0; i <= index.mask; ++i)
            if (index.slots[i].node != nullptr)
                grown.slots[probe(grown, index.slots[i].jobId)] = index.slots[i];
    plugFree(index.slots);
    index = grown;
    return true;
}

jobNode *findInJobIndex(const jobIndex &index, int64_t jobId) {
    if (index.slots == nullptr)
        return nullptr;
    return index.slots[probe(index, jobId)].node;
}

void prefetchJobSlot(const jobIndex &index, int64_t jobId) {
    if (index.slots != nullptr)
        __builtin_prefetch(&index.slots[homeOf(jobId, index.mask)]);
}

void prefetchJobNode(const jobIndex &index, int64_t jobId) {
    if (index.slots == nullptr)
        return;
    const jobIndexSlot &slot = index.slots[homeOf(jobId, index.mask)];
    if (slot.node != nullptr && slot.jobId == jobId) {
        // A node spans two or three cache lines; a pass reads its first hundred bytes.
        __builtin_prefetch(slot.node);
        __builtin_prefetch(reinterpret_cast<const char *>(slot.node) + 64);
    }
}

void addToJobIndex(jobIndex &index, jobNode *node) {
    jobIndexSlot &slot = index.slots[probe(index, node->jobId)];
    if (slot.node != nullptr) {
        ++index.duplicates;
        return;
    }
    slot = jobIndexSlot{node->jobId, node};
    ++index.used;
}

void removeFromJobIndex(jobIndex &index, jobNode *node) {
    if (index.slots == nullptr)
        return;
    size_t i = probe(index, node->jobId);
    // The node holds no slot: either an earlier node with its ID holds it, or the ID is not
    // indexed.
    if (index.slots[i].node != node) {
        // A later node of an ID that an earlier node holds.
        if (index.slots[i].node != nullptr)
            --index.duplicates;
        return;
    }
    // The ID passes to the next node along the list with that ID, so findInJobIndex keeps
    // returning the first one.
    if (index.duplicates > 0) {
        for (jobNode *next = node->next; next != nullptr; next = next->next)
            if (next->jobId == node->jobId) {
                index.slots[i].node = next;
                --index.duplicates;
                return;
            }
    }
    // Removal with backward shift, so that no probe chain is cut.
    size_t hole = i;
    for (size_t j = (i + 1) & index.mask; index.slots[j].node != nullptr; j = (j + 1) & index.mask) {
        size_t h = homeOf(index.slots[j].jobId, index.mask);
        // The entry at j may move back into the hole unless its home lies cyclically in (hole, j];
        // with mask 15, hole 14 and j 1, homes 2 to 14 are movable.
        bool movable = hole <= j ? (h <= hole || h > j) : (h <= hole && h > j);
        if (movable) {
            index.slots[hole] = index.slots[j];
            hole = j;
        }
    }
    index.slots[hole] = jobIndexSlot{0, nullptr};
    --index.used;
}

void freeJobIndex(jobIndex &index) {
    plugFree(index.slots);
    index = jobIndex{};
}
