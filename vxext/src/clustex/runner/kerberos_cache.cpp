// The Kerberos credential cache of a grid runner's user: kinit, run as that user, fills the runner's cache file.
#include "kerberos_cache.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "providers.h"
#include "runner.h"
#include "vxspawn.h"

namespace {

constexpr int32_t cacheNameCapacity = 512;
constexpr int32_t commandLineCapacity = 2048;
constexpr uint32_t outputChunk = 2048;
constexpr int32_t promptPollMilliseconds = 500;

// The credential record: the user's name and password. Its password is wiped when the record goes.
struct credential : vxCredential {
    credential() : vxCredential{}
    {
        userLength = 512;
        passwordLength = 512;
    }
    ~credential() { explicit_bzero(password, sizeof password); }
    credential(const credential &) = delete;
    credential &operator=(const credential &) = delete;
};

// The password as OS text: wiped and freed when it goes.
struct osSecret {
    vxPool *pool;
    providerText text{};
    explicit osSecret(vxPool *p) : pool(p) {}
    ~osSecret() { freeSecret(pool, text.text, static_cast<size_t>(text.length)); }
    osSecret(const osSecret &) = delete;
    osSecret &operator=(const osSecret &) = delete;
};

// kinit's exit event and process object, destroyed when they go.
struct kinitProcess {
    vxEvent *exitEvent = nullptr;
    vxProcess *process = nullptr;
    kinitProcess() = default;
    ~kinitProcess()
    {
        if (process)
            processDestroy(process);
        if (exitEvent)
            exitEvent->ops->destroy(exitEvent);
    }
    kinitProcess(const kinitProcess &) = delete;
    kinitProcess &operator=(const kinitProcess &) = delete;
};

// kinit's command line splits into words on blanks and quotes: a name that holds one would not stay one word.
bool staysOneWord(const char16_t *text, int32_t length)
{
    return std::none_of(text, text + length, [](char16_t c) { return c == u' ' || c == u'\t' || c == u'\''; });
}

using steadyClock = std::chrono::steady_clock;

// Milliseconds left until the deadline, 0 when it has passed.
int32_t millisecondsLeft(steadyClock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steadyClock::now()).count();
    return static_cast<int32_t>(std::clamp<int64_t>(left, 0, INT32_MAX));
}

}  // namespace

