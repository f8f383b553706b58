// The link to the master: connect, the initiating side of the handshake, the ready prompt, and the command loop.
//
// A link that ends before the master's first command (the master closed the connection during the handshake,
// or right after it) was never in use: jobrun connects again, with a fresh handshake, while its connect window
// lasts. A master that no longer listens (the connect is refused) has given up, and jobrun ends.
#include <time.h>

#include <cerrno>
#include <cstring>

#include "jobrun.h"
#include "jobrun_impl.h"

using namespace jobrun;

namespace {

constexpr uint32_t firstBufferBytes = 1024;
constexpr int32_t waitSliceMs = 200;
// Connection attempts end after a minute. Each is bounded, so that a connection request the master's system
// dropped (its listening queue full for a moment) costs one short attempt and not the system's back-off of 1, 3
// and 7 seconds; one that ran out is made again at once, other failures are paced (a pause that doubles up to a
// second).
constexpr int32_t connectAttemptMs = 200;
constexpr long firstPauseMs = 10;
constexpr long longestPauseMs = 1000;
constexpr long connectLimitMs = 60000;

void pause(long milliseconds)
{
    struct timespec delay{milliseconds / 1000, (milliseconds % 1000) * 1000000};
    while (nanosleep(&delay, &delay) != 0) {
    }
}

long elapsedMs(const struct timespec &since)
{
    struct timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - since.tv_sec) * 1000 + (now.tv_nsec - since.tv_nsec) / 1000000;
}

// Waits until bytes can be read: the number available now, or 1 after a wait (a closed link reads 0 then).
vxStatus waitReadable(vxSocket *socket, vxSelect *select, uint32_t *available, int32_t *error)
{
    if (sockAvailable(socket, available, error) != VX_OK)
        return static_cast<vxStatus>(-1);
    if (*available > 0)
        return VX_OK;
    int32_t ready = 0;
    do {
        ready = 1;
        selectWait(select, &ready, nullptr, nullptr, waitSliceMs, nullptr, nullptr);
    } while (ready == 0);
    *available = 1;
    return VX_OK;
}

// The message buffer grows to at least the given bytes; false when it cannot. The old block is wiped: the
// buffer holds "[INIT]", with the password, in its turn.
bool growBuffer(jobRunContext *context, uint8_t **buffer, uint32_t *capacity, uint32_t bytes)
{
    if (bytes <= *capacity)
        return true;
    auto *grown = static_cast<uint8_t *>(poolRealloc(context->pool, *buffer, bytes, VX_POOL_WIPE));
    if (!grown)
        return false;
    *buffer = grown;
    *capacity = bytes;
    return true;
}

// One framed message: the 4-byte length, the enciphered block, deciphered into the message buffer. *linkLost
// tells a failure of the connection itself (closed, or a failed read) from a frame that is refused.
vxStatus readMsg(jobRunContext *context, uint8_t **buffer, uint32_t *capacity, uint32_t *textBytes, bool *linkLost)
{
    uint8_t header[4];
    uint32_t length = sizeof header;
    int32_t error = 0;
    *linkLost = true;
    if (readSocket(context->socket, header, &length, &error, context->select) != VX_OK)
        return VX_E_OS_ERROR;
    *linkLost = false;
    uint32_t blockBytes = header[0] | (header[1] << 8) | (header[2] << 16) | (static_cast<uint32_t>(header[3]) << 24);
    if (blockBytes > maxFrameBytes)
        return VX_E_OS_ERROR;
    if (!growBuffer(context, buffer, capacity, blockBytes)) {
        JR_LOG(context, VX_LOG_ERROR, "readMsg: realloc of read buf failed for %ld bytes", static_cast<long>(blockBytes));
        return VX_E_OS_ERROR;
    }
    length = blockBytes;
    if (readSocket(context->socket, *buffer, &length, &error, context->select) != VX_OK) {
        *linkLost = true;
        return VX_E_OS_ERROR;
    }
    const uint8_t *text = nullptr;
    uint32_t bytes = 0;
    if (vxStatus status = cipherDecrypt(context->cipher, *buffer, blockBytes, &text, &bytes, nullptr, nullptr))
        return status;
    if (!growBuffer(context, buffer, capacity, bytes)) {
        JR_LOG(context, VX_LOG_ERROR, "readMsg: realloc of read buf failed for %ld bytes", static_cast<long>(bytes));
        return VX_E_OS_ERROR;
    }
    if (bytes)
        std::memcpy(*buffer, text, bytes);
    *textBytes = bytes;
    return VX_OK;
}

