// The Kerberos credential cache of a grid runner's user: kinit, run as that user, fills the runner's cache file
// in a folder of the user's own.
#include "kerberos_cache.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "providers.h"
#include "runner.h"
#include "vxspawn.h"

namespace {

constexpr int32_t cacheNameCapacity = 512;
constexpr int32_t commandLineCapacity = 2048;
constexpr uint32_t outputChunk = 2048;
constexpr int32_t promptPollMilliseconds = 500;
// kinit's bound when the connection's time-out sets none.
constexpr int32_t unboundedKinitSeconds = 30;
constexpr size_t folderCapacity = 64;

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

// The user's number and group on this system, by name; VX_E_NOT_FOUND for no such user.
vxStatus systemUser(gridParms *gp, const char16_t *name, int32_t length, uid_t *uid, gid_t *gid)
{
    providerText text{};
    if (vxStatus status = convertToOsText(gp, name, length, &text, false))
        return status;
    std::string user(text.text ? text.text : "", static_cast<size_t>(text.length));
    poolFree(gp->pool, text.text);
    passwd entry{}, *found = nullptr;
    std::vector<char> buffer(4096);
    int rc;
    while ((rc = getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE)
        buffer.resize(2 * buffer.size());
    if (rc != 0 || found == nullptr)
        return VX_E_NOT_FOUND;
    *uid = entry.pw_uid;
    *gid = entry.pw_gid;
    return 0;
}

// The cache's folder for the user, made when missing: a folder (not a link) of the user's, mode 0700. Anything
// else there is refused with its reason.
const char *prepareFolder(const char *path, uid_t uid, gid_t gid)
{
    bool made = mkdir(path, 0700) == 0;
    if (!made && errno != EEXIST)
        return "it cannot be made";
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return "it is not a folder";
    struct stat st {};
    const char *refused = nullptr;
    // A folder made here belongs to the master: it goes to the user (nobody else can reach it meanwhile).
    if (made && fstat(fd, &st) == 0 && st.st_uid != uid && fchown(fd, uid, gid) != 0)
        refused = "it cannot be given to the user";
    else if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode))
        refused = "it is not a folder";
    else if (st.st_uid != uid)
        refused = "it belongs to another user";
    else if ((st.st_mode & 07777) != 0700)
        refused = "its modes are not 0700";
    close(fd);
    return refused;
}

// What waitForKinit gives when the stop event came first.
constexpr vxStatus stopped = 1;

// Waits for kinit's end, and for the stop event when there is one: 0 (ended), stopped, VX_E_TIMEOUT, or the
// wait's failure.
vxStatus waitForKinit(vxEvent *exitEvent, vxEvent *stopEvent, int32_t milliseconds)
{
    vxEvent *events[] = {exitEvent, stopEvent};
    int32_t index = -1;
    vxStatus wait = waitForEvents(nullptr, stopEvent ? 2 : 1, events, &index, false, milliseconds);
    if (wait == 0 && !eventIsPosted(exitEvent, nullptr))
        return stopped;
    return wait;
}

}  // namespace

uint64_t krb5CacheTag()
{
    uint64_t tag = 0;
    while (tag == 0)
        if (getrandom(&tag, sizeof tag, 0) != static_cast<ssize_t>(sizeof tag))
            return 0;
    return tag;
}

