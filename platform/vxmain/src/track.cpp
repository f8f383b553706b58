// Tracks: values under byte-string keys, in insertion order, with entries that can be held past deletion.
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "kernel_impl.h"

namespace vx {
namespace {

// pub must stay first because entryOf turns a caller's pointer back into its Entry. sequence
// orders entries, holds counts outstanding held hands, and deleted marks an entry removed but kept
// for its holders.
struct Entry {
    vxTrackEntry pub;      // first: the address callers get
    std::string key;
    uint64_t sequence = 0;
    int32_t holds = 0;
    bool deleted = false;
};

Entry *entryOf(vxTrackEntry *e) { return reinterpret_cast<Entry *>(e); }

// The live entries that have a key, by key: one flat table (open addressing, linear probing) of each key's hash
// and entry, so that a lookup reads a slot or two and the entry it names.
class KeyIndex {
public:
    // Probing stops at the first empty slot; the table is kept at most half full, so one always
    // exists. The stored hash is compared before the key.
    Entry *find(std::string_view key) const
    {
        if (used == 0)
            return nullptr;
        size_t hash = hashOf(key);
        // The size is a power of two (16, 32, and so on), so hash & mask is the home slot and
        // wrapping is cheap.
        for (size_t i = hash & mask;; i = (i + 1) & mask) {
            const Slot &slot = slots[i];
            if (slot.entry == nullptr)
                return nullptr;
            if (slot.hash == hash && slot.entry->key == key)
                return slot.entry;
        }
    }
    // The entry's key must not be in the index yet. Throws std::bad_alloc when the table cannot grow.
    void insert(Entry *entry)
    {
        // Grows before it would pass half full. Example: with 16 slots, the 8th key fits (8*2 =
        // 16) but the 9th doubles the table to 32. An empty table grows to 16 on its first insert.
        if ((used + 1) * 2 > slots.size())
            grow();
        place(Slot{hashOf(entry->key), entry});
        ++used;
    }
    // Finds the slot by entry pointer rather than by key, probing from the key's home; an entry
    // that is not present leaves the table unchanged.
    void erase(Entry *entry)
    {
        if (used == 0)
            return;
        size_t i = hashOf(entry->key) & mask;
        while (slots[i].entry != entry) {
            if (slots[i].entry == nullptr)
                return;
            i = (i + 1) & mask;
        }
        // Backward shift: later slots of the probe chain move up, so that no chain is cut.
        size_t hole = i;
        for (size_t j = (i + 1) & mask; slots[j].entry != nullptr; j = (j + 1) & mask) {
            size_t home = slots[j].hash & mask;
            // Slot j may fill the hole only if its home lies outside the cyclic range (hole, j].
            // Example with 16 slots: hole 3, j 5 — home 2 moves, home 4 stays. Wrapped, hole 15, j
            // 1 — home 14 moves, home 0 stays.
            bool movable = hole <= j ? (home <= hole || home > j) : (home <= hole && home > j);
            if (movable) {
                slots[hole] = slots[j];
                hole = j;
            }
        }
        // The last position vacated by the shifts becomes empty.
        slots[hole] = Slot{};
        --used;
    }

private:
    struct Slot {
        size_t hash = 0;
        Entry *entry = nullptr;
    };
    std::vector<Slot> slots;
    size_t mask = 0;
    size_t used = 0;

    static size_t hashOf(std::string_view key) { return std::hash<std::string_view>{}(key); }
    void place(Slot slot)
    {
        size_t i = slot.hash & mask;
        while (slots[i].entry != nullptr)
            i = (i + 1) & mask;
        slots[i] = slot;
    }
    void grow()
    {
        // If the new vector cannot be allocated, the throw leaves the old table untouched. After
        // the swap, bigger holds the old slots, which are rehashed into the new table.
        std::vector<Slot> bigger(slots.empty() ? 16 : slots.size() * 2);
        bigger.swap(slots);
        mask = slots.size() - 1;
        for (const Slot &slot : bigger)
            if (slot.entry != nullptr)
                place(slot);
    }
};

// The mutex guards all fields. Every Entry sits either in entries or in heldDeleted, so the
// destructor frees each entry exactly once. Pointers handed out are dangling after the track is
// destroyed.
struct Track : vxTrack, KernelObject {
    Track();
    ~Track() override
    {
        for (auto &[sequence, entry] : entries)
            delete entry;
        for (auto *entry : heldDeleted)
            delete entry;
    }