// How a handshake ended.
enum class handshakeEnd {
    done,       // both steps of this side went through
    failed,     // a step of this side failed (no key, a peer that does not prove it, no memory)
    linkLost,   // the connection failed or was closed under it
};

// The initiating side of the handshake; every failure is logged and ends it.
handshakeEnd handshake(jobRunContext *context, uint8_t **buffer, uint32_t *capacity)
{
    uint8_t *token = nullptr;
    uint32_t tokenLength = 0;
    int32_t continueFlag = 1;
    while (continueFlag) {
        uint32_t needed = 0;
        vxStatus status =
            cipherInitContext(context->cipher, &token, &tokenLength, &continueFlag, &needed, u"localhost", 9);
        if (status != VX_OK) {
            JR_LOG(context, VX_LOG_ERROR, "commHandler: cphCipherAcceptSecContext failed, status=%d (0x%x)", status,
                   status);
            return handshakeEnd::failed;
        }
        if (tokenLength > 0) {
            JR_LOG(context, VX_LOG_TRACE, "commHandler: sending %ld bytes to server", static_cast<long>(tokenLength));
            uint32_t length = tokenLength;
            int32_t error = 0;
            if (writeSocket(context->socket, token, &length, &error) != VX_OK) {
                JR_LOG(context, VX_LOG_ERROR, "commHandler: writeSocket failed");
                return handshakeEnd::linkLost;
            }
        }
        if (needed == 0 || !continueFlag)
            return handshakeEnd::done;
        if (needed > *capacity && !growBuffer(context, buffer, capacity, needed + 1024)) {
            JR_LOG(context, VX_LOG_ERROR, "commHandler: realloc of read buf failed for %ld bytes",
                   static_cast<long>(needed));
            return handshakeEnd::failed;
        }
        JR_LOG(context, VX_LOG_TRACE, "commHandler: reading %ld bytes from server", static_cast<long>(needed));
        uint32_t length = needed;
        int32_t error = 0;
        if (readSocket(context->socket, *buffer, &length, &error, context->select) != VX_OK) {
            JR_LOG(context, VX_LOG_ERROR, "commHandler: read of %ld bytes failed", static_cast<long>(needed));
            return handshakeEnd::linkLost;
        }
        token = *buffer;
        tokenLength = needed;
    }
    return handshakeEnd::done;
}

// Connects to the master on this machine; 0, or the last connect's status once the window (from the first
// attempt, at start) has passed. When connecting again, a refused connect ends the attempts at once: the master
// no longer listens.
vxStatus connectToMaster(jobRunContext *context, const struct timespec &start, bool again)
{
    JR_LOG(context, VX_LOG_INFO, "commHandler: attempting to connect to master");
    long pauseMs = firstPauseMs;
    while (true) {
        int32_t error = 0;
        vxStatus status = sockConnect(context->socket, u"localhost", 9, nullptr, nullptr, nullptr, context->port, &error);
        JR_LOG(context, VX_LOG_DEBUG, "commHandler: connecting to server, status=%d (0x%x), error=%d (0x%x)", status,
               status, error, error);
        if (status == VX_OK)
            return VX_OK;
        if (elapsedMs(start) >= connectLimitMs || (again && error == ECONNREFUSED))
            return status;
        if (status == VX_E_TIMEOUT)
            continue;   // the attempt itself took its time
        pause(pauseMs);
        pauseMs = pauseMs * 2 > longestPauseMs ? longestPauseMs : pauseMs * 2;
    }
}

// Closes the connection to the master and forgets it; the select object stays, empty.
void closeSocket(jobRunContext *context)
{
    if (context->select)
        selectRemove(context->select, defaultErrors(context));
    if (context->socket) {
        sockClose(context->socket);
        sockDestroy(context->socket);
        context->socket = nullptr;
    }
}

// Closes what the link holds and forgets it.
void closeLink(jobRunContext *context)
{
    closeSocket(context);
    if (context->select) {
        selectDestroy(context->select);
        context->select = nullptr;
    }
    if (context->cipher) {
        cipherDestroy(context->cipher);
        context->cipher = nullptr;
    }
}

