// Provider connections: finding or making one (connectDLL), its password, its status thread, and its end.
#include <chrono>
#include <cstring>
#include <initializer_list>
#include <string.h>
#include <thread>

#include "clustex.h"
#include "javaclass.h"
#include "jobs.h"
#include "providers.h"

namespace {

// The job and runner tracks are created with these attributes; the two differ only in their fourth
// field.
constexpr vxAttributes jobTrackAttributes = {{0, 0, 1, 0xe0000000u, 0, 0, 0}};
constexpr vxAttributes runnerTrackAttributes = {{0, 0, 1, 0xa0000000u, 0, 0, 0}};
constexpr vxAttributes noAttributes = {};
// How often the end of a connection looks whether host threads are still inside an operation on it.
constexpr int32_t usersPollMilliseconds = 10;

// Password encoding methods of the security service: sealed under the site key, and the keyless fallback.
constexpr int32_t passwordMethodSealed = 6;
constexpr int32_t passwordMethodKeyless = 5;

// A null text counts as empty whatever length comes with it, so the copies below never read
// through a null pointer.
int32_t textLengthOf(const char16_t *text, int32_t length) { return text && length > 0 ? length : 0; }

// Always allocates length+1 zero-filled characters, so even an empty text gives a valid "" string.
// NULL therefore means only that allocation failed, which connectDLL relies on when it chains the
// copies.
char16_t *poolCopy(vxPool *pool, const char16_t *text, int32_t length)
{
    auto *copy = static_cast<char16_t *>(poolAlloc(pool, 2 * static_cast<size_t>(length) + 2, VX_POOL_ZERO));
    if (copy && length > 0)
        std::memcpy(copy, text, 2 * static_cast<size_t>(length));
    return copy;
}

}  // namespace

// The memory is wiped before it goes back to the pool, so the secret does not stay in freed
// memory; null is ignored.
void freeSecret(vxPool *pool, void *memory, size_t bytes)
{
    if (!memory)
        return;
    explicit_bzero(memory, bytes);
    poolFree(pool, memory);
}

// With a security service, the decoded text is returned. Out of memory gives NULL, and any other
// decode failure is logged and falls back to a copy of the given text. Without a security service
// the given text is copied. The caller owns the result and frees it with freeSecret.
char16_t *utilDecryptPwd(gridParms *gp, const initParms *parms, int32_t &length)
{
    int32_t given = textLengthOf(parms->password, parms->passwordLength);
    if (gp->security) {
        char16_t *decoded = nullptr;
        int32_t decodedLength = 0;
        vxStatus status =
            securityDecodePassword(gp->security, gp->pool, parms->password, given, &decoded, &decodedLength, nullptr);
        if (status == 0 && decoded) {
            length = decodedLength;
            return decoded;
        }
        // Running out of memory says nothing about the text: it must not go to the plug-in as it is.
        if (status == VX_E_NOMEM)
            return nullptr;
        // A success that yields no text is still logged as a failure, with a nonzero status.
        if (status == 0)
            status = VX_E_INVALID_PARM;
        CLX_LOG(gp, AREA_UTIL, VX_LOG_DEBUG, "utilDecryptPwd: Decode failure: 0x%x", status);
    }
    length = given;
    return poolCopy(gp->pool, parms->password, given);
}

