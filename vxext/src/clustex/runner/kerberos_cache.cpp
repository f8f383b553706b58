// The Kerberos credential cache of a grid runner's user: kinit, run as that user, fills the runner's cache file
// in a folder made for the runner and given to the user, which goes when the runner ends.
#include "kerberos_cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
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
// The folder that holds the runners' cache folders: each is made there with a name no one can foresee.
constexpr const char *cacheParent = "/tmp";
constexpr const char *cacheFolderPrefix = "zolgrid-krb5-";
constexpr int folderNameTries = 8;
constexpr size_t reasonCapacity = 160;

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

// A descriptor, closed when it goes.
struct descriptor {
    int fd;
    explicit descriptor(int f) : fd(f) {}
    ~descriptor()
    {
        if (fd >= 0)
            close(fd);
    }
    descriptor(const descriptor &) = delete;
    descriptor &operator=(const descriptor &) = delete;
};

// The parent of the cache folders, open: a folder of root's (not a link) where no one else may remove or rename
// what is not theirs: sticky, or closed to writes by others. -1 with the reason when it is not.
int openParent(const char *&refused)
{
    int fd = open(cacheParent, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    if (fd >= 0 && fstat(fd, &st) == 0 && st.st_uid == 0 &&
        ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX) != 0))
        return fd;
    if (fd >= 0)
        close(fd);
    refused = "the folder /tmp is not root's own sticky folder";
    return -1;
}

