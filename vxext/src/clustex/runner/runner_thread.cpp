// The grid runner thread: it listens on the local host, starts jobrun as the user, accepts connections until
// one proves the link key in the handshake, checks the ready prompt, sends "[INIT]" and then serves the
// runner's commands one at a time until it is told to die or the link fails. At the end it sends "[TERM]",
// gives jobrun 5 seconds, kills it otherwise, and releases everything it made.
//
// Anyone on this machine may connect to the listening port (it is on jobrun's command line). Each wake-up takes
// every connection waiting on both listening sockets; one whose socket (as the kernel tells its owner) belongs to
// neither the job's user nor root is closed as soon as it is accepted, so other users can neither crowd jobrun
// out nor keep the listening queues full; every other accepted connection gets the handshake, several at once,
// and one that fails it, or closes, is closed and logged. The connection's time-out (seconds; 0 or
// less: no limit) bounds the whole wait for jobrun, from the start of the thread (the Kerberos cache included)
// to its ready prompt.
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "clustex.h"
#include "runner.h"
#include "vxspawn.h"

namespace {

constexpr vxAttributes noAttributes{};
constexpr int32_t maxAddresses = 3;
constexpr int32_t debugCapacity = 256;
constexpr int32_t pathCapacity = 1024;
constexpr int32_t linkKeyCapacity = VX_CIPHER_LINK_KEY_CHARS + 1;
constexpr int32_t jobrunEndMilliseconds = 5000;
constexpr uint64_t grunMaskBit = 0x4000;
// Connections that wait to prove the link key: when more come, the oldest is closed to make room. Only the job's
// user and root get this far, so only they can crowd jobrun's own connection out.
constexpr int32_t maxCandidates = 16;
constexpr uint32_t candidateTokenCapacity = 256;
// Connections taken off one listening socket in one round.
constexpr int32_t acceptsPerRound = 1024;

// An accepted connection that has not proven the link key yet: its handshake runs on a context of its own.
struct candidate {
    vxSocket *socket = nullptr;
    vxEvent *readable = nullptr;
    vxCipherContext *context = nullptr;
    uint8_t input[candidateTokenCapacity] = {};
    uint32_t needed = 0;   // bytes of the next token
    uint32_t got = 0;
    uint64_t order = 0;    // when it was accepted, in accepting order
};

// What the thread keeps for its whole life.
struct runnerThreadState {
    jobRunner *runner = nullptr;
    gridParms *gp = nullptr;
    vxErrorContext *errObj = nullptr;
    vxStatus status = VX_E_NOMEM;
    char16_t *ccName = nullptr;   // the Kerberos cache name
    int32_t ccNameLength = 0;
    vxCipherContext *context = nullptr;
    uint32_t userId = 0;          // the job's user, who may connect besides root
    char16_t linkKey[linkKeyCapacity] = {};
    int32_t linkKeyLength = 0;
    socketAddress addresses[maxAddresses] = {};
    vxSocket *v4 = nullptr;
    vxSocket *v6 = nullptr;
    uint16_t port = 0;
    char16_t debug[debugCapacity] = {};
    char16_t path[pathCapacity] = {};
    char16_t commandLine[pathCapacity] = {};
    vxEvent *exitEvent = nullptr;
    vxProcess *process = nullptr;
    vxSocket *accepted = nullptr;
    uint8_t *buffer = nullptr;    // shared by received messages and built commands
    uint32_t capacity = 0;
    bool hadStartJob = false;
    int64_t deadline = 0;         // of the wait for jobrun: the connection's time-out from the thread's start
    candidate candidates[maxCandidates];
    int32_t candidateCount = 0;
    uint64_t acceptedCount = 0;   // connections accepted so far