namespace {

// Connects a plug-in provider's connection through connectGrid. Lines on the conn area.
vxStatus connectPlugin(gridParms *gp, provider *prov, providerConn *conn, const initParms *parms)
{
    CLX_LOG(gp, AREA_CONN, VX_LOG_TRACE, "connectDLL: Enter");
    vxStatus status = 0;
    bool escape = (prov->table->flags & EscapesUnicode) != 0;
    providerText host{}, user{}, password{}, options{};

    int32_t plainLength = 0;
    // NULL here comes from out of memory, either during the decode or in the fallback copy.
    char16_t *plain = utilDecryptPwd(gp, parms, plainLength);
    if (!plain) {
        CLX_LOG(gp, AREA_CONN, VX_LOG_DEBUG, "connectDLL: Failed to decode password");
        status = VX_E_NOMEM;
    }
    // Each conversion runs only while the ones before it succeeded. Texts never converted stay
    // empty, so the cleanup below can handle all four alike.
    if (status == 0)
        status = convertToOsText(gp, conn->host, conn->hostLength, &host, escape);
    if (status == 0)
        status = convertToOsText(gp, conn->user, conn->userLength, &user, escape);
    if (status == 0)
        status = convertToOsText(gp, plain, plainLength, &password, escape);
    if (status == 0)
        status = convertToOsText(gp, conn->options, conn->optionsLength, &options, escape);
    if (status == 0) {
        connectParms cp{};
        cp.size = sizeof(connectParms);
        cp.host = host;
        cp.port = parms->serverPort;
        cp.user = user;
        cp.password = password;
        cp.timeout = parms->timeout;
        cp.options = options;   // the plug-in may edit this converted copy in place
        // Any nonzero result from the plug-in becomes GRID_E_MODULE_INIT. The connected flag is
        // what termConnection later checks before calling disconnectDLL.
        if (prov->table->connectGrid(prov->table, conn, &cp, &conn->pluginConnection) != 0)
            status = GRID_E_MODULE_INIT;
        else
            conn->connected = 1;
    }

    // The plain and converted passwords are wiped as they are freed; the other converted texts are
    // freed without wiping.
    freeSecret(gp->pool, plain, 2 * static_cast<size_t>(plainLength));
    freeSecret(gp->pool, password.text, static_cast<size_t>(password.length));
    for (providerText *text : {&host, &user, &options})
        if (text->text)
            poolFree(gp->pool, text->text);
    CLX_LOG(gp, AREA_CONN, VX_LOG_TRACE, "connectDLL: Exit, status=0x%x (%s)", status, statusText(status));
    return status;
}

// The connection's events and its "Grid Job Status Thread".
vxStatus startStatusThread(gridParms *gp, providerConn *conn, vxErrorContext *errObj)
{
    // Returns at the first failure, leaving events already created in conn; termConnection
    // destroys whichever of them are set. threadDoneEvent is passed to the thread so that
    // termConnection can wait on it.
    conn->threadDoneEvent = kernelCreateEvent(gp->kernel, &noAttributes, errObj, nullptr);
    if (!conn->threadDoneEvent) {
        CLX_LOG(gp, AREA_JOBS, VX_LOG_DEBUG, "conn: Cannot create exit event");
        return VX_E_OS_ERROR;
    }
    conn->stopEvent = kernelCreateEvent(gp->kernel, &noAttributes, errObj, nullptr);
    if (!conn->stopEvent) {
        CLX_LOG(gp, AREA_JOBS, VX_LOG_DEBUG, "conn: Cannot create kill event");
        return VX_E_OS_ERROR;
    }
    conn->wakeEvent = kernelCreateEvent(gp->kernel, &noAttributes, errObj, nullptr);
    if (!conn->wakeEvent) {
        CLX_LOG(gp, AREA_JOBS, VX_LOG_DEBUG, "conn: Cannot create job check event");
        return VX_E_OS_ERROR;
    }
    conn->statusThread = kernelCreateThread(gp->kernel, jobStatusThread, conn, conn->threadDoneEvent, nullptr,
                                            u"Grid Job Status Thread");
    if (!conn->statusThread) {
        CLX_LOG(gp, AREA_JOBS, VX_LOG_DEBUG, "conn: Cannot start job thread");
        return GRID_E_THREAD;
    }
    return 0;
}

// The provider whose connections hold conn, or NULL when no provider of the instance has it.
provider *registeredProvider(gridParms *gp, providerConn *conn)
{
    provider *owner = nullptr;
    // The walk goes on after a match, so that every entry held by trackFirst or trackNext is
    // released.
    for (vxTrackEntry *entry = trackFirst(gp->providers, VX_TRACK_HOLD, nullptr, nullptr); entry;) {
        auto *prov = static_cast<provider *>(entry->value);
        if (!owner && trackFindValue(prov->connections, 0, nullptr, conn))
            owner = prov;
        vxTrackEntry *next = trackNext(gp->providers, VX_TRACK_HOLD, entry);
        trackReleaseEntry(gp->providers, entry);
        entry = next;
    }
    return owner;
}

}  // namespace