vxStatus krb5CreateCC(gridParms *gp, const krb5CacheOwner &owner, char16_t **cacheName, int32_t *cacheNameLength,
                      vxErrorContext *errObj)
{
    // The whole call, kinit included, is bounded by the connection's time-out.
    steadyClock::time_point deadline = steadyClock::now() + std::chrono::seconds(std::max<int32_t>(owner.timeout, 0));

    vxUserName master{};
    if (vxStatus status = getCurrentUserName(&master)) {
        CLX_LOG(gp, AREA_GRUN, VX_LOG_DEBUG, "krb5CreateCC: Could not get the master's user name, status=0x%x",
                status);
        return status;
    }

    credential cred;
    if (vxStatus status = securityCredentialUser(gp->security, owner.credentialToken, VX_CREDENTIAL_WITH_PASSWORD,
                                                 &cred, VX_CREDENTIAL_NAME_PASSWORD, errObj)) {
        CLX_LOG(gp, AREA_GRUN, VX_LOG_DEBUG,
                "krb5CreateCC: Could not extract username from credential 0x%p, status=0x%x", owner.credentialToken,
                status);
        return status;
    }
    CLX_LOG(gp, AREA_GRUN, VX_LOG_DEBUG, "krb5CreateCC: Creating KRB5 credentials for user >%.*s<", cred.userLength,
            cred.user);

    osSecret password(gp->pool);
    if (vxStatus status = convertToOsText(gp, cred.password, cred.passwordLength, &password.text, false)) {
        CLX_LOG(gp, AREA_GRUN, VX_LOG_DEBUG, "krb5CreateCC: Could not convert password to OS encoding, status=0x%x",
                status);
        return status;
    }
    explicit_bzero(cred.password, sizeof cred.password);

    char16_t name[cacheNameCapacity];
    int32_t nameLength = 0;
    if (vxStatus status = formatText(nullptr, u"FILE:/tmp/krb5cc_zolgrid_%.*s_%.*s_%llx", 0, name, cacheNameCapacity,
                                     &nameLength, cred.userLength, cred.user, master.length, master.name,
                                     static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(owner.runner))))
        return status;
    CLX_LOG(gp, AREA_GRUN, VX_LOG_DEBUG, "krb5CreateCC: CC File Path=%.*s", nameLength, name);
    if (!staysOneWord(name, nameLength)) {
        CLX_LOG(gp, AREA_GRUN, VX_LOG_DEBUG, "krb5CreateCC: the cache name is not one word, kinit is not run");
        return VX_E_INVALID_PARM;
    }

    char16_t command[commandLineCapacity];
    int32_t commandLength = 0;
    if (vxStatus status = formatText(nullptr, u"kinit -c %.*s", 0, command, commandLineCapacity, &commandLength,
                                     nameLength, name))
        return status;
    CLX_LOG(gp, AREA_GRUN, VX_LOG_DEBUG, "krb5CreateCC: cmd=%s", command);

    kinitProcess kinit;
    kinit.exitEvent = kernelCreateEvent(gp->kernel, nullptr, errObj, u"kinitExitEvent");
    if (kinit.exitEvent == nullptr) {
        CLX_LOG(gp, AREA_GRUN, VX_LOG_DEBUG, "krb5CreateCC: could not create events");
        return VX_E_NOMEM;
    }

    spawnParms launch{};
    launch.token = owner.credentialToken;
    launch.commandLine = command;
    launch.exitEvent = kinit.exitEvent;
    launch.form = 1;
    launch.flags = VX_SPAWN_STDIN | VX_SPAWN_STDOUT | VX_SPAWN_MERGE_STDERR;
    auto *spawn = reinterpret_cast<vxSpawnExt *>(gp->spawnExt);
    vxStatus status = spawn ? spawnLaunch(spawn, &launch, u"kinitCmd", errObj, &kinit.process) : VX_E_INVALID_PARM;
    if (status != 0) {
        CLX_LOG(gp, AREA_GRUN, VX_LOG_DEBUG, "krb5CreateCC: could not launch kinit");
        return status;
    }

    // kinit's prompt: its first output. The poll also ends when kinit ends, or at the deadline.
    bool ended = eventIsPosted(kinit.exitEvent, nullptr) != 0;
    bool timedOut = false;
    while (!ended) {
        CLX_LOG(gp, AREA_GRUN, VX_LOG_TRACE, "krb5CreateCC: waiting for STDOUT/STDERR output");
        char output[outputChunk];
        uint32_t bytes = 0;
        vxStatus readStatus = processRead(kinit.process, output, sizeof output, &bytes);
        CLX_LOG(gp, AREA_GRUN, VX_LOG_TRACE, "krb5CreateCC: STDOUT/STDERR returned status=0x%x, bytesOutput=%d",
                readStatus, static_cast<int32_t>(bytes));
        if (bytes > 0)
            break;
        int32_t left = millisecondsLeft(deadline);
        if (left == 0) {
            timedOut = true;
            break;
        }
        int32_t index = -1;
        vxStatus wait = waitForEvents(nullptr, 1, &kinit.exitEvent, &index, false,
                                      std::min(promptPollMilliseconds, left));
        if (wait == 0)
            ended = true;
        else if (wait != VX_E_TIMEOUT) {
            processKill(kinit.process);
            return wait;
        }
    }
    if (!ended && !timedOut) {
        static const char newline = '\n';
        if (password.text.text)
            processWrite(kinit.process, password.text.text, static_cast<uint32_t>(password.text.length), nullptr);
        processWrite(kinit.process, &newline, 1, nullptr);
        explicit_bzero(password.text.text, static_cast<size_t>(password.text.length));
    }

    if (!timedOut) {
        int32_t index = -1;
        vxStatus wait = waitForEvents(nullptr, 1, &kinit.exitEvent, &index, false, millisecondsLeft(deadline));
        if (wait == VX_E_TIMEOUT)
            timedOut = true;
        else if (wait != 0) {
            processKill(kinit.process);
            return wait;
        }
    }
    if (timedOut) {
        CLX_LOG(gp, AREA_GRUN, VX_LOG_DEBUG, "krb5CreateCC: kinit did not end within %d seconds, killing it",
                owner.timeout);
        processKill(kinit.process);
        return VX_E_TIMEOUT;
    }

    int32_t exitStatus = 0;
    if (processExitStatus(kinit.process, &exitStatus) != 0) {
        vxStatus carried = 0;
        eventIsPosted(kinit.exitEvent, &carried);
        exitStatus = static_cast<int32_t>(carried);
    }
    CLX_LOG(gp, AREA_GRUN, VX_LOG_DEBUG, "krb5CreateCC: kinit returned rc=0x%x", exitStatus);
    if (exitStatus != 0) {
        CLX_LOG(gp, AREA_GRUN, VX_LOG_DEBUG, "krb5CreateCC: no credentials were made, status=0x%x", VX_E_OS_ERROR);
        return VX_E_OS_ERROR;
    }

    if (cacheName && cacheNameLength) {
        auto *copy = static_cast<char16_t *>(poolAlloc(gp->pool, 2 * (static_cast<size_t>(nameLength) + 1),
                                                       VX_POOL_ZERO));
        if (copy == nullptr)
            return VX_E_NOMEM;
        std::memcpy(copy, name, 2 * static_cast<size_t>(nameLength));
        *cacheName = copy;
        *cacheNameLength = nameLength;
    }
    return 0;
}

// The runner thread's call: the runner's current token, the runner itself, its connection's time-out.
vxStatus krb5CreateCC(gridParms *gp, jobRunner *runner, char16_t **name, int32_t *nameLength, vxErrorContext *errObj)
{
    const krb5CacheOwner owner{runner->credentialToken, runner, runner->providerConn->timeout};
    return krb5CreateCC(gp, owner, name, nameLength, errObj);
}
