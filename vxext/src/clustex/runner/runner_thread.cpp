// The grid runner thread: it listens on the local host, starts jobrun as the user, accepts its connection,
// completes the accepting side of the handshake, checks the ready prompt, sends "[INIT]" and then serves the
// runner's commands one at a time until it is told to die or the link fails. At the end it sends "[TERM]",
// gives jobrun 5 seconds, kills it otherwise, and releases everything it made.
#include <sys/syscall.h>
#include <unistd.h>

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

// What the thread keeps for its whole life.
struct runnerThreadState {
    jobRunner *runner = nullptr;
    gridParms *gp = nullptr;
    vxErrorContext *errObj = nullptr;
    vxStatus status = VX_E_NOMEM;
    char16_t *ccName = nullptr;   // the Kerberos cache name
    int32_t ccNameLength = 0;
    vxCipherContext *context = nullptr;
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
    uint8_t *buffer = nullptr;    // shared by the handshake input, received messages and built commands
    uint32_t capacity = 0;
    bool hadStartJob = false;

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

// Kerberos cache, cipher context and its link key, listening sockets and their watches.
bool startUp(runnerThreadState &t)
{
    gridParms *gp = t.gp;
    jobRunner *runner = t.runner;
    CLX_LOG(gp, AREA_GRUN, VX_LOG_DEBUG, "jobRunnerThread: useKerberos=%d", gp->useKerberos ? 1 : 0);
    if (gp->useKerberos && krb5CreateCC(gp, runner, &t.ccName, &t.ccNameLength, t.errObj) == 0)
        CLX_LOG(gp, AREA_GRUN, VX_LOG_DEBUG, "jobRunnerThread: specifying KRB5CCNAME=%.*s", t.ccNameLength, t.ccName);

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

// The first connection on either listening socket, within the connection's timeout.
bool acceptConnection(runnerThreadState &t)
{
    gridParms *gp = t.gp;
    jobRunner *runner = t.runner;
    CLX_LOG(gp, AREA_GRUN, VX_LOG_DEBUG, "jobRunnerThread: waiting for connection or death");
    vxEvent *events[] = {runner->commV4Event, runner->commV6Event, runner->dieEvent, t.exitEvent};
    int32_t timeout = runner->providerConn->timeout;
    int32_t milliseconds = timeout <= 0 ? -1 : timeout > 2147483 ? 2147483000 : timeout * 1000;
    int32_t index = 0;
    vxStatus waited = waitForEvents(nullptr, 4, events, &index, false, milliseconds);
    CLX_LOG(gp, AREA_GRUN, VX_LOG_DEBUG, "jobRunnerThread: connection or received jobrun died, status=0x%x", waited);
    if (waited != 0) {
        CLX_LOG(gp, AREA_GRUN, VX_LOG_DEBUG, "jobRunnerThread: connection to jobrun timed out");
        t.status = waited;
        return false;
    }
    bool v4 = eventIsPosted(runner->commV4Event, nullptr) != 0;
    if (v4 || eventIsPosted(runner->commV6Event, nullptr)) {
        int32_t socketError = 0;
        t.accepted = sockAccept(v4 ? t.v4 : t.v6, &socketError);
        if (t.accepted == nullptr) {
            char16_t *text = socketErrorText(t.sockets(), socketError, gp->pool);
            CLX_LOG(gp, AREA_GRUN, VX_LOG_DEBUG, "jobRunnerThread: tcpSockAccept failed, error=%d (0x%x), msg=%s",
                    socketError, socketError, text ? text : u"<null>");
            if (text)
                poolFree(gp->pool, text);
            t.status = GRID_E_PROVIDER;
            return false;
        }
        sockSetOption(t.accepted, VX_SOCKET_OPTION_NODELAY, 1);
        sockSetOption(t.accepted, VX_SOCKET_OPTION_WRITE_TIMEOUT, 10);
        sockSetOption(t.accepted, VX_SOCKET_OPTION_KEEPALIVE, 1);
        sockSetOption(t.accepted, VX_SOCKET_OPTION_REUSEADDR, 1);
        return true;
    }
    vxStatus carried = 0;
    if (eventIsPosted(runner->dieEvent, &carried)) {
        CLX_LOG(gp, AREA_GRUN, VX_LOG_DEBUG, "jobRunnerThread: we were told to die, exiting");
        t.status = carried;
        return false;
    }
    eventIsPosted(t.exitEvent, &carried);
    CLX_LOG(gp, AREA_GRUN, VX_LOG_DEBUG, "jobRunnerThread: jobrun died with status 0x%x, exiting", carried);
    t.status = GRID_E_PROVIDER;
    return false;
}

// The accepting side of the handshake. Whatever ends it, the ready prompt comes next: after a failed
// handshake it does not decipher.
void handshake(runnerThreadState &t)
{
    gridParms *gp = t.gp;
    uint8_t *token = nullptr;
    uint32_t tokenLength = 0;
    int32_t continueFlag = 1;
    uint32_t needed = 0;
    while (continueFlag == 1) {
        void *extra = nullptr;
        vxStatus status = cipherAcceptContext(t.context, &token, &tokenLength, &continueFlag, &needed, &extra);
        if (status != 0) {
            CLX_LOG(gp, AREA_GRUN, VX_LOG_DEBUG, "jobRunnerThread: cphCipherAcceptSecContext failed, status=0x%x",
                    status);
            return;
        }
        if (tokenLength > 0) {
            CLX_LOG(gp, AREA_GRUN, VX_LOG_TRACE, "jobRunnerThread: sending %ld bytes to client",
                    static_cast<long>(tokenLength));
            int32_t socketError = 0;
            uint32_t written = tokenLength;
            if (writeExact(t.accepted, token, &written, &socketError) != 0) {
                CLX_LOG(gp, AREA_GRUN, VX_LOG_DEBUG, "jobRunnerThread: writeSocket failed");
                t.status = GRID_E_PROVIDER;
                return;
            }
        }
        if (needed == 0 || continueFlag == 0)
            return;
        if (t.capacity < needed) {
            void *grown = poolRealloc(gp->pool, t.buffer, static_cast<size_t>(needed) + 1024, 0);
            if (grown == nullptr) {
                CLX_LOG(gp, AREA_GRUN, VX_LOG_DEBUG, "jobRunnerThread: realloc of read buf failed for %ld bytes",
                        static_cast<long>(needed) + 1024);
                t.status = GRID_E_PROVIDER;
                return;
            }
            t.buffer = static_cast<uint8_t *>(grown);
            t.capacity = needed + 1024;
        }
        token = t.buffer;
        tokenLength = needed;
        CLX_LOG(gp, AREA_GRUN, VX_LOG_TRACE, "jobRunnerThread: reading %ld bytes from client", static_cast<long>(needed));
        int32_t socketError = 0;
        if (readExact(t.runner, t.accepted, t.buffer, &tokenLength, &socketError) != 0) {
            CLX_LOG(gp, AREA_GRUN, VX_LOG_DEBUG, "jobRunnerThread: read of %ld bytes failed", static_cast<long>(needed));
            t.status = GRID_E_PROVIDER;
            return;
        }
    }
}

// Exactly "[DONE]", or the link is given up without a command.
bool readyPrompt(runnerThreadState &t)
{
    gridParms *gp = t.gp;
    uint32_t length = 0;
    vxStatus status = readMsg(t.runner, t.accepted, t.context, &t.buffer, &t.capacity, &length);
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
            status = readMsg(runner, t.accepted, t.context, &t.buffer, &t.capacity, &length);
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
    // The connection ends first, so that jobrun sees the end of the link at once.
    closeSocket(t.accepted);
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
    closeSocket(t.v4);
    closeSocket(t.v6);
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

vxStatus jobRunnerThread(void *argument)
{
    runnerThreadState t;
    t.runner = static_cast<jobRunner *>(argument);
    t.gp = t.runner->providerConn->gridParms;
    t.errObj = t.runner->errorContext ? t.runner->errorContext : defaultErrorContext();

    if (startUp(t) && startJobrun(t) && acceptConnection(t)) {
        handshake(t);
        if (readyPrompt(t))
            commandLoop(t);
    }
    finish(t);
    CLX_LOG(t.gp, AREA_GRUN, VX_LOG_DEBUG, "jobRunnerThread: jobRunnerThread exiting, status=0x%x", t.status);
    return t.status;
}