// Connections are shared by the lowercased key "host:user:options". A match gets its count raised
// and is returned as is. Otherwise a new connection is built, tracked and connected. For example,
// host "Grid1", user "Bob" and no options give "grid1:bob:" with keyLength 10.
vxStatus connectDLL(provider *prov, initParms *parms, providerConn **out, vxErrorContext *errObj)
{
    gridParms *gp = prov->gridParms;
    CLX_LOG(gp, AREA_CONN, VX_LOG_TRACE, "conn: Enter, provider=0x%p", prov);
    *out = nullptr;
    vxStatus status = 0;
    providerConn *conn = nullptr;

    int32_t hostLength = textLengthOf(parms->serverHost, parms->serverHostLength);
    int32_t userLength = textLengthOf(parms->userName, parms->userNameLength);
    int32_t optionsLength = textLengthOf(parms->options, parms->optionsLength);
    int32_t keyLength = hostLength + 1 + userLength + 1 + optionsLength;
    // The 6 bytes beyond the three texts cover the two ':' separators and a zero character after
    // the key.
    auto *key = static_cast<char16_t *>(poolAlloc(
        gp->pool, 2 * (static_cast<size_t>(hostLength) + userLength + optionsLength) + 6, VX_POOL_ZERO));
    if (!key) {
        CLX_LOG(gp, AREA_CONN, VX_LOG_DEBUG, "conn: Cannot allocate track key");
        status = VX_E_NOMEM;
    } else {
        char16_t *p = key;
        if (hostLength)
            std::memcpy(p, parms->serverHost, 2 * static_cast<size_t>(hostLength));
        p += hostLength;
        *p++ = u':';
        if (userLength)
            std::memcpy(p, parms->userName, 2 * static_cast<size_t>(userLength));
        p += userLength;
        *p++ = u':';
        if (optionsLength)
            std::memcpy(p, parms->options, 2 * static_cast<size_t>(optionsLength));
        lowerCaseText(key, keyLength);
        CLX_LOG(gp, AREA_CONN, VX_LOG_DEBUG, "conn: Connection key=\"%.*s\"", keyLength, key);

        if (vxTrackEntry *found = trackFindKey(prov->connections, 0, nullptr, key, 2 * keyLength)) {
            conn = static_cast<providerConn *>(found->value);
            ++conn->cnt;
            *out = conn;
            conn = nullptr;   // not ours to release on the way out
        } else {
            CLX_LOG(gp, AREA_CONN, VX_LOG_DEBUG, "conn: Connection not established");
            conn = static_cast<providerConn *>(poolAlloc(gp->pool, sizeof(providerConn), VX_POOL_ZERO));
            if (!conn) {
                CLX_LOG(gp, AREA_CONN, VX_LOG_DEBUG, "conn: Cannot allocate connection structure");
                status = VX_E_NOMEM;
            } else {
                conn->gridParms = gp;
                conn->provider = prov;
                conn->cnt = 1;
                conn->host = poolCopy(gp->pool, parms->serverHost, hostLength);
                // Each copy is attempted only when the one before it succeeded, so copied is true
                // only when all three exist.
                conn->user = conn->host ? poolCopy(gp->pool, parms->userName, userLength) : nullptr;
                conn->options = conn->user ? poolCopy(gp->pool, parms->options, optionsLength) : nullptr;
                bool copied = conn->options != nullptr;

                // The job-runner link carries the password encoded, never plain.
                vxStatus encoding = 0;
                int32_t passwordLength = textLengthOf(parms->password, parms->passwordLength);
                if (copied && passwordLength > 0) {
                    encoding = VX_E_METHOD_UNAVAILABLE;
                    if (gp->security) {
                        // The sealed method is tried first; the keyless method is tried only when
                        // the sealed one is unavailable.
                        encoding = securityEncodePassword(gp->security, gp->pool, passwordMethodSealed,
                                                          parms->password, passwordLength, &conn->password,
                                                          &conn->passwordLength, nullptr);
                        if (encoding == VX_E_METHOD_UNAVAILABLE)
                            encoding = securityEncodePassword(gp->security, gp->pool, passwordMethodKeyless,
                                                              parms->password, passwordLength, &conn->password,
                                                              &conn->passwordLength, nullptr);
                    }
                }
                if (!copied || encoding == VX_E_NOMEM) {
                    CLX_LOG(gp, AREA_CONN, VX_LOG_DEBUG, "conn: Cannot allocate jobRunner connection information");
                    status = VX_E_NOMEM;
                } else if (encoding != 0) {
                    // Not a matter of memory (a malformed site key, no security service): say what it is.
                    CLX_LOG(gp, AREA_CONN, VX_LOG_DEBUG, "conn: Cannot encode the password, status=0x%x", encoding);
                    status = encoding;
                } else {
                    // The lengths are set only when everything succeeded; on failure they stay
                    // zero from the zero-filled allocation.
                    conn->hostLength = hostLength;
                    conn->userLength = userLength;
                    conn->optionsLength = optionsLength;
                    conn->port = parms->serverPort;
                    conn->timeout = parms->timeout;
                }
            }
            if (status == 0) {
                conn->jobs = kernelCreateTrack(gp->kernel, &jobTrackAttributes, errObj, u"GridProviderConnectionJobs");
                if (!conn->jobs) {
                    CLX_LOG(gp, AREA_CONN, VX_LOG_DEBUG, "conn: Cannot create job tracker");
                    status = VX_E_OS_ERROR;
                }
            }
            if (status == 0) {
                conn->runners = kernelCreateTrack(gp->kernel, &runnerTrackAttributes, errObj,
                                                  u"GridProviderConnectionJobRunners");
                if (!conn->runners) {
                    CLX_LOG(gp, AREA_CONN, VX_LOG_DEBUG, "conn: Cannot create jobRunner tracker");
                    status = VX_E_OS_ERROR;
                }
            }
            if (status == 0) {
                vxStatus inserted = 0;
                if (!trackInsert(prov->connections, 0, nullptr, conn, 0, key, 2 * keyLength, &inserted)) {
                    // Uses the status the track reported, or a generic OS error when it reported
                    // none.
                    status = inserted ? inserted : VX_E_OS_ERROR;
                    CLX_LOG(gp, AREA_CONN, VX_LOG_DEBUG, "conn: Cannot add connection to tracker, status=0x%x", status);
                }
            }
            if (status == 0) {
                // A plug-in module with a table, a class reference, or neither: each kind has its
                // own connect.
                if (prov->module && prov->table)
                    status = connectPlugin(gp, prov, conn, parms);
                else if (prov->provRef)
                    status = connectClass(conn, parms, errObj);
                else
                    status = GRID_E_BAD_PROVIDER_CLASS;
            }
            // A status thread is started only for class providers and for plug-ins that set
            // PollsJobStatus.
            if (status == 0 && (prov->provRef || (prov->table && (prov->table->flags & PollsJobStatus))))
                status = startStatusThread(gp, conn, errObj);
            if (status == 0)
                *out = conn;
        }
        // The key is freed whether the connection was found, created or failed.
        poolFree(gp->pool, key);
    }

    if (status != 0 && conn)
        termConnection(conn);   // its count goes from 1 to 0
    CLX_LOG(gp, AREA_CONN, VX_LOG_TRACE, "conn: Exit, conn=%p, status=0x%x (%s)", *out, status, statusText(status));
    return status;
}