vxStatus krb5CreateCC(gridParms *gp, const krb5CacheOwner &owner, char16_t **cacheName, int32_t *cacheNameLength,
                      vxErrorContext *errObj)
{
    // The whole call, kinit included, is bounded by the connection's time-out, or by a fixed bound without one.
    int32_t seconds = owner.timeout > 0 ? owner.timeout : unboundedKinitSeconds;
    int64_t deadline = runnerClock() + 1000 * static_cast<int64_t>(seconds);
    if (owner.tag == 0)
        return VX_E_INVALID_PARM;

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

    uid_t uid = 0;
    gid_t gid = 0;
    if (vxStatus status = systemUser(gp, cred.user, cred.userLength, &uid, &gid)) {
        CLX_LOG(gp, AREA_GRUN, VX_LOG_DEBUG, "krb5CreateCC: no user >%.*s< on this system, status=0x%x",
                cred.userLength, cred.user, status);
        return status;
    }
    char folder[folderCapacity];
    std::snprintf(folder, sizeof folder, "/tmp/zolgrid-krb5-%lu", static_cast<unsigned long>(uid));
    if (const char *refused = prepareFolder(folder, uid, gid)) {
        CLX_LOG(gp, AREA_GRUN, VX_LOG_DEBUG, "krb5CreateCC: the cache folder %hs is refused: %hs", folder, refused);
        return VX_E_OS_ERROR;
    }

    char16_t name[cacheNameCapacity];
    int32_t nameLength = 0;
    if (vxStatus status = formatText(nullptr, u"FILE:%hs/krb5cc_zolgrid_%.*s_%.*s_%llx", 0, name, cacheNameCapacity,
                                     &nameLength, folder, cred.userLength, cred.user, master.length, master.name,
                                     static_cast<unsigned long long>(owner.tag)))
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
    bool timedOut = false, stop = false;
    while (!ended) {
        CLX_LOG(gp, AREA_GRUN, VX_LOG_TRACE, "krb5CreateCC: waiting for STDOUT/STDERR output");
        char output[outputChunk];
        uint32_t bytes = 0;
        vxStatus readStatus = processRead(kinit.process, output, sizeof output, &bytes);
        CLX_LOG(gp, AREA_GRUN, VX_LOG_TRACE, "krb5CreateCC: STDOUT/STDERR returned status=0x%x, bytesOutput=%d",
                readStatus, static_cast<int32_t>(bytes));
        if (bytes > 0)
            break;
        int32_t left = runnerTimeLeft(deadline);
        if (left == 0) {
            timedOut = true;
            break;
        }
        vxStatus wait = waitForKinit(kinit.exitEvent, owner.stopEvent, std::min(promptPollMilliseconds, left));
        if (wait == 0)
            ended = true;
        else if (wait == stopped) {
            stop = true;
            break;
        } else if (wait != VX_E_TIMEOUT) {
            processKill(kinit.process);
            return wait;
        }
    }
    if (!ended && !timedOut && !stop) {
        static const char newline = '\n';
        if (password.text.text)
            processWrite(kinit.process, password.text.text, static_cast<uint32_t>(password.text.length), nullptr);
        processWrite(kinit.process, &newline, 1, nullptr);
        explicit_bzero(password.text.text, static_cast<size_t>(password.text.length));
    }

    if (!timedOut && !stop) {
        vxStatus wait = waitForKinit(kinit.exitEvent, owner.stopEvent, runnerTimeLeft(deadline));
        if (wait == VX_E_TIMEOUT)
            timedOut = true;
        else if (wait == stopped)
            stop = true;
        else if (wait != 0) {
            processKill(kinit.process);
            return wait;
        }
    }
    if (timedOut || stop) {
        if (stop)
            CLX_LOG(gp, AREA_GRUN, VX_LOG_DEBUG, "krb5CreateCC: told to stop, killing kinit");
        else
            CLX_LOG(gp, AREA_GRUN, VX_LOG_DEBUG, "krb5CreateCC: kinit did not end within %d seconds, killing it",
                    seconds);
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

// The runner thread's call: the runner's current token, its tag (chosen at its first cache), its connection's
// time-out, and its die event.
vxStatus krb5CreateCC(gridParms *gp, jobRunner *runner, char16_t **name, int32_t *nameLength, vxErrorContext *errObj)
{
    if (runner->cacheTag == 0)
        runner->cacheTag = krb5CacheTag();
    const krb5CacheOwner owner{runner->credentialToken, runner->cacheTag, runner->providerConn->timeout,
                               runner->dieEvent};
    return krb5CreateCC(gp, owner, name, nameLength, errObj);
}