    std::mutex mutex;
    // Starts at 1 and is never reused, so sequences rise strictly in insertion order.
    uint64_t nextSequence = 1;
    std::map<uint64_t, Entry *> entries;              // live entries in insertion order
    KeyIndex byKey;                                   // live entries with a non-empty key
    std::unordered_set<Entry *> heldDeleted;          // deleted but still held

    // A null entry gives null. With VX_TRACK_HOLD, the entry survives deletion until a matching
    // releaseEntryOp.
    vxTrackEntry *hand(Entry *entry, uint32_t flags)
    {
        if (!entry)
            return nullptr;
        if (flags & VX_TRACK_HOLD)
            ++entry->holds;
        return &entry->pub;
    }

    // Removes the entry from the order map and the key index, then frees it at once unless it is
    // held.
    void erase(Entry *entry)
    {
        entries.erase(entry->sequence);
        if (!entry->key.empty())
            byKey.erase(entry);
        entry->deleted = true;
        if (entry->holds > 0)
            heldDeleted.insert(entry);
        else
            delete entry;
    }

    // Linear scan in insertion order; when several entries share a value, the oldest wins.
    Entry *findByValue(void *value)
    {
        for (auto &[sequence, entry] : entries)
            if (entry->pub.value == value)
                return entry;
        return nullptr;
    }
};

// A null key or a non-positive length gives an empty key. Empty-key entries are not indexed and
// may repeat.
std::string_view keyOf(const void *key, int32_t keyBytes)
{
    if (!key || keyBytes <= 0)
        return {};
    return std::string_view(static_cast<const char *>(key), static_cast<size_t>(keyBytes));
}

// Returns null with VX_E_DUPLICATE when a live entry already has the same non-empty key; empty
// keys are never duplicates. The unnamed parameters are not used.
vxTrackEntry *insertOp(vxTrack *t, uint32_t flags, void *, void *value, uint32_t, const void *key, int32_t keyBytes,
                       vxStatus *status)
{
    auto *track = static_cast<Track *>(t);
    auto setStatus = [status](vxStatus s) {
        if (status)
            *status = s;
    };
    std::string_view bytes = keyOf(key, keyBytes);
    std::lock_guard guard(track->mutex);
    if (!bytes.empty() && track->byKey.find(bytes)) {
        setStatus(VX_E_DUPLICATE);
        return nullptr;
    }
    auto *entry = new (std::nothrow) Entry;
    if (!entry) {
        setStatus(VX_E_NOMEM);
        return nullptr;
    }
    // The index is updated before the map. nextSequence advances only after both succeed, so a
    // failed insert uses up no sequence number.
    try {
        entry->key.assign(bytes);
        if (!entry->key.empty())
            track->byKey.insert(entry);
        entry->sequence = track->nextSequence;
        track->entries.emplace(entry->sequence, entry);
    } catch (const std::bad_alloc &) {
        // Undoes the index insert when the map insert throws. If the index insert itself threw,
        // erase finds nothing and returns.
        if (!entry->key.empty())
            track->byKey.erase(entry);
        delete entry;
        setStatus(VX_E_NOMEM);
        return nullptr;
    }
    ++track->nextSequence;
    entry->pub.value = value;
    setStatus(VX_OK);
    return track->hand(entry, flags);
}

vxTrackEntry *findKeyOp(vxTrack *t, uint32_t flags, void *, const void *key, int32_t keyBytes)
{
    auto *track = static_cast<Track *>(t);
    std::string_view bytes = keyOf(key, keyBytes);
    std::lock_guard guard(track->mutex);
    // An empty key matches the oldest live entry whose key is empty, found by a linear scan.
    if (bytes.empty()) {
        for (auto &[sequence, entry] : track->entries)
            if (entry->key.empty())
                return track->hand(entry, flags);
        return nullptr;
    }
    return track->hand(track->byKey.find(bytes), flags);
}

vxTrackEntry *findValueOp(vxTrack *t, uint32_t flags, void *, void *value)
{
    auto *track = static_cast<Track *>(t);
    std::lock_guard guard(track->mutex);
    return track->hand(track->findByValue(value), flags);
}

vxTrackEntry *firstOp(vxTrack *t, uint32_t flags, void *, void *)
{
    auto *track = static_cast<Track *>(t);
    std::lock_guard guard(track->mutex);
    return track->hand(track->entries.empty() ? nullptr : track->entries.begin()->second, flags);
}

// The entry after `after` in insertion order; `after` may have been deleted while held.
vxTrackEntry *nextOp(vxTrack *t, uint32_t flags, vxTrackEntry *after)
{
    auto *track = static_cast<Track *>(t);
    if (!after)
        return firstOp(t, flags, nullptr, nullptr);
    std::lock_guard guard(track->mutex);
    // upper_bound on after's sequence finds the next live entry even when after has been deleted,
    // because sequences are unique and rising. after's own hold is not released here.
    auto found = track->entries.upper_bound(entryOf(after)->sequence);
    return track->hand(found == track->entries.end() ? nullptr : found->second, flags);
}

vxStatus deleteEntryOp(vxTrack *t, uint32_t, vxTrackEntry *e)
{
    auto *track = static_cast<Track *>(t);
    if (!e)
        return VX_E_INVALID_PARM;
    std::lock_guard guard(track->mutex);
    Entry *entry = entryOf(e);
    // A held entry deleted earlier gives VX_E_NOT_FOUND rather than being erased twice.
    if (entry->deleted)
        return VX_E_NOT_FOUND;
    track->erase(entry);
    return VX_OK;
}

vxStatus removeValueOp(vxTrack *t, uint32_t, void *, void *value)
{
    auto *track = static_cast<Track *>(t);
    std::lock_guard guard(track->mutex);
    Entry *entry = track->findByValue(value);
    if (!entry)
        return VX_E_NOT_FOUND;
    track->erase(entry);
    return VX_OK;
}

void releaseEntryOp(vxTrack *t, vxTrackEntry *e)
{
    auto *track = static_cast<Track *>(t);
    if (!e)
        return;
    std::lock_guard guard(track->mutex);
    Entry *entry = entryOf(e);
    // Drops one hold. Once the entry is deleted and no holds remain, it is taken out of
    // heldDeleted and freed.
    if (entry->holds > 0)
        --entry->holds;
    if (entry->deleted && entry->holds == 0) {
        track->heldDeleted.erase(entry);
        delete entry;
    }
}

int64_t countOp(vxTrack *t)
{
    auto *track = static_cast<Track *>(t);
    std::lock_guard guard(track->mutex);
    // Counts only live entries; deleted entries that are still held are not included.
    return static_cast<int64_t>(track->entries.size());
}

void destroyOp(vxTrack *t)
{
    if (!t)
        return;
    auto *track = static_cast<Track *>(t);
    // Unregistered from the kernel before deletion; the destructor frees the remaining entries.
    track->kernel->release(track);
    delete track;
}

const vxTrackOps trackOps = {insertOp,    findKeyOp, findValueOp, firstOp, nextOp, deleteEntryOp, removeValueOp,
                             releaseEntryOp, countOp, destroyOp};

Track::Track() { ops = &trackOps; }

}  // namespace

vxTrack *createTrack(vxKernel *k, const vxAttributes *, vxErrorContext *errors, const char16_t *)
{
    auto *kernel = kernelOf(k);
    auto *track = kernel->failPoint() ? nullptr : new (std::nothrow) Track;
    return track ? kernel->adopt(track) : outOfMemory(kernel, errors);
}

}  // namespace vx