// A null conn is ignored, and a null gp is taken from conn. The connection and its provider are
// ended while gridLock is held. The result is 0 in every case.
vxStatus term(gridParms *gp, providerConn *conn)
{
    if (!conn)
        return 0;
    if (!gp)
        gp = conn->gridParms;
    CLX_LOG(gp, AREA_TERM, VX_LOG_TRACE, "term: Enter, connHandle=0x%p", conn);
    lockAcquire(gp->gridLock, 1, 1);
    // Only a connection that one of the instance's providers holds is ended; anything else is left alone.
    if (provider *prov = registeredProvider(gp, conn)) {
        termConnection(conn);
        termProvider(prov);
        CLX_LOG(gp, AREA_TERM, VX_LOG_TRACE, "term: Exit");
    }
    lockRelease(gp->gridLock);
    return 0;
}

void termConnection(providerConn *conn)
{
    if (!conn)
        return;
    gridParms *gp = conn->gridParms;
    provider *prov = conn->provider;
    CLX_LOG(gp, AREA_TERM, VX_LOG_TRACE, "termConnection: Enter, conn=0x%p, cnt=%d", conn,
            static_cast<int32_t>(conn->cnt));
    // Only the release that takes the count to zero tears the connection down; earlier releases
    // just decrement it.
    if (--conn->cnt == 0) {
        // Taken out of the track first, so that connectDLL can no longer find and share it.
        trackRemoveValue(prov->connections, 0x8000000u, nullptr, conn);

        // Host threads may still be inside operations on this connection (in the plug-in, waiting for jobrun or
        // for getHost's job): from here no operation begins, and a start that waits on a runner fails now.
        jobRunnerStopStarts(conn);
        // No new polls: the status thread ends before any job does. Its stop event also ends getHost's wait.
        if (conn->statusThread) {
            eventPost(conn->stopEvent, 0);
            int32_t index = 0;
            // Waits without a time limit until the status thread signals that it has ended.
            waitForEvents(nullptr, 1, &conn->threadDoneEvent, &index, false, -1);
            conn->statusThread->ops->destroy(conn->statusThread);
            conn->statusThread = nullptr;
        }
        // Nothing is taken down before every such thread has left.
        if (int64_t inside = counterLoad(conn->users); inside > 0)
            CLX_LOG(gp, AREA_TERM, VX_LOG_DEBUG, "termConnection: waiting for the end of operations in progress (%d)",
                    static_cast<int32_t>(inside));
        // Polls every usersPollMilliseconds (10 ms) until no host thread is left inside an
        // operation.
        while (counterLoad(conn->users) > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(usersPollMilliseconds));
        if (conn->jobs) {
            // Always takes the first entry, and deletes it once it is handled, so the loop ends
            // when the track is empty.
            while (vxTrackEntry *entry = trackFirst(conn->jobs, VX_TRACK_HOLD, nullptr, nullptr)) {
                destroyJobInternal(gp, static_cast<job *>(entry->value), false, nullptr);
                trackDeleteEntry(conn->jobs, 0, entry);   // each entry leaves the track once
                trackReleaseEntry(conn->jobs, entry);
            }
            conn->jobs->ops->destroy(conn->jobs);
        }
        if (conn->runners) {
            while (vxTrackEntry *entry = trackFirst(conn->runners, VX_TRACK_HOLD, nullptr, nullptr)) {
                jobRunnerTerm(static_cast<jobRunner *>(entry->value));
                trackDeleteEntry(conn->runners, 0, entry);
                trackReleaseEntry(conn->runners, entry);
            }
            conn->runners->ops->destroy(conn->runners);
        }
        // Every connection whose connectGrid succeeded is disconnected, even when the plug-in gave no handle.
        if (prov->module && prov->table && conn->connected)
            disconnectDLL(conn);
        else if (prov->provRef)
            disconnectClass(conn, defaultErrorContext());

        // The events are destroyed only now, after the status thread that used them has ended.
        for (vxEvent *event : {conn->stopEvent, conn->threadDoneEvent, conn->wakeEvent})
            if (event)
                event->ops->destroy(event);
        for (char16_t *text : {conn->host, conn->user, conn->options})
            if (text)
                poolFree(gp->pool, text);
        // The password length counts characters, so the wiped size is twice that in bytes.
        freeSecret(gp->pool, conn->password, 2 * static_cast<size_t>(conn->passwordLength));
        poolFree(gp->pool, conn);
    }
    CLX_LOG(gp, AREA_TERM, VX_LOG_TRACE, "termConnection: Exit");
}

// The plug-in's handle is passed even when it is null. Clearing the handle and the connected flag
// afterwards means termConnection will not disconnect this connection again.
void disconnectDLL(providerConn *conn)
{
    gridParms *gp = conn->gridParms;
    provider *prov = conn->provider;
    CLX_LOG(gp, AREA_DISC, VX_LOG_TRACE, "disconnectDLL: Enter");
    prov->table->disconnectGrid(prov->table, conn->pluginConnection);
    conn->pluginConnection = nullptr;
    conn->connected = 0;
    CLX_LOG(gp, AREA_DISC, VX_LOG_TRACE, "disconnectDLL: Exit");
}
