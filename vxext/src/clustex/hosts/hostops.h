// What the host operations share: the conversion of provider text into host text, the host request built
// from a query, the provider lock guard, and the Java provider operations they call. Each operation counts
// itself a user of its connection (connectionUse, jobs.h) for its whole run.
#ifndef CLUSTEX_HOSTOPS_H
#define CLUSTEX_HOSTOPS_H

#include "clustex.h"
#include "hostrecords.h"
#include "jobs.h"
#include "providers.h"

// Provider text as UTF-16 in a new zero-filled pool buffer with four zero bytes after the text: through
// osToKernel when the instance needs OS transcoding, else the bytes taken as UTF-16. On failure nothing is
// handed out and nothing is left behind.
vxStatus providerTextToHost(gridParms *gp, const char *text, int32_t bytes, char16_t **out, int32_t *length);

// Splits the query's lists into the request (provider text, escaped as the plug-in asks, for a plug-in
// provider; UTF-16 for a Java provider). On failure the lists made so far are freed again.
vxStatus fillHostRequest(gridParms *gp, provider *prov, const hostQuery *query, hostRequest *request,
                         bool logLists);
// Frees both lists of a request (each item's text, then the array).
void freeHostRequest(gridParms *gp, hostRequest *request);

// The kind of provider behind a connection.
inline bool isPluginProvider(const provider *prov) { return prov && prov->module && prov->table; }
inline bool isJavaProvider(const provider *prov) { return prov && !isPluginProvider(prov) && prov->provRef; }

// Holds a provider's lock for a scope.
class providerLock {
public:
    explicit providerLock(provider *prov) : lock_(prov->lock) { lockAcquire(lock_, 1, 1); }
    ~providerLock() { lockRelease(lock_); }
    providerLock(const providerLock &) = delete;
    providerLock &operator=(const providerLock &) = delete;

private:
    vxLock *lock_;
};

// The Java provider's side of the host operations; each runs under the provider lock.
vxStatus javaGetCapabilities(providerConn *conn, uint8_t *capabilities, vxErrorContext *errObj);
vxStatus javaGetNumNodes(providerConn *conn, jobDesc *desc, int32_t *count, vxErrorContext *errObj);
vxStatus javaGetHostList(providerConn *conn, hostRequest *request, char16_t **list, int32_t *length,
                         vxErrorContext *errObj);
vxStatus javaResvHost(providerConn *conn, hostRequest *request, void **reservation, char16_t *hostBuffer,
                      int32_t *hostLength, vxErrorContext *errObj);
void javaFreeResvHost(providerConn *conn, void *reservation, vxErrorContext *errObj);
vxStatus javaGetJobStatus(providerConn *conn, const char16_t *jobID, int32_t jobIDLength, hostJobStatus *out,
                          vxErrorContext *errObj);

#endif
