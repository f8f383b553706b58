// libFuzzer target for the master's reading of jobrun's replies: the input, as UTF-16 text, goes through the
// field reader for each tag the master reads, the success test, the failure status and, as a success reply to
// "[STARTJOB]", the job ID. Nothing may read past the text, and the ID must be the [JOBID] value.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "clustex.h"
#include "runner.h"

// The lines of the reader go nowhere here.
bool areaLineWanted(const gridParms *, int, int32_t) { return false; }
void logWrite(vxLogger *, int32_t, const char *, const char *, const char16_t *, ...) {}

namespace {

void *heapAlloc(vxPool *, size_t bytes, uint32_t flags)
{
    return (flags & VX_POOL_ZERO) ? std::calloc(1, bytes ? bytes : 1) : std::malloc(bytes ? bytes : 1);
}
void *heapRealloc(vxPool *, void *memory, size_t bytes, uint32_t) { return std::realloc(memory, bytes ? bytes : 1); }
void heapFree(vxPool *, void *memory) { std::free(memory); }
void heapDestroy(vxPool *) {}
int64_t heapLive(vxPool *) { return 0; }
const vxPoolOps heapOps = {heapAlloc, heapRealloc, heapFree, heapDestroy, heapLive};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // An exact copy, so that the sanitizer sees any read past the text.
    auto characters = static_cast<int32_t>(size / 2);
    std::vector<char16_t> text(data ? static_cast<size_t>(characters) : 0);
    if (characters > 0)
        std::memcpy(text.data(), data, 2 * static_cast<size_t>(characters));
    const char16_t *base = characters > 0 ? text.data() : nullptr;

    for (auto [tag, length] : {std::pair{u"[ERROR]", 7}, std::pair{u"[STATUS]", 8}, std::pair{u"[JOBID]", 7}}) {
        const char16_t *value = nullptr;
        int32_t valueLength = 0;
        parseReplyTag(tag, length, base, characters, &value, &valueLength);
        if (value == nullptr ? valueLength != 0
                             : value < base || valueLength < 0 || value + valueLength > base + characters)
            std::abort();
    }
    replyIsSuccess(base, characters);
    replyFailureStatus(base, characters);

    vxPool pool{&heapOps};
    gridParms gp{};
    gp.pool = &pool;
    providerConn conn{};
    conn.gridParms = &gp;
    job jb{};
    jobRunner runner{};
    runner.providerConn = &conn;
    runner.job = &jb;
    if (jobRunnerParseStartJobResults(&runner, base, characters) != 0)
        std::abort();
    const char16_t *value = nullptr;
    int32_t valueLength = 0;
    parseReplyTag(u"[JOBID]", 7, base, characters, &value, &valueLength);
    if (jb.jobIDLength != valueLength || (valueLength > 0 && std::memcmp(jb.jobID, value, 2 * valueLength) != 0) ||
        jb.jobID[valueLength] != 0)
        std::abort();
    std::free(jb.jobID);
    return 0;
}