// Makes the runner's folder in the parent with a new name no one can foresee (mkdir makes it or fails: nothing
// another user made first is ever taken), and gives it to the user, mode 0700. nullptr, or the reason.
const char *makeFolder(int parent, krb5CacheFolder &folder, uid_t uid, gid_t gid)
{
    char name[sizeof folder.name];
    bool made = false;
    for (int i = 0; i < folderNameTries && !made; ++i) {
        uint64_t random = 0;
        if (getrandom(&random, sizeof random, 0) != static_cast<ssize_t>(sizeof random))
            return "no random name can be had for it";
        std::snprintf(name, sizeof name, "%s%016llx", cacheFolderPrefix, static_cast<unsigned long long>(random));
        made = mkdirat(parent, name, 0700) == 0;
        if (!made && errno != EEXIST)
            return "it cannot be made";
    }
    if (!made)
        return "it cannot be made";
    // No one else can remove or rename what the master made in the parent: the name still leads to it.
    descriptor fd(openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    const char *refused = nullptr;
    if (fd.fd < 0 || fstat(fd.fd, &st) != 0)
        refused = "it cannot be opened";
    else if (st.st_uid != uid && fchown(fd.fd, uid, gid) != 0)
        refused = "it cannot be given to the user";
    else if (fchmod(fd.fd, 0700) != 0)
        refused = "its modes cannot be set";
    if (refused) {
        unlinkat(parent, name, AT_REMOVEDIR);
        return refused;
    }
    std::memcpy(folder.name, name, sizeof name);
    folder.device = st.st_dev;
    folder.inode = st.st_ino;
    return nullptr;
}

// The runner's folder, made at its first call: still the one made for it, the user's, closed to everyone else.
// nullptr, or the reason.
const char *checkFolder(int parent, const krb5CacheFolder &folder, uid_t uid)
{
    descriptor fd(openat(parent, folder.name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (fd.fd < 0 || fstat(fd.fd, &st) != 0)
        return "it is gone, or no longer a folder";
    if (st.st_dev != folder.device || st.st_ino != folder.inode)
        return "it is no longer the folder made for the runner";
    if (st.st_uid != uid)
        return "it belongs to another user";
    if ((st.st_mode & 07777) != 0700)
        return "its modes are not 0700";
    return nullptr;
}

// The runner's folder for the user: made at the first call, checked at every call. nullptr, or the reason.
const char *prepareFolder(krb5CacheFolder &folder, uid_t uid, gid_t gid)
{
    const char *refused = nullptr;
    descriptor parent(openParent(refused));
    if (parent.fd < 0)
        return refused;
    if (folder.name[0] == '\0')
        if ((refused = makeFolder(parent.fd, folder, uid, gid)))
            return refused;
    return checkFolder(parent.fd, folder, uid);
}

// What one call knows for the host's warning: the user, and why no tickets came.
struct cacheCall {
    credential cred;
    char reason[reasonCapacity] = {};   // empty: none to tell (the runner was told to stop)
};

// Notes why the call fails and gives its status.
__attribute__((format(printf, 3, 4))) vxStatus failure(cacheCall &call, vxStatus status, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    std::vsnprintf(call.reason, sizeof call.reason, format, args);
    va_end(args);
    return status;
}

// A warning on the runner area's logger: written whenever that logger is enabled at the warning level, as it is
// at the default level, not only when it is enabled for debugging as the area's other lines are.
void warn(gridParms *gp, const char *line, const char16_t *format, ...)
{
    vxLogger *logger = gp->loggers[AREA_GRUN];
    if (!loggerEnabledAt(logger, VX_LOG_WARN))
        return;
    va_list args;
    va_start(args, format);
    char16_t *message = loggerFormatV(logger, 0, format, 0, args);
    va_end(args);
    if (message)
        loggerWrite(logger, VX_LOG_WARN, nullptr, nullptr, nullptr, line, sourceBaseName(__FILE__), VX_ENC_UTF16,
                    message, nullptr);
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

uint64_t krb5CacheTag()
{
    uint64_t tag = 0;
    while (tag == 0)
        if (getrandom(&tag, sizeof tag, 0) != static_cast<ssize_t>(sizeof tag))
            return 0;
    return tag;
}

namespace {

// The call's work; a failure the host is to hear of notes its reason in call.
vxStatus makeCache(gridParms *gp, const krb5CacheOwner &owner, cacheCall &call, char16_t **cacheName,
                   int32_t *cacheNameLength, vxErrorContext *errObj)
{
    // The whole call, kinit included, is bounded by the connection's time-out, or by a fixed bound without one.
    int32_t seconds = owner.timeout > 0 ? owner.timeout : unboundedKinitSeconds;
    int64_t deadline = runnerClock() + 1000 * static_cast<int64_t>(seconds);
    if (owner.tag == 0 || owner.folder == nullptr)
        return failure(call, VX_E_INVALID_PARM, "the runner has no cache tag or folder");

    vxUserName master{};
    if (vxStatus status = getCurrentUserName(&master)) {
        CLX_LOG(gp, AREA_GRUN, VX_LOG_DEBUG, "krb5CreateCC: Could not get the master's user name, status=0x%x",
                status);
        return failure(call, status, "the master's user name is not known");
    }

    credential &cred = call.cred;
    if (vxStatus status = securityCredentialUser(gp->security, owner.credentialToken, VX_CREDENTIAL_WITH_PASSWORD,
                                                 &cred, VX_CREDENTIAL_NAME_PASSWORD, errObj)) {
        CLX_LOG(gp, AREA_GRUN, VX_LOG_DEBUG,
                "krb5CreateCC: Could not extract username from credential 0x%p, status=0x%x", owner.credentialToken,
                status);
        cred.userLength = 0;
        return failure(call, status, "the user's credentials cannot be read");
    }
    CLX_LOG(gp, AREA_GRUN, VX_LOG_DEBUG, "krb5CreateCC: Creating KRB5 credentials for user >%.*s<", cred.userLength,
            cred.user);

    osSecret password(gp->pool);
    if (vxStatus status = convertToOsText(gp, cred.password, cred.passwordLength, &password.text, false)) {
        CLX_LOG(gp, AREA_GRUN, VX_LOG_DEBUG, "krb5CreateCC: Could not convert password to OS encoding, status=0x%x",
                status);
        return failure(call, status, "the password cannot be converted to the system's encoding");
    }
    explicit_bzero(cred.password, sizeof cred.password);

    uid_t uid = 0;
    gid_t gid = 0;
    if (vxStatus status = systemUser(gp, cred.user, cred.userLength, &uid, &gid)) {
        CLX_LOG(gp, AREA_GRUN, VX_LOG_DEBUG, "krb5CreateCC: no user >%.*s< on this system, status=0x%x",
                cred.userLength, cred.user, status);
        return failure(call, status, "there is no such user on this system");
    }
    if (const char *refused = prepareFolder(*owner.folder, uid, gid)) {
        CLX_LOG(gp, AREA_GRUN, VX_LOG_DEBUG, "krb5CreateCC: the cache folder %hs/%hs is refused: %hs", cacheParent,
                owner.folder->name[0] ? owner.folder->name : cacheFolderPrefix, refused);
        return failure(call, VX_E_OS_ERROR, "the cache folder is refused: %s", refused);
    }

    char16_t name[cacheNameCapacity];
    int32_t nameLength = 0;
    if (vxStatus status = formatText(nullptr, u"FILE:%hs/%hs/krb5cc_zolgrid_%.*s_%.*s_%llx", 0, name,
                                     cacheNameCapacity, &nameLength, cacheParent, owner.folder->name, cred.userLength,
                                     cred.user, master.length, master.name, static_cast<unsigned long long>(owner.tag)))
        return failure(call, status, "the cache name cannot be formatted");
    CLX_LOG(gp, AREA_GRUN, VX_LOG_DEBUG, "krb5CreateCC: CC File Path=%.*s", nameLength, name);
    if (!staysOneWord(name, nameLength)) {
        CLX_LOG(gp, AREA_GRUN, VX_LOG_DEBUG, "krb5CreateCC: the cache name is not one word, kinit is not run");
        return failure(call, VX_E_INVALID_PARM, "the cache name would not stay one word of kinit's command line");
    }

    char16_t command[commandLineCapacity];
    int32_t commandLength = 0;
    if (vxStatus status = formatText(nullptr, u"kinit -c %.*s", 0, command, commandLineCapacity, &commandLength,
                                     nameLength, name))
        return failure(call, status, "kinit's command line cannot be formatted");
    CLX_LOG(gp, AREA_GRUN, VX_LOG_DEBUG, "krb5CreateCC: cmd=%s", command);

    kinitProcess kinit;
    kinit.exitEvent = kernelCreateEvent(gp->kernel, nullptr, errObj, u"kinitExitEvent");
    if (kinit.exitEvent == nullptr) {
        CLX_LOG(gp, AREA_GRUN, VX_LOG_DEBUG, "krb5CreateCC: could not create events");
        return failure(call, VX_E_NOMEM, "out of memory");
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
        return failure(call, status, "kinit cannot be started");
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
            return failure(call, wait, "the wait for kinit failed");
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
            return failure(call, wait, "the wait for kinit failed");
        }
    }
    if (timedOut || stop) {
        if (stop)
            CLX_LOG(gp, AREA_GRUN, VX_LOG_DEBUG, "krb5CreateCC: told to stop, killing kinit");
        else
            CLX_LOG(gp, AREA_GRUN, VX_LOG_DEBUG, "krb5CreateCC: kinit did not end within %d seconds, killing it",
                    seconds);
        processKill(kinit.process);
        if (stop)
            return VX_E_TIMEOUT;
        return failure(call, VX_E_TIMEOUT, "kinit did not end within %d seconds", seconds);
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
        return failure(call, VX_E_OS_ERROR, "kinit ended with exit status %d (a wrong password, or no principal)",
                       exitStatus);
    }

    if (cacheName && cacheNameLength) {
        auto *copy = static_cast<char16_t *>(poolAlloc(gp->pool, 2 * (static_cast<size_t>(nameLength) + 1),
                                                       VX_POOL_ZERO));
        if (copy == nullptr)
            return failure(call, VX_E_NOMEM, "out of memory");
        std::memcpy(copy, name, 2 * static_cast<size_t>(nameLength));
        *cacheName = copy;
        *cacheNameLength = nameLength;
    }
    return 0;
}

}  // namespace

vxStatus krb5CreateCC(gridParms *gp, const krb5CacheOwner &owner, char16_t **cacheName, int32_t *cacheNameLength,
                      vxErrorContext *errObj)
{
    cacheCall call;
    vxStatus status = makeCache(gp, owner, call, cacheName, cacheNameLength, errObj);
    if (status == 0 || call.reason[0] == '\0')
        return status;
    const char16_t *user = call.cred.userLength > 0 ? call.cred.user : u"?";
    int32_t userLength = call.cred.userLength > 0 ? call.cred.userLength : 1;
    if (cacheName)
        warn(gp, CLX_STR(__LINE__),
             u"krb5CreateCC: the jobs of user >%.*s< run without Kerberos tickets: %hs, status=0x%x", userLength, user,
             call.reason, status);
    else
        warn(gp, CLX_STR(__LINE__),
             u"krb5CreateCC: the Kerberos tickets of user >%.*s< were not renewed: %hs, status=0x%x", userLength, user,
             call.reason, status);
    return status;
}

void krb5RemoveCC(gridParms *gp, krb5CacheFolder &folder)
{
    if (folder.name[0] == '\0')
        return;
    const char *refused = nullptr;
    descriptor parent(openParent(refused));
    descriptor fd(parent.fd < 0 ? -1 : openat(parent.fd, folder.name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (fd.fd < 0 || fstat(fd.fd, &st) != 0 || st.st_dev != folder.device || st.st_ino != folder.inode) {
        CLX_LOG(gp, AREA_GRUN, VX_LOG_DEBUG, "krb5RemoveCC: %hs/%hs is gone or no longer the runner's folder",
                cacheParent, folder.name);
        folder = krb5CacheFolder{};
        return;
    }
    // The caches in it, and kinit's files beside them (their names begin as the caches' do): each name is
    // removed itself, a link never followed, a folder never entered.
    if (DIR *entries = fdopendir(fcntl(fd.fd, F_DUPFD_CLOEXEC, 0))) {
        while (dirent *entry = readdir(entries))
            if (std::strncmp(entry->d_name, "krb5cc_zolgrid", 14) == 0)
                unlinkat(fd.fd, entry->d_name, 0);
        closedir(entries);
    }
    int error = unlinkat(parent.fd, folder.name, AT_REMOVEDIR) == 0 ? 0 : errno;
    if (error == 0)
        CLX_LOG(gp, AREA_GRUN, VX_LOG_DEBUG, "krb5RemoveCC: removed %hs/%hs", cacheParent, folder.name);
    else
        CLX_LOG(gp, AREA_GRUN, VX_LOG_DEBUG, "krb5RemoveCC: could not remove %hs/%hs, errno=%d", cacheParent,
                folder.name, error);
    folder = krb5CacheFolder{};
}

// The runner thread's call: the runner's current token, its tag (chosen at its first cache), its connection's
// time-out, and its die event.
vxStatus krb5CreateCC(gridParms *gp, jobRunner *runner, char16_t **name, int32_t *nameLength, vxErrorContext *errObj)
{
    if (runner->cacheTag == 0)
        runner->cacheTag = krb5CacheTag();
    const krb5CacheOwner owner{runner->credentialToken, runner->cacheTag, runner->providerConn->timeout,
                               runner->dieEvent, &runner->cacheFolder};
    return krb5CreateCC(gp, owner, name, nameLength, errObj);
}
