// The first node of each job ID among a connection's nodes, in one flat table (open addressing, linear probing)
// that is kept as nodes join and leave the list: neither a status pass nor a lookup by ID walks the list.
#pragma once

#include <cstddef>
#include <cstdint>

struct jobNode;

struct jobIndexSlot {
    int64_t jobId;
    jobNode *node; // NULL: an empty slot
};

// All zero is an empty index.
struct jobIndex {
    jobIndexSlot *slots; // mask + 1 of them, from the plug-in's heap; NULL until the first node
    size_t mask;
    size_t used;       // IDs held
    size_t duplicates; // nodes of the list whose ID an earlier node has
};

// Where a job ID's probe begins in a table of mask + 1 slots. Runs of 16 consecutive IDs stay side by side, as a
// batch system numbers its jobs one after another, while the runs are spread over the whole table.
size_t homeOf(int64_t jobId, size_t mask);
// A power of two at least twice count (and at least 16): the slots of a table that holds count IDs.
size_t tableCapacity(size_t count);

// Makes room for one more ID; false when the larger table cannot be allocated (the index is unchanged).
bool reserveJobIndex(jobIndex &index);
// The first node of the list with the ID; NULL when none has it.
jobNode *findInJobIndex(const jobIndex &index, int64_t jobId);
// Hints for a lookup of the ID a few records ahead, so that its memory is on its way when it is needed: the first
// brings in the slot where the ID's probe begins, the second (some records later) the node that slot names.
void prefetchJobSlot(const jobIndex &index, int64_t jobId);
void prefetchJobNode(const jobIndex &index, int64_t jobId);
// A node appended at the tail of the list: it becomes its ID's node unless an earlier node has the ID.
// reserveJobIndex must have made room.
void addToJobIndex(jobIndex &index, jobNode *node);
// A node leaves the list: the next node of the list with its ID, if any, becomes the ID's node. The node's next
// pointer must still lead along the list.
void removeFromJobIndex(jobIndex &index, jobNode *node);
void freeJobIndex(jobIndex &index);