// A client socket, with its options, in the select object: selectAdd's status. A socket that cannot be made
// leaves none, with status 0.
vxStatus openSocket(jobRunContext *context)
{
    socketParms socketRecord{VX_SOCKET_FAMILY_IPV4, VX_SOCKET_TYPE_STREAM, VX_SOCKET_PROTOCOL_TCP, 1, 0, 0};
    int32_t error = 0;
    context->socket = socketCreate(context->socketExt, &socketRecord, &error, defaultErrors(context),
                                   u"Alg test client socket");
    if (!context->socket) {
        JR_LOG(context, VX_LOG_ERROR, "commHandler: cannot open client socket, error=%d (0x%x)", error, error);
        return VX_OK;
    }
    sockSetOption(context->socket, 4, 10);
    sockSetOption(context->socket, 9, 1);
    sockSetOption(context->socket, 6, 1);
    sockSetOption(context->socket, 1, 1);
    sockSetOption(context->socket, VX_SOCKET_OPTION_CONNECT_TIMEOUT, connectAttemptMs);
    vxStatus status = selectAdd(context->select, context->socket, VX_SOCKET_READABLE, defaultErrors(context));
    JR_LOG(context, VX_LOG_DEBUG, "commHandler: registering client socket, status=%d (0x%x)", status, status);
    return status;
}

// Makes ready to connect again after a link that ended before the master's first command: the connection is
// closed, and a fresh context with the same link key takes the place of the spent one, after a pause that
// doubles each time up to a second. False when there is no time or no memory left for it.
bool readyToConnectAgain(jobRunContext *context, const struct timespec &start, long *pauseMs)
{
    closeSocket(context);
    if (elapsedMs(start) >= connectLimitMs)
        return false;
    pause(*pauseMs);
    *pauseMs = *pauseMs * 2 > longestPauseMs ? longestPauseMs : *pauseMs * 2;
    vxCipherContext *fresh = cipherSibling(context->cipher);
    if (!fresh) {
        JR_LOG(context, VX_LOG_ERROR, "commHandler: failed to load an encryption algorithm");
        return false;
    }
    cipherDestroy(context->cipher);
    context->cipher = fresh;
    JR_LOG(context, VX_LOG_INFO, "commHandler: the link ended before the master's first command, connecting again");
    return true;
}

// Reads and answers commands until "[TERM]" or a failure. *endedEarly: the connection ended before the first
// command came.
vxStatus commandLoop(jobRunContext *context, uint8_t **buffer, uint32_t *capacity, char16_t **reply,
                     int32_t *replyCapacity, bool *endedEarly)
{
    bool keepRunning = true;
    bool first = true;
    while (keepRunning) {
        uint32_t textBytes = 0;
        bool linkLost = false;
        if (vxStatus status = readMsg(context, buffer, capacity, &textBytes, &linkLost)) {
            JR_LOG(context, VX_LOG_ERROR, "commHandler: reading command failed.");
            *endedEarly = first && linkLost;
            return status;
        }
        first = false;
        auto *command = reinterpret_cast<char16_t *>(*buffer);
        auto length = static_cast<int32_t>(textBytes / 2);
        if (jobRunLogEnabled(context->logger, VX_LOG_INFO)) {
            maskedText shown = maskPassword(context, command, length);
            JR_LOG(context, VX_LOG_INFO, "commHandler: command received is >%.*s<.", shown.length, shown.text);
            freeMasked(context, shown);
        }
        int32_t replyLength = 0;
        processCommand(context, command, length, reply, replyCapacity, &replyLength, &keepRunning);
        JR_LOG(context, VX_LOG_INFO, "commHandler: command response is >%.*s<.", replyLength, *reply);
        if (keepRunning) {
            if (vxStatus status = writeMsg(context, *reply, static_cast<uint32_t>(replyLength) * 2)) {
                JR_LOG(context, VX_LOG_ERROR, "commHandler: sending Ready prompt failed.");
                return status;
            }
        }
    }
    return VX_OK;
}

}  // namespace

void jobrun::closeMasterLink(jobRunContext *context) { closeLink(context); }

