// Memory pools: every allocation carries a header that links it into its pool, so destroy frees them all.
#include <cstdlib>
#include <cstring>
#include <new>

#include "kernel_impl.h"

namespace vx {
namespace {

// A fixed tag in the header of every live block. poolFreeOp and poolReallocOp check it, and it is
// cleared before a block is freed.
constexpr uint64_t blockMagic = 0x706f6f6c626c6b31ull;

// A 32-byte header placed before the caller's memory. blockOf steps back one header to reach it,
// and the user memory starts 32 bytes, a multiple of 16, past the malloc result.
struct alignas(16) Block {
    Block *prev;
    Block *next;
    size_t bytes;
    uint64_t magic;
};
static_assert(sizeof(Block) == 32);

struct Pool : vxPool, KernelObject {
    Pool();
    ~Pool() override;

    std::mutex mutex;
    // A circular doubly linked list with head as the sentinel; it is empty when head points to
    // itself.
    Block head{&head, &head, 0, 0};
    int64_t live = 0;
    std::u16string name;

    // Appends at the tail and counts the block both in the pool and in the kernel; the caller
    // holds mutex.
    void link(Block *block)
    {
        block->next = &head;
        block->prev = head.prev;
        head.prev->next = block;
        head.prev = block;
        ++live;
        kernel->liveCount.fetch_add(1);
    }
    void unlink(Block *block)
    {
        block->prev->next = block->next;
        block->next->prev = block->prev;
        --live;
        kernel->liveCount.fetch_sub(1);
    }
};

Block *blockOf(void *memory) { return static_cast<Block *>(memory) - 1; }

void *poolAllocOp(vxPool *p, size_t bytes, uint32_t flags)
{
    auto *pool = static_cast<Pool *>(p);
    if (pool->kernel->failPoint())
        return nullptr;
    // A request of zero bytes still allocates one byte past the header.
    auto *block = static_cast<Block *>(std::malloc(sizeof(Block) + (bytes ? bytes : 1)));
    if (!block)
        return nullptr;
    block->bytes = bytes;
    block->magic = blockMagic;
    // Zeroing happens before the lock is taken, since no other thread can see the block yet.
    if (flags & VX_POOL_ZERO)
        std::memset(block + 1, 0, bytes);
    std::lock_guard guard(pool->mutex);
    pool->link(block);
    return block + 1;
}

void poolFreeOp(vxPool *p, void *memory)
{
    if (!memory)
        return;
    auto *pool = static_cast<Pool *>(p);
    Block *block = blockOf(memory);
    if (block->magic != blockMagic)
        return;   // not a pool block: leave it alone rather than corrupt the heap
    {
        std::lock_guard guard(pool->mutex);
        pool->unlink(block);
    }
    block->magic = 0;
    std::free(block);
}

// The block keeps its place in the list: prev and next are saved before it moves, then repointed
// at the new address, and the live counts do not change. Each failure returns null with the old
// block still linked and valid.
void *poolReallocOp(vxPool *p, void *memory, size_t bytes, uint32_t flags)
{
    if (!memory)
        return poolAllocOp(p, bytes, flags);
    auto *pool = static_cast<Pool *>(p);
    Block *block = blockOf(memory);
    if (block->magic != blockMagic)
        return nullptr;
    if (pool->kernel->failPoint())
        return nullptr;   // the old block stays valid
    std::lock_guard guard(pool->mutex);
    size_t old = block->bytes;
    Block *prev = block->prev, *next = block->next;
    Block *grown = nullptr;
    if (flags & VX_POOL_WIPE) {
        // A new block, so that the old one is wiped before the heap has it back.
        grown = static_cast<Block *>(std::malloc(sizeof(Block) + (bytes ? bytes : 1)));
        if (!grown)
            return nullptr;
        // Copies the header along with the smaller of the old and new data sizes; the old memory
        // is then wiped before it is freed.
        std::memcpy(grown, block, sizeof(Block) + (bytes < old ? bytes : old));
        explicit_bzero(block, sizeof(Block) + old);
        std::free(block);
    } else {
        grown = static_cast<Block *>(std::realloc(block, sizeof(Block) + (bytes ? bytes : 1)));
        if (!grown)
            return nullptr;
    }
    grown->bytes = bytes;
    prev->next = grown;
    next->prev = grown;
    // Only the grown tail is zeroed; the kept bytes stay as they were.
    if ((flags & VX_POOL_ZERO) && bytes > old)
        std::memset(reinterpret_cast<char *>(grown + 1) + old, 0, bytes - old);
    return grown + 1;
}

// The kernel's release runs first; the Pool destructor then frees every block still linked.
void poolDestroyOp(vxPool *p)
{
    if (!p)
        return;
    auto *pool = static_cast<Pool *>(p);
    pool->kernel->release(pool);
    delete pool;
}

int64_t poolLiveCountOp(vxPool *p)
{
    auto *pool = static_cast<Pool *>(p);
    std::lock_guard guard(pool->mutex);
    return pool->live;
}

const vxPoolOps poolOps = {poolAllocOp, poolReallocOp, poolFreeOp, poolDestroyOp, poolLiveCountOp};

Pool::Pool() { ops = &poolOps; }

// Each remaining block is unlinked, so the kernel's live count drops by one for each, then it is
// freed with its tag cleared.
Pool::~Pool()
{
    std::lock_guard guard(mutex);
    while (head.next != &head) {
        Block *block = head.next;
        unlink(block);
        block->magic = 0;
        std::free(block);
    }
}

}  // namespace

// The name is copied when given and left empty otherwise. When failPoint() is true, creation is
// treated as out of memory.
vxPool *createPool(vxKernel *k, const vxAttributes *, vxErrorContext *errors, const char16_t *name)
{
    auto *kernel = kernelOf(k);
    auto *pool = kernel->failPoint() ? nullptr : new (std::nothrow) Pool;
    if (!pool)
        return outOfMemory(kernel, errors);
    if (name)
        pool->name = name;
    return kernel->adopt(pool);
}

}  // namespace vx