    vxSocketExt *sockets() const { return reinterpret_cast<vxSocketExt *>(gp->socketExt); }
    vxCipherExt *ciphers() const { return reinterpret_cast<vxCipherExt *>(gp->cipherExt); }
    vxSpawnExt *launcher() const { return reinterpret_cast<vxSpawnExt *>(gp->spawnExt); }
};

// The statuses whose texts take inserts (names of what was not found, a provider's message).
bool statusTakesInserts(vxStatus status)
{
    return status == GRID_E_PROVIDER_MESSAGE || status == GRID_E_NO_APP_SERVER || status == GRID_E_NO_LOGICAL_GRID ||
           status == GRID_E_NO_GRID_APP;
}

int32_t ipVersion(int32_t family) { return family == VX_SOCKET_FAMILY_IPV4 ? 4 : 6; }

// Listens on every local address of the socket extension, all on the port the system picks for the first.
vxStatus listenOnBoth(runnerThreadState &t)
{
    gridParms *gp = t.gp;
    vxSocketExt *sockets = t.sockets();
    int32_t count = maxAddresses;
    if (socketLocalAddresses(sockets, t.addresses, &count) != 0)
        count = 0;
    for (int32_t i = 0; i < count; ++i) {
        int32_t family = socketAddressFamily(sockets, &t.addresses[i]);
        socketParms parms{family, VX_SOCKET_TYPE_STREAM, VX_SOCKET_PROTOCOL_TCP, 1, 0, 0};
        int32_t socketError = 0;
        vxSocket *socket = socketCreate(sockets, &parms, &socketError, t.errObj, u"CLUSTEX Grid Runner server socket");
        if (socket == nullptr)
            continue;
        sockSetOption(socket, VX_SOCKET_OPTION_WRITE_TIMEOUT, 10);
        sockSetOption(socket, VX_SOCKET_OPTION_V6ONLY, 1);
        sockSetOption(socket, VX_SOCKET_OPTION_REUSEADDR, 1);
        sockSetOption(socket, VX_SOCKET_OPTION_NODELAY, 1);
        vxStatus status = sockBind(socket, &t.addresses[i], t.port, &socketError);
        if (status != 0) {
            CLX_LOG(gp, AREA_GRUN, VX_LOG_DEBUG,
                    "listenOnBoth: Cannot bind to port %d for IPv%d connection, status=%d (0x%x), TCP error=%d (0x%x).",
                    t.port, ipVersion(family), status, status, socketError, socketError);
            sockDestroy(socket);
            continue;
        }
        if (t.port == 0) {
            status = sockLocalPort(socket, &t.port, &socketError);
            if (status != 0) {
                CLX_LOG(gp, AREA_GRUN, VX_LOG_DEBUG,
                        "listenOnBoth: Cannot get port number for IPv%d connection, status=%d (0x%x), TCP error=%d "
                        "(0x%x).",
                        ipVersion(family), status, status, socketError, socketError);
                t.port = 0;
                sockDestroy(socket);
                continue;
            }
        }
        status = sockListen(socket, 0x7fffffff, &socketError);
        if (status == 0)
            status = sockSetOption(socket, VX_SOCKET_OPTION_ACCEPT_NOWAIT, 1);
        if (status != 0) {
            CLX_LOG(gp, AREA_GRUN, VX_LOG_DEBUG,
                    "listenOnBoth: Cannot listen on port %d for IPv%d connection, status=%d (0x%x), TCP error=%d (0x%x).",
                    t.port, ipVersion(family), status, status, socketError, socketError);
            sockDestroy(socket);
            continue;
        }
        vxSocket *&slot = family == VX_SOCKET_FAMILY_IPV4 ? t.v4 : t.v6;
        if (slot != nullptr)
            sockDestroy(slot);   // one listening socket of each family
        slot = socket;
    }
    if (t.v4 == nullptr && t.v6 == nullptr) {
        CLX_LOG(gp, AREA_GRUN, VX_LOG_DEBUG, "listenOnBoth: No sockets were opened for listening on port %d", t.port);
        return VX_E_NOMEM;
    }
    return 0;
}

// The user number of the runner's user on this system; VX_E_NOT_FOUND when the system has no such user.
vxStatus jobUserId(runnerThreadState &t, uint32_t *uid)
{
    gridParms *gp = t.gp;
    vxCredential credential{};
    credential.userLength = 512;
    vxStatus status = gp->security ? securityCredentialUser(gp->security, t.runner->credentialToken, 0, &credential,
                                                            VX_CREDENTIAL_NAME, t.errObj)
                                   : VX_E_INVALID_PARM;
    if (status != 0)
        return status;
    gid_t group = 0;
    return systemUser(gp, credential.user, credential.userLength, uid, &group);
}

// Kerberos cache, the job's user, cipher context and its link key, listening sockets and their watches.
bool startUp(runnerThreadState &t)
{
    gridParms *gp = t.gp;
    jobRunner *runner = t.runner;
    CLX_LOG(gp, AREA_GRUN, VX_LOG_DEBUG, "jobRunnerThread: useKerberos=%d", gp->useKerberos ? 1 : 0);
    if (gp->useKerberos && krb5CreateCC(gp, runner, &t.ccName, &t.ccNameLength, t.errObj) == 0)
        CLX_LOG(gp, AREA_GRUN, VX_LOG_DEBUG, "jobRunnerThread: specifying KRB5CCNAME=%.*s", t.ccNameLength, t.ccName);

    t.status = jobUserId(t, &t.userId);
    if (t.status != 0) {
        CLX_LOG(gp, AREA_GRUN, VX_LOG_DEBUG, "jobRunnerThread: cannot find the job's user on this system, status=0x%x",
                t.status);
        return false;
    }

    const cipherParms parms{VX_CIPHER_ALGORITHM, textLength(VX_CIPHER_ALGORITHM), 0};
    t.context = cipherCreate(t.ciphers(), &parms, t.errObj);
    if (t.context == nullptr) {
        CLX_LOG(gp, AREA_GRUN, VX_LOG_DEBUG, "jobRunnerThread: failed to load an encryption algorithm");
        t.status = VX_E_CIPHER_UNAVAILABLE;
        return false;
    }
    // The key that jobrun proves in the handshake: only the process this thread starts has it.
    t.status = cipherLinkKey(t.context, t.linkKey, linkKeyCapacity, &t.linkKeyLength);
    if (t.status != 0) {
        CLX_LOG(gp, AREA_GRUN, VX_LOG_DEBUG, "jobRunnerThread: failed to get the link key, status=0x%x", t.status);
        return false;
    }

    t.status = listenOnBoth(t);
    if (t.status != 0) {
        CLX_LOG(gp, AREA_GRUN, VX_LOG_DEBUG, "jobRunnerThread: failed to open a port for listening");
        return false;
    }
    if (t.v4 != nullptr) {
        t.status = socketWatch(t.v4, VX_SOCKET_READABLE, runner->commV4Event, t.errObj);
        if (t.status != 0) {
            CLX_LOG(gp, AREA_GRUN, VX_LOG_DEBUG, "jobRunnerThread: failed to register V4 socket with event");
            return false;
        }
    }
    if (t.v6 != nullptr) {
        t.status = socketWatch(t.v6, VX_SOCKET_READABLE, runner->commV6Event, t.errObj);
        if (t.status != 0)
            return false;
    }
    return true;
}

// Whether the thread was told to die before it starts jobrun (while it made the Kerberos cache, say).
bool toldToDie(runnerThreadState &t)
{
    vxStatus carried = 0;
    if (!eventIsPosted(t.runner->dieEvent, &carried))
        return false;
    CLX_LOG(t.gp, AREA_GRUN, VX_LOG_DEBUG, "jobRunnerThread: we were told to die, exiting");
    t.status = carried;
    return true;
}

// The "-debug"/"-trace" arguments naming jobrun's log file; empty without debugging.
bool formatDebugString(runnerThreadState &t)
{
    gridParms *gp = t.gp;
    if (!areaLineWanted(gp, AREA_GRUN, VX_LOG_DEBUG))
        return true;
    bool trace = loggerEnabledAt(gp->loggers[AREA_GRUN], VX_LOG_TRACE) || (gp->debugMask & grunMaskBit) != 0;
    vxUserName user{};
    getCurrentUserName(&user);
    auto threadId = static_cast<long long>(syscall(SYS_gettid));
    bool folder = gp->debugDirLength > 0;
    int32_t length = 0;
    t.status = formatText(nullptr, u"%hs -file=%.*s%.*sjobrun.%.*s.%lld.log", -1, t.debug, debugCapacity, &length,
                          trace ? "-trace" : "-debug", gp->debugDirLength, folder ? gp->debugDir : u"",
                          folder ? 1 : 0, u"/", user.length, user.name, threadId);
    if (t.status != 0) {
        CLX_LOG(gp, AREA_GRUN, VX_LOG_DEBUG, "jobRunnerThread: failed to format jobrun debug string");
        return false;
    }
    CLX_LOG(gp, AREA_GRUN, VX_LOG_DEBUG, "jobRunnerThread: saving grid runner debug info in jobrun.%.*s.%lld.log",
            user.length, user.name, threadId);
    return true;
}

// jobrun, as the runner's user, with the port, the link key and the Kerberos cache.
bool startJobrun(runnerThreadState &t)
{
    gridParms *gp = t.gp;
    if (!formatDebugString(t))
        return false;
    int32_t pathLength = pathCapacity;
    vxStatus found = findProgram(u"jobrun", 6, t.path, &pathLength, 0x20a);
    if (found != 0) {
        CLX_LOG(gp, AREA_GRUN, VX_LOG_DEBUG, "jobRunnerThread: failed to find the jobrun program, status=0x%x", found);
        t.status = GRID_E_NO_RUNNER;
        return false;
    }
    int32_t length = 0;
    t.status = formatText(nullptr, u"%.*s -port=%d %.*s", -1, t.commandLine, pathCapacity - 1, &length, pathLength,
                          t.path, static_cast<int32_t>(t.port), textLength(t.debug), t.debug);
    if (t.status != 0) {
        CLX_LOG(gp, AREA_GRUN, VX_LOG_DEBUG, "jobRunnerThread: failed to format jobrun command string");
        return false;
    }
    t.commandLine[length] = 0;

    t.exitEvent = kernelCreateEvent(gp->kernel, &noAttributes, t.errObj, u"CLUSTEX grid runner exit event");
    if (t.exitEvent == nullptr) {
        CLX_LOG(gp, AREA_GRUN, VX_LOG_DEBUG, "jobRunnerThread: failed to create exit event");
        t.status = VX_E_NOMEM;
        return false;
    }

    spawnEnv env[2] = {{u"" VX_CIPHER_LINK_KEY_VARIABLE, 11, t.linkKey, t.linkKeyLength}, {}};
    int32_t envCount = 1;
    if (t.ccName != nullptr)
        env[envCount++] = {u"KRB5CCNAME", 10, t.ccName, t.ccNameLength};
    spawnParms launch{};
    launch.token = t.runner->credentialToken;
    launch.commandLine = t.commandLine;
    launch.envCount = envCount;
    launch.env = env;
    launch.exitEvent = t.exitEvent;
    launch.form = 1;
    launch.flags = 0;
    CLX_LOG(gp, AREA_GRUN, VX_LOG_DEBUG, "jobRunnerThread: starting grid runner with command str=>%s<", t.commandLine);
    vxStatus launched = spawnLaunch(t.launcher(), &launch, u"ClustexJobRunnerProcess", t.errObj, &t.process);
    CLX_LOG(gp, AREA_GRUN, VX_LOG_DEBUG, "jobRunnerThread: vxspawnLaunch returned 0x%x", launched);
    if (launched != 0) {
        t.process = nullptr;
        t.status = GRID_E_PROVIDER;
        return false;
    }
    return true;
}

// Closes a connection that has not proven the link key.
void dropCandidate(runnerThreadState &t, int32_t i)
{
    candidate &c = t.candidates[i];
    if (c.socket != nullptr) {
        socketUnwatch(c.socket, VX_SOCKET_READABLE);
        sockClose(c.socket);
        sockDestroy(c.socket);
    }
    if (c.readable != nullptr)
        c.readable->ops->destroy(c.readable);
    if (c.context != nullptr)
        cipherDestroy(c.context);
    t.candidates[i] = t.candidates[--t.candidateCount];
    t.candidates[t.candidateCount] = candidate{};
}

void dropAllCandidates(runnerThreadState &t)
{
    if (t.candidateCount > 0)
        CLX_LOG(t.gp, AREA_GRUN, VX_LOG_DEBUG, "jobRunnerThread: closing %d connections that did not prove the link key",
                t.candidateCount);
    while (t.candidateCount > 0)
        dropCandidate(t, t.candidateCount - 1);
}

// Makes an accepted connection a candidate, or closes it: one of another user at once.
void admitCandidate(runnerThreadState &t, vxSocket *socket)
{
    gridParms *gp = t.gp;
    int32_t socketError = 0;
    // Only jobrun, which runs as the job's user, has business here; root may connect too.
    uint32_t owner = 0;
    vxStatus found = sockPeerOwner(socket, &owner, &socketError);
    if (found != 0 || (owner != t.userId && owner != 0)) {
        if (found != 0)
            CLX_LOG(gp, AREA_GRUN, VX_LOG_DEBUG,
                    "jobRunnerThread: closing a connection whose owner cannot be told, status=0x%x, error=%d", found,
                    socketError);
        else
            CLX_LOG(gp, AREA_GRUN, VX_LOG_DEBUG,
                    "jobRunnerThread: closing a connection of user %u: neither the job's user nor root", owner);
        sockClose(socket);
        sockDestroy(socket);
        return;
    }
    sockSetOption(socket, VX_SOCKET_OPTION_NODELAY, 1);
    sockSetOption(socket, VX_SOCKET_OPTION_WRITE_TIMEOUT, 10);
    sockSetOption(socket, VX_SOCKET_OPTION_KEEPALIVE, 1);
    sockSetOption(socket, VX_SOCKET_OPTION_REUSEADDR, 1);
    if (t.candidateCount == maxCandidates) {
        int32_t oldest = 0;
        for (int32_t i = 1; i < t.candidateCount; ++i)
            if (t.candidates[i].order < t.candidates[oldest].order)
                oldest = i;
        CLX_LOG(gp, AREA_GRUN, VX_LOG_DEBUG,
                "jobRunnerThread: %d connections wait to prove the link key, closing the oldest", maxCandidates);
        dropCandidate(t, oldest);
    }
    candidate &c = t.candidates[t.candidateCount++];
    c.socket = socket;
    c.order = ++t.acceptedCount;
    c.readable = kernelCreateEvent(gp->kernel, &noAttributes, t.errObj, u"CLUSTEX grid runner candidate event");
    c.context = c.readable ? cipherSibling(t.context) : nullptr;
    uint8_t *token = nullptr;
    uint32_t tokenLength = 0;
    int32_t continueFlag = 0;
    void *extra = nullptr;
    vxStatus status = c.context ? cipherAcceptContext(c.context, &token, &tokenLength, &continueFlag, &c.needed, &extra)
                                : VX_E_NOMEM;
    // The accepting side speaks second: its first step asks for the initiating side's first token.
    if (status != 0 || tokenLength != 0 || continueFlag == 0 || c.needed == 0 || c.needed > candidateTokenCapacity ||
        socketWatch(socket, VX_SOCKET_READABLE, c.readable, t.errObj) != 0) {
        CLX_LOG(gp, AREA_GRUN, VX_LOG_DEBUG, "jobRunnerThread: cannot begin a handshake, status=0x%x", status);
        dropCandidate(t, t.candidateCount - 1);
        return;
    }
    CLX_LOG(gp, AREA_GRUN, VX_LOG_DEBUG, "jobRunnerThread: accepted a connection, %d wait to prove the link key",
            t.candidateCount);
}

// Takes the connections waiting on a listening socket until the accept would block, then watches the socket
// again. Other users' connections close at once, so that a flood of them cannot fill the listening queue, where
// the system would drop jobrun's connection request. A round takes at most acceptsPerRound connections: then the
// handshakes under way, the deadline and a request to end get their turn, and the listener, still readable,
// wakes the thread again at once.
void acceptWaiting(runnerThreadState &t, vxSocket *listener, vxEvent *event)
{
    gridParms *gp = t.gp;
    for (int32_t taken = 0; taken < acceptsPerRound; ++taken) {
        int32_t socketError = 0;
        vxSocket *socket = sockAccept(listener, &socketError);
        if (socket == nullptr) {
            if (socketError != EAGAIN && socketError != EWOULDBLOCK) {
                char16_t *text = socketErrorText(t.sockets(), socketError, gp->pool);
                CLX_LOG(gp, AREA_GRUN, VX_LOG_DEBUG, "jobRunnerThread: tcpSockAccept failed, error=%d (0x%x), msg=%s",
                        socketError, socketError, text ? text : u"<null>");
                if (text)
                    poolFree(gp->pool, text);
            }
            break;
        }
        admitCandidate(t, socket);
    }
    socketWatch(listener, VX_SOCKET_READABLE, event, t.errObj);
}

// Takes what a waiting connection sent and, once a token is whole, the next step of its handshake. True when
// the connection has proven the link key; a connection that fails, or closes, is dropped.
bool advanceCandidate(runnerThreadState &t, int32_t i)
{
    gridParms *gp = t.gp;
    candidate &c = t.candidates[i];
    uint32_t available = 0;
    int32_t socketError = 0;
    if (sockAvailable(c.socket, &available, &socketError) != 0)
        available = 0;
    // Readable with nothing to read is the peer's end, which the read of one byte then tells.
    uint32_t chunk = std::clamp<uint32_t>(available, 1, c.needed - c.got);
    if (sockRead(c.socket, c.input + c.got, &chunk, 0, &socketError, nullptr) != 0 || chunk == 0) {
        CLX_LOG(gp, AREA_GRUN, VX_LOG_DEBUG, "jobRunnerThread: read of %ld bytes failed", static_cast<long>(c.needed));
        CLX_LOG(gp, AREA_GRUN, VX_LOG_DEBUG, "jobRunnerThread: a connection closed before it proved the link key");
        dropCandidate(t, i);
        return false;
    }
    c.got += chunk;
    if (c.got == c.needed) {
        uint8_t *token = c.input;
        uint32_t tokenLength = c.needed;
        int32_t continueFlag = 0;
        void *extra = nullptr;
        vxStatus status = cipherAcceptContext(c.context, &token, &tokenLength, &continueFlag, &c.needed, &extra);
        if (status != 0) {
            CLX_LOG(gp, AREA_GRUN, VX_LOG_DEBUG, "jobRunnerThread: cphCipherAcceptSecContext failed, status=0x%x",
                    status);
            CLX_LOG(gp, AREA_GRUN, VX_LOG_DEBUG, "jobRunnerThread: a connection did not prove the link key, closing it");
            dropCandidate(t, i);
            return false;
        }
        if (tokenLength > 0) {
            CLX_LOG(gp, AREA_GRUN, VX_LOG_TRACE, "jobRunnerThread: sending %ld bytes to client",
                    static_cast<long>(tokenLength));
            uint32_t written = tokenLength;
            if (writeExact(c.socket, token, &written, &socketError) != 0) {
                CLX_LOG(gp, AREA_GRUN, VX_LOG_DEBUG, "jobRunnerThread: writeSocket failed");
                dropCandidate(t, i);
                return false;
            }
        }
        if (c.needed == 0 || continueFlag == 0) {
            if (jobRunnerDropProvenConnections.load() > 0 && jobRunnerDropProvenConnections.fetch_sub(1) > 0) {
                CLX_LOG(gp, AREA_GRUN, VX_LOG_DEBUG, "jobRunnerThread: closing a connection that proved the link key, "
                                                     "as a test asked");
                dropCandidate(t, i);
                return false;
            }
            return true;
        }
        if (c.needed > candidateTokenCapacity) {
            CLX_LOG(gp, AREA_GRUN, VX_LOG_DEBUG, "jobRunnerThread: a handshake token of %ld bytes is too long, closing it",
                    static_cast<long>(c.needed));
            dropCandidate(t, i);
            return false;
        }
        c.got = 0;
        CLX_LOG(gp, AREA_GRUN, VX_LOG_TRACE, "jobRunnerThread: reading %ld bytes from client",
                static_cast<long>(c.needed));
    }
    if (socketWatch(c.socket, VX_SOCKET_READABLE, c.readable, t.errObj) != 0) {
        dropCandidate(t, i);
        return false;
    }
    return false;
}

// The connection that proved the link key becomes the link: its socket, and its context, which seals every
// message from here on. The others are closed.
void adoptCandidate(runnerThreadState &t, int32_t i)
{
    candidate &c = t.candidates[i];
    socketUnwatch(c.socket, VX_SOCKET_READABLE);
    t.accepted = c.socket;
    cipherDestroy(t.context);
    t.context = c.context;
    c.socket = nullptr;
    c.context = nullptr;
    dropCandidate(t, i);   // what is left of it: its event
    dropAllCandidates(t);
}

// Accepts connections on both listening sockets until one proves the link key in the handshake, within the
// time left of the wait for jobrun.
bool acceptConnection(runnerThreadState &t)
{
    gridParms *gp = t.gp;
    jobRunner *runner = t.runner;
    CLX_LOG(gp, AREA_GRUN, VX_LOG_DEBUG, "jobRunnerThread: waiting for connection or death");
    for (;;) {
        vxEvent *events[4 + maxCandidates] = {runner->commV4Event, runner->commV6Event, runner->dieEvent, t.exitEvent};
        for (int32_t i = 0; i < t.candidateCount; ++i)
            events[4 + i] = t.candidates[i].readable;
        int32_t index = 0;
        vxStatus waited = waitForEvents(nullptr, 4 + t.candidateCount, events, &index, false,
                                        runnerTimeLeft(t.deadline));
        vxStatus carried = 0;
        if (waited != 0) {
            CLX_LOG(gp, AREA_GRUN, VX_LOG_DEBUG, "jobRunnerThread: connection or received jobrun died, status=0x%x",
                    waited);
            CLX_LOG(gp, AREA_GRUN, VX_LOG_DEBUG, "jobRunnerThread: connection to jobrun timed out");
            t.status = waited;
        } else if (eventIsPosted(runner->dieEvent, &carried)) {
            CLX_LOG(gp, AREA_GRUN, VX_LOG_DEBUG, "jobRunnerThread: we were told to die, exiting");
            t.status = carried;
        } else if (eventIsPosted(t.exitEvent, &carried)) {
            CLX_LOG(gp, AREA_GRUN, VX_LOG_DEBUG, "jobRunnerThread: jobrun died with status 0x%x, exiting", carried);
            t.status = GRID_E_PROVIDER;
        } else {
            // What the waiting connections sent first, then the connections that came.
            for (int32_t i = t.candidateCount - 1; i >= 0; --i) {
                if (eventIsPosted(t.candidates[i].readable, nullptr) && advanceCandidate(t, i)) {
                    CLX_LOG(gp, AREA_GRUN, VX_LOG_DEBUG, "jobRunnerThread: a connection proved the link key");
                    adoptCandidate(t, i);
                    return true;
                }
            }
            if (t.v4 != nullptr && eventIsPosted(runner->commV4Event, nullptr))
                acceptWaiting(t, t.v4, runner->commV4Event);
            if (t.v6 != nullptr && eventIsPosted(runner->commV6Event, nullptr))
                acceptWaiting(t, t.v6, runner->commV6Event);
            continue;
        }
        dropAllCandidates(t);
        return false;
    }
}

// Exactly "[DONE]", or the link is given up without a command.
bool readyPrompt(runnerThreadState &t)
{
    gridParms *gp = t.gp;
    uint32_t length = 0;
    vxStatus status = readMsg(t.runner, t.accepted, t.context, &t.buffer, &t.capacity, &length, t.deadline);
    auto *text = reinterpret_cast<const char16_t *>(t.buffer);
    int32_t characters = status == 0 ? static_cast<int32_t>(length / 2) : 0;
    CLX_LOG(gp, AREA_GRUN, VX_LOG_DEBUG, "jobRunnerThread: start read returned status 0x%x, %d characters, text >%.*s<",
            status, characters, characters, text ? text : u"");
    if (status != 0 || !equalsText(text, characters, u"[DONE]", 6)) {
        CLX_LOG(gp, AREA_GRUN, VX_LOG_DEBUG, "jobRunnerThread: start read failed init string not valid, exiting");
        t.status = GRID_E_PROVIDER;
        return false;
    }
    return true;
}

// Builds the text of the runner's command into the shared buffer.
vxStatus buildCommand(runnerThreadState &t, uint32_t *length)
{
    gridParms *gp = t.gp;
    jobRunner *runner = t.runner;
    auto **buffer = reinterpret_cast<char16_t **>(&t.buffer);
    vxStatus status = VX_E_INVALID_PARM;
    switch (runner->command) {
    case RUNNER_COMMAND_INIT:
        status = jobRunnerCreateInitParms(runner, buffer, &t.capacity, length);
        if (status != 0)
            CLX_LOG(gp, AREA_GRUN, VX_LOG_DEBUG, "jobRunnerThread: failed to create INIT string, exiting");
        break;
    case RUNNER_COMMAND_STARTJOB:
        if (gp->useKerberos) {
            // Each later start renews the cache with the newest job's token.
            if (t.hadStartJob) {
                if (krb5CreateCC(gp, runner, nullptr, nullptr, t.errObj) != 0)
                    CLX_LOG(gp, AREA_GRUN, VX_LOG_DEBUG, "jobRunnerThread: failed to renew KRB5CCNAME=%.*s",
                            t.ccNameLength, t.ccName ? t.ccName : u"");
            } else {
                t.hadStartJob = true;
            }
        }
        status = jobRunnerCreateJobParms(runner, buffer, &t.capacity, length);
        if (status != 0)
            CLX_LOG(gp, AREA_GRUN, VX_LOG_DEBUG, "jobRunnerThread: failed to create STARTJOB string, exiting");
        break;
    case RUNNER_COMMAND_KILLJOB:
        status = jobRunnerCreateKillJobParms(runner, buffer, &t.capacity, length);
        if (status != 0)
            CLX_LOG(gp, AREA_GRUN, VX_LOG_DEBUG, "jobRunnerThread: failed to create KILLJOB string, exiting");
        break;
    default:
        break;
    }
    return status;
}

// The status of the command from jobrun's reply.
vxStatus readReply(runnerThreadState &t, const char16_t *text, int32_t characters)
{
    gridParms *gp = t.gp;
    jobRunner *runner = t.runner;
    if (replyIsSuccess(text, characters)) {
        vxStatus status = 0;
        if (runner->command == RUNNER_COMMAND_STARTJOB) {
            status = jobRunnerParseStartJobResults(runner, text, characters);
            if (status == 0)
                ++runner->jobCount;
            CLX_LOG(gp, AREA_GRUN, VX_LOG_DEBUG, "jobRunnerThread: jobRunner reference count now %lld",
                    static_cast<long long>(runner->jobCount));
        } else if (runner->command == RUNNER_COMMAND_KILLJOB) {
            --runner->jobCount;
            CLX_LOG(gp, AREA_GRUN, VX_LOG_DEBUG, "jobRunnerThread: jobRunner reference count now %lld",
                    static_cast<long long>(runner->jobCount));
        }
        return status;
    }
    const char16_t *error = nullptr;
    int32_t errorLength = 0;
    parseReplyTag(u"[ERROR]", 7, text, characters, &error, &errorLength);
    vxStatus status = replyFailureStatus(text, characters);
    CLX_LOG(gp, AREA_GRUN, VX_LOG_DEBUG, "jobRunnerThread: command failed, error=%.*s, status=0x%x", errorLength,
            error ? error : u"", status);
    // The host reports the status without inserts: one whose text needs them cannot be reported as it is.
    if (statusTakesInserts(status)) {
        CLX_LOG(gp, AREA_GRUN, VX_LOG_DEBUG, "jobRunnerThread: status 0x%x needs inserts, reported as 0x%x", status,
                GRID_E_PROVIDER);
        status = GRID_E_PROVIDER;
    }
    return status;
}

// When the reply to a command just sent is given up (0: never). jobrun does each command within the connection's
// time-out, which "[INIT]" gives it; a reply that has not come in twice that time ends the link, so that a jobrun
// that stops answering (its user can stop it) does not hold the waiting caller, and the provider lock, for ever.
int64_t replyDeadline(const runnerThreadState &t)
{
    int32_t timeout = t.runner->providerConn->timeout;
    return timeout > 0 ? runnerClock() + 2000 * static_cast<int64_t>(timeout) : 0;
}

// "[INIT]", then each command handed over, until a die request or a failure; "[TERM]" at the end.
void commandLoop(runnerThreadState &t)
{
    gridParms *gp = t.gp;
    jobRunner *runner = t.runner;
    runner->command = RUNNER_COMMAND_INIT;
    for (;;) {
        uint32_t length = 0;
        vxStatus status = buildCommand(t, &length);
        if (status == 0) {
            status = writeMsg(runner, t.accepted, t.context, reinterpret_cast<const char16_t *>(t.buffer), length);
            if (status != 0) {
                CLX_LOG(gp, AREA_GRUN, VX_LOG_DEBUG, "jobRunnerThread: failed to send command string, exiting");
                t.status = status;
                break;
            }
            CLX_LOG(gp, AREA_GRUN, VX_LOG_TRACE, "jobRunnerThread: command sent, waiting for response");
            status = readMsg(runner, t.accepted, t.context, &t.buffer, &t.capacity, &length, replyDeadline(t));
            auto *text = reinterpret_cast<const char16_t *>(t.buffer);
            int32_t characters = status == 0 ? static_cast<int32_t>(length / 2) : 0;
            CLX_LOG(gp, AREA_GRUN, VX_LOG_TRACE, "jobRunnerThread: command returned status 0x%x, %d characters, text >%.*s<",
                    status, characters, characters, text ? text : u"");
            if (status != 0) {
                CLX_LOG(gp, AREA_GRUN, VX_LOG_DEBUG, "jobRunnerThread: command response read failed, exiting");
                t.status = status;
                break;
            }
            status = readReply(t, text, characters);
        } else if (status != VX_E_INVALID_PARM) {
            // A value that no form carries fails only its command; anything else ends the link.
            t.status = status;
            break;
        }

        runner->command = RUNNER_COMMAND_NONE;
        eventPost(runner->commandDoneEvent, status);

        vxEvent *events[] = {runner->dieEvent, runner->startCommandEvent};
        int32_t index = 0;
        waitForEvents(nullptr, 2, events, &index, false, -1);
        vxStatus carried = 0;
        if (eventIsPosted(runner->dieEvent, &carried)) {
            CLX_LOG(gp, AREA_GRUN, VX_LOG_DEBUG, "jobRunnerThread: Grid runner thread requested to terminate");
            t.status = carried;
            break;
        }
        eventReset(runner->startCommandEvent);
    }
    writeMsg(runner, t.accepted, t.context, u"[TERM]", 12);
}

void closeSocket(vxSocket *&socket)
{
    if (socket == nullptr)
        return;
    socketUnwatch(socket, VX_SOCKET_READABLE);
    sockClose(socket);
    sockDestroy(socket);
    socket = nullptr;
}

// Gives jobrun 5 seconds to end, kills it otherwise, and releases what the thread made.
void finish(runnerThreadState &t)
{
    gridParms *gp = t.gp;
    // The connection and the listening sockets end first, so that jobrun sees the end of the link at once, and
    // does not connect again (it does when a link ends before its first command).
    closeSocket(t.accepted);
    closeSocket(t.v4);
    closeSocket(t.v6);
    if (t.process != nullptr) {
        CLX_LOG(gp, AREA_GRUN, VX_LOG_DEBUG, "jobRunnerThread: waiting up to 5 seconds for jobrun to terminate");
        int32_t index = 0;
        waitForEvents(nullptr, 1, &t.exitEvent, &index, false, jobrunEndMilliseconds);
        vxStatus exitStatus = 0;
        if (!eventIsPosted(t.exitEvent, &exitStatus)) {
            CLX_LOG(gp, AREA_GRUN, VX_LOG_DEBUG, "jobRunnerThread: jobrun did not terminate so we will kill it");
            processKill(t.process);
        } else if (t.status == 0) {
            t.status = exitStatus;
        }
        processDestroy(t.process);
    }
    if (t.context != nullptr)
        cipherDestroy(t.context);
    explicit_bzero(t.linkKey, sizeof t.linkKey);
    if (t.exitEvent != nullptr)
        t.exitEvent->ops->destroy(t.exitEvent);
    freeSecret(gp->pool, t.buffer, t.capacity);   // it held the "[INIT]" text
    if (t.ccName != nullptr)
        poolFree(gp->pool, t.ccName);
}

}  // namespace

std::atomic<int32_t> jobRunnerDropProvenConnections{0};

vxStatus jobRunnerThread(void *argument)
{
    runnerThreadState t;
    t.runner = static_cast<jobRunner *>(argument);
    t.gp = t.runner->providerConn->gridParms;
    t.errObj = t.runner->errorContext ? t.runner->errorContext : defaultErrorContext();

    int32_t timeout = t.runner->providerConn->timeout;
    t.deadline = timeout > 0 ? runnerClock() + 1000 * static_cast<int64_t>(timeout) : 0;

    if (startUp(t) && !toldToDie(t) && startJobrun(t) && acceptConnection(t) && readyPrompt(t))
        commandLoop(t);
    finish(t);
    CLX_LOG(t.gp, AREA_GRUN, VX_LOG_DEBUG, "jobRunnerThread: jobRunnerThread exiting, status=0x%x", t.status);
    return t.status;
}