vxStatus commHandler(jobRunContext *context)
{
    JR_LOG(context, VX_LOG_TRACE, "commHandler: Enter");
    vxStatus status = VX_OK;
    uint32_t capacity = firstBufferBytes;
    auto *buffer = static_cast<uint8_t *>(poolAlloc(context->pool, capacity, 0));
    char16_t *reply = nullptr;
    int32_t replyCapacity = 0;
    vxErrorContext *errors = defaultErrors(context);
    do {
        if (!buffer) {
            JR_LOG(context, VX_LOG_ERROR, "commHandler: alloc of read buf failed for 1024 bytes");
            break;
        }
        selectParms selectRecord{1, 0, 0};
        context->select = socketCreateSelect(context->socketExt, &selectRecord, errors, u"JobRun Select");
        if (!context->select)
            break;
        cipherParms cipherRecord{VX_CIPHER_ALGORITHM, 14, 0};
        context->cipher = cipherCreate(context->cipherExt, &cipherRecord, errors);
        if (!context->cipher) {
            JR_LOG(context, VX_LOG_ERROR, "commHandler: failed to load an encryption algorithm");
            break;
        }
        struct timespec start{};
        clock_gettime(CLOCK_MONOTONIC, &start);
        long againPauseMs = firstPauseMs;
        for (bool again = false;; again = true) {
            if (again && !readyToConnectAgain(context, start, &againPauseMs))
                break;
            if ((status = openSocket(context)) != VX_OK || !context->socket)
                break;
            if ((status = connectToMaster(context, start, again)) != VX_OK)
                break;
            handshakeEnd shook = handshake(context, &buffer, &capacity);
            if (shook == handshakeEnd::linkLost) {
                status = VX_E_OS_ERROR;   // the status when no time is left to connect again
                continue;
            }
            JR_LOG(context, VX_LOG_INFO, "commHandler: letting master know initialization is done");
            if ((status = writeMsg(context, u"[DONE]", 12)) != VX_OK) {
                JR_LOG(context, VX_LOG_ERROR, "commHandler: sending Ready prompt failed.");
                if (shook == handshakeEnd::done)
                    continue;   // the handshake went through: only the connection can have failed
                break;
            }
            bool endedEarly = false;
            status = commandLoop(context, &buffer, &capacity, &reply, &replyCapacity, &endedEarly);
            if (!endedEarly)
                break;
        }
    } while (false);

    JR_LOG(context, VX_LOG_INFO, "commHandler: cleaning up and exitting.");
    closeLink(context);
    if (buffer) {
        explicit_bzero(buffer, capacity);
        poolFree(context->pool, buffer);
    }
    if (reply)
        poolFree(context->pool, reply);
    JR_LOG(context, VX_LOG_TRACE, "commHandler: Exit, status=0x%x", status);
    return status;
}

vxStatus writeMsg(jobRunContext *context, const void *text, uint32_t bytes)
{
    const uint8_t *block = nullptr;
    uint32_t blockBytes = 0;
    if (vxStatus status = cipherEncrypt(context->cipher, text, bytes, &block, &blockBytes))
        return status;
    if (blockBytes == 0)
        return VX_OK;
    uint8_t header[4] = {static_cast<uint8_t>(blockBytes), static_cast<uint8_t>(blockBytes >> 8),
                         static_cast<uint8_t>(blockBytes >> 16), static_cast<uint8_t>(blockBytes >> 24)};
    int32_t error = 0;
    uint32_t length = sizeof header;
    if (vxStatus status = writeSocket(context->socket, header, &length, &error))
        return status;
    length = blockBytes;
    return writeSocket(context->socket, block, &length, &error);
}

vxStatus readSocket(vxSocket *socket, void *buffer, uint32_t *length, int32_t *error, vxSelect *select)
{
    uint32_t wanted = *length;
    uint32_t done = 0;
    auto *bytes = static_cast<uint8_t *>(buffer);
    while (done < wanted) {
        uint32_t available = 0;
        if (vxStatus status = waitReadable(socket, select, &available, error)) {
            *length = done;
            return status;
        }
        uint32_t chunk = available < wanted - done ? available : wanted - done;
        vxStatus status = sockRead(socket, bytes + done, &chunk, 0, error, nullptr);
        if (status != VX_OK || chunk == 0) {
            *length = done;
            return status != VX_OK ? status : static_cast<vxStatus>(-1);
        }
        done += chunk;
    }
    *length = done;
    return VX_OK;
}

vxStatus writeSocket(vxSocket *socket, const void *buffer, uint32_t *length, int32_t *error)
{
    uint32_t wanted = *length;
    uint32_t done = 0;
    auto *bytes = static_cast<const uint8_t *>(buffer);
    while (done < wanted) {
        uint32_t chunk = wanted - done;
        vxStatus status = sockWrite(socket, bytes + done, &chunk, 0, error, nullptr);
        if (status != VX_OK || chunk == 0) {
            *length = done;
            return status != VX_OK ? status : static_cast<vxStatus>(-1);
        }
        done += chunk;
    }
    *length = done;
    return VX_OK;
}
