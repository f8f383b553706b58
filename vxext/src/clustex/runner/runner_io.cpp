// Bytes and frames on the connected jobrun socket. Reads wait for bytes a second at a time and give up at
// once when the runner is told to die, or at their deadline.
#include <algorithm>
#include <chrono>
#include <cstring>

#include "clustex.h"
#include "runner.h"

namespace {

// Each wait lasts at most this long, so with no deadline sockAvailable is still asked again at
// least once a second even if no event arrives.
constexpr int32_t byteWaitMilliseconds = 1000;
// Room, in char16_t, for the cipher's error text in the lines logged by readMsg and writeMsg.
constexpr int32_t cipherTextCapacity = 1024;

// The bytes that can be read now, waiting for at least one: 0 and *available, or nonzero.
int32_t waitForBytes(jobRunner *runner, vxSocket *socket, uint32_t *available, int32_t *socketError,
                     int64_t deadline)
{
    // Each turn asks how many bytes are queued and returns at once when any are; only otherwise
    // does it check the deadline, arm the read watch and wait.
    for (;;) {
        *available = 0;
        if (sockAvailable(socket, available, socketError) != 0)
            return 1;
        if (*available > 0)
            return 0;
        int32_t left = runnerTimeLeft(deadline);
        // 0 means the deadline has passed; -1 (no deadline) goes on waiting.
        if (left == 0)
            return 1;
        if (socketWatch(socket, VX_SOCKET_READABLE, runner->commReadEvent, nullptr) != 0)
            return 1;
        vxEvent *events[] = {runner->commReadEvent, runner->dieEvent};
        int32_t index = 0;
        // The wait ends on readability or on the die event, and is cut to the time left: 2500 ms
        // left waits 1000, 300 left waits 300, no deadline waits 1000.
        vxStatus waited = waitForEvents(nullptr, 2, events, &index, false,
                                        left < 0 ? byteWaitMilliseconds : std::min(left, byteWaitMilliseconds));
        // A timeout is not a failure: the loop asks the socket again and rechecks the deadline.
        if (waited == VX_E_TIMEOUT)
            continue;
        // The wait ended without the read event, so it was the die event or a failed wait: the
        // read gives up.
        if (!eventIsPosted(runner->commReadEvent, nullptr))
            return 1;
        // Readable: bytes, or the peer's end, which the read then tells.
        *available = 1;
        return 0;
    }
}

// Grows the shared buffer to exactly bytes; the old block is wiped, for the buffer holds "[INIT]" in its turn.
bool growShared(gridParms *gp, uint8_t **buffer, uint32_t *capacity, uint32_t bytes)
{
    // The new size is exactly what was asked, with no slack, so each larger frame grows the buffer
    // again.
    void *grown = poolRealloc(gp->pool, *buffer, bytes, VX_POOL_WIPE);
    if (grown == nullptr)
        return false;
    *buffer = static_cast<uint8_t *>(grown);
    *capacity = bytes;
    return true;
}

}  // namespace

int64_t runnerClock()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int32_t runnerTimeLeft(int64_t deadline)
{
    if (deadline == 0)
        return -1;
    // A passed deadline gives 0; one further away than INT32_MAX ms gives INT32_MAX.
    return static_cast<int32_t>(std::clamp<int64_t>(deadline - runnerClock(), 0, INT32_MAX));
}

int32_t readExact(jobRunner *runner, vxSocket *socket, uint8_t *buffer, uint32_t *length, int32_t *socketError,
                  int64_t deadline)
{
    uint32_t wanted = *length;
    uint32_t done = 0;
    // On any failure *length tells how many bytes did arrive before it.
    while (done < wanted) {
        uint32_t available = 0;
        if (waitForBytes(runner, socket, &available, socketError, deadline) != 0) {
            *length = done;
            return 1;
        }
        // Never more than is still wanted, so the bytes of the next frame stay on the socket.
        uint32_t chunk = std::min(available, wanted - done);
        // A successful read of 0 bytes is the peer closing, and fails like an error.
        if (sockRead(socket, buffer + done, &chunk, 0, socketError, nullptr) != 0 || chunk == 0) {
            *length = done;
            return 1;
        }
        done += chunk;
    }
    *length = done;
    return 0;
}

int32_t writeExact(vxSocket *socket, const uint8_t *buffer, uint32_t *length, int32_t *socketError)
{
    uint32_t wanted = *length;
    uint32_t done = 0;
    while (done < wanted) {
        uint32_t chunk = wanted - done;
        vxStatus status = sockWrite(socket, buffer + done, &chunk, 0, socketError, nullptr);
        if (status != 0 || chunk == 0) {
            *length = done;
            // A write that succeeds with 0 bytes comes back as -1, so the result is never 0 on
            // failure.
            return status != 0 ? status : -1;
        }
        done += chunk;
    }
    return 0;
}

vxStatus readMsg(jobRunner *runner, vxSocket *socket, vxCipherContext *context, uint8_t **buffer, uint32_t *capacity,
                 uint32_t *length, int64_t deadline)
{
    gridParms *gp = runner->providerConn->gridParms;
    *length = 0;
    uint8_t frame[4] = {};
    uint32_t got = sizeof frame;
    int32_t socketError = 0;
    if (readExact(runner, socket, frame, &got, &socketError, deadline) != 0)
        return GRID_E_PROVIDER;
    // Little-endian: bytes 10 00 00 00 give 16. frame[3] is widened before the shift by 24, so a
    // top byte of 0x80 or more does not overflow int.
    uint32_t blockLength = frame[0] | (frame[1] << 8) | (frame[2] << 16) | (static_cast<uint32_t>(frame[3]) << 24);
    // Checked before any growth, so a bad length cannot make the buffer grow to near 4 GiB.
    if (blockLength > RUNNER_MAX_FRAME) {
        CLX_LOG(gp, AREA_GRUN, VX_LOG_DEBUG, "readMsg: frame of %ld bytes refused", static_cast<long>(blockLength));
        return GRID_E_PROVIDER;
    }
    if (*capacity < blockLength && !growShared(gp, buffer, capacity, blockLength)) {
        CLX_LOG(gp, AREA_GRUN, VX_LOG_DEBUG, "readMsg: realloc of read buf failed for %ld bytes",
                static_cast<long>(blockLength));
        return VX_E_NOMEM;
    }
    got = blockLength;
    // The enciphered block lands in the shared buffer first; the deciphered text later overwrites
    // it from the start.
    if (readExact(runner, socket, *buffer, &got, &socketError, deadline) != 0) {
        *length = got;
        return GRID_E_PROVIDER;
    }

    const uint8_t *plain = nullptr;
    uint32_t plainLength = 0;
    vxStatus status = cipherDecrypt(context, *buffer, blockLength, &plain, &plainLength, nullptr, nullptr);
    if (status != 0) {
        char16_t text[cipherTextCapacity] = {};
        int32_t textLength = 0;
        cipherErrorText(context, text, cipherTextCapacity, &textLength);
        CLX_LOG(gp, AREA_GRUN, VX_LOG_DEBUG, "readMsg: cphCipherDecrypt returned status 0x%x with msg \"%.*s\"", status,
                textLength, text);
        return GRID_E_PROVIDER;
    }
    // The plain text can be longer than the block already held, so capacity is checked again
    // before the copy.
    if (*capacity < plainLength && !growShared(gp, buffer, capacity, plainLength)) {
        CLX_LOG(gp, AREA_GRUN, VX_LOG_DEBUG, "readMsg: realloc of read buf failed for %ld bytes",
                static_cast<long>(plainLength));
        return VX_E_NOMEM;
    }
    // Copying makes the reply readable in *buffer with *length bytes, as the callers expect.
    if (plainLength > 0)
        std::memcpy(*buffer, plain, plainLength);
    *length = plainLength;
    return 0;
}

vxStatus writeMsg(jobRunner *runner, vxSocket *socket, vxCipherContext *context, const char16_t *text, uint32_t bytes)
{
    gridParms *gp = runner->providerConn->gridParms;
    const uint8_t *block = nullptr;
    uint32_t blockLength = 0;
    vxStatus status = cipherEncrypt(context, text, bytes, &block, &blockLength);
    if (status != 0) {
        char16_t message[cipherTextCapacity] = {};
        int32_t messageLength = 0;
        cipherErrorText(context, message, cipherTextCapacity, &messageLength);
        CLX_LOG(gp, AREA_GRUN, VX_LOG_DEBUG, "writeMsg: cphCipherEncrypt returned status 0x%x with msg \"%.*s\"",
                status, messageLength, message);
        return GRID_E_PROVIDER;
    }
    // An empty block sends nothing, not even a length of 0.
    if (blockLength == 0)
        return 0;
    // The same little-endian length that readMsg decodes.
    const uint8_t frame[4] = {static_cast<uint8_t>(blockLength), static_cast<uint8_t>(blockLength >> 8),
                              static_cast<uint8_t>(blockLength >> 16), static_cast<uint8_t>(blockLength >> 24)};
    int32_t socketError = 0;
    uint32_t written = sizeof frame;
    // The block goes out only after all four length bytes did, so the peer never gets a block
    // without its length.
    int32_t failed = writeExact(socket, frame, &written, &socketError);
    if (failed == 0) {
        written = blockLength;
        failed = writeExact(socket, block, &written, &socketError);
    }
    if (failed != 0) {
        // failed is sockWrite's status, or -1 for a zero-byte write.
        CLX_LOG(gp, AREA_GRUN, VX_LOG_DEBUG, "writeMsg: writeSocket returned status 0x%x with tcp error 0x%x", failed,
                socketError);
        return GRID_E_PROVIDER;
    }
    return 0;
}
