// A Java provider's host list, host reservation and the reservation's release.
#include <algorithm>
#include <cstring>

#include "hostops.h"
#include "javabridge.h"

namespace {

// What getHostList and reserveHost are called with: the two references and the request's two lists as String
// arrays, and the method. A missing reference gives VX_E_JAVA_NOMEM, a list its status, a missing class or
// method GRID_E_NO_BRIDGE_CLASS; method is then NULL.
struct hostCall {
    // Each step runs only while status is still VX_OK, so the first failure decides the status and
    // every later field stays null. Callers start status at VX_OK and test method, not status, to
    // decide whether to call Java.
    hostCall(bridgeFrame &frame, providerConn *conn, hostRequest *request, const bridgeMethod &which,
             vxStatus &status)
    {
        gridParms *gp = conn->gridParms;
        auto [providerRef, connectionRef] = frame.referencesOf(conn);
        reference = providerRef;
        connection = connectionRef;
        // Only the connection reference is checked here; a null provider reference is passed on to
        // the Java call as it is.
        if (!connection)
            status = VX_E_JAVA_NOMEM;
        if (status == VX_OK)
            status = javaNewStringArray(gp, frame.env(), request->resources, request->resourceCount, &resources);
        frame.keep(resources);
        if (status == VX_OK)
            status = javaNewStringArray(gp, frame.env(), request->hosts, request->hostCount, &hosts);
        frame.keep(hosts);
        // The bridge lookup runs only after both arrays were made, so a failed list leaves method
        // null.
        if (status == VX_OK && !(method = frame.bridgeMethodOf(which, &bridge)))
            status = GRID_E_NO_BRIDGE_CLASS;
    }

    jstring reference = nullptr, connection = nullptr;
    jobjectArray resources = nullptr, hosts = nullptr;
    jclass bridge = nullptr;
    jmethodID method = nullptr;
};

}  // namespace

// Calls the bridge's getHostList with both references and the request's resource and host lists,
// and converts the String it answers into a pool-allocated text in *list and its unit count in
// *length. A null answer or an exception leaves both outputs untouched; the exception goes to
// frame.pendingException, whose result is the status returned.
vxStatus javaGetHostList(providerConn *conn, hostRequest *request, char16_t **list, int32_t *length,
                         vxErrorContext *errObj)
{
    gridParms *gp = conn->gridParms;
    provider *prov = conn->provider;
    CLX_LOG(gp, AREA_HOST, VX_LOG_TRACE, "javaGetHostList: Enter, connRef=\"%s\"", refText(conn->connRef));
    vxStatus status = VX_OK;
    bridgeFrame frame(gp);
    if (!frame.attach()) {
        status = VX_E_JAVA_VM;
    } else {
        JNIEnv *env = frame.env();
        hostCall call(frame, conn, request, bridgeGetHostList, status);
        if (call.method) {
            auto answer = static_cast<jstring>(frame.keep(env->CallStaticObjectMethod(
                call.bridge, call.method, call.reference, call.connection, call.resources, call.hosts)));
            // The answer is checked before the exception so that javaStringToText, which calls
            // GetStringChars on it, never gets a null string.
            if (answer && !env->ExceptionCheck()) {
                status = javaStringToText(gp, env, answer, list, length);
                CLX_LOG(gp, AREA_HOST, VX_LOG_DEBUG, "javaGetHostList: host list=\"%s\"",
                        status == VX_OK ? *list : u"");
            }
        }
        status = frame.pendingException(status, prov, errObj);
        frame.end();
    }
    CLX_LOG(gp, AREA_HOST, VX_LOG_TRACE, "javaGetHostList: Exit, status=0x%x (%s)", status, statusText(status));
    return status;
}

// Asks the bridge's reserveHost for a String array: element 0 is the reservation's text, handed
// out as *reservation, and element 1 the host's name, copied into hostBuffer. On entry *hostLength
// is hostBuffer's size in char16_t units; on return it is the number of units copied.
vxStatus javaResvHost(providerConn *conn, hostRequest *request, void **reservation, char16_t *hostBuffer,
                      int32_t *hostLength, vxErrorContext *errObj)
{
    gridParms *gp = conn->gridParms;
    provider *prov = conn->provider;
    CLX_LOG(gp, AREA_HOST, VX_LOG_TRACE, "javaResvHost: Enter, connRef=\"%s\"", refText(conn->connRef));
    vxStatus status = VX_OK;
    char16_t *reserved = nullptr;
    // No host until one is copied: an answer without one (null, or an array without a name) gives length 0.
    int32_t capacity = *hostLength;
    *hostLength = 0;
    bridgeFrame frame(gp);
    if (!frame.attach()) {
        status = VX_E_JAVA_VM;
    } else {
        JNIEnv *env = frame.env();
        hostCall call(frame, conn, request, bridgeReserveHost, status);
        // With method null, hostCall failed and status already says why, so there is no call and
        // no answer.
        auto answer = call.method ? static_cast<jobjectArray>(frame.keep(env->CallStaticObjectMethod(
                                        call.bridge, call.method, call.reference, call.connection, call.resources,
                                        call.hosts)))
                                  : nullptr;
        if (answer && !env->ExceptionCheck()) {
            // A shorter answer lacks the elements it does not have.
            jsize elements = env->GetArrayLength(answer);
            // Indices past the end give null instead of reaching GetObjectArrayElement, which
            // would throw ArrayIndexOutOfBoundsException; a one-element answer thus gives element1
            // null and no host name.
            auto element = [&](jsize index) {
                return static_cast<jstring>(index < elements ? frame.keep(env->GetObjectArrayElement(answer, index))
                                                             : nullptr);
            };
            jstring element0 = element(0), element1 = element(1);
            int32_t reservedLength = 0;
            // A null element 0 leaves reserved null with status VX_OK, so *reservation is set to
            // null.
            if (element0)
                status = javaStringToText(gp, env, element0, &reserved, &reservedLength);
            if (status == VX_OK) {
                *reservation = reserved;
                // Without a host name the caller gets an empty one, never its capacity as a length.
                char16_t *name = nullptr;
                int32_t nameLength = 0;
                if (element1)
                    status = javaStringToText(gp, env, element1, &name, &nameLength);
                if (status == VX_OK) {
                    // Clearing the whole buffer first means the copied name ends in a zero unit.
                    std::memset(hostBuffer, 0, 2 * static_cast<size_t>(capacity));
                    // At most capacity - 1 units are copied, leaving room for that zero: a 64-unit
                    // buffer and a 100-unit name copy 63 units and report 63, a 10-unit name
                    // copies all 10, and a capacity of 0 gives min(-1, n) and so 0.
                    int32_t copied = std::max(0, std::min(capacity - 1, nameLength));
                    if (copied > 0)
                        std::memcpy(hostBuffer, name, 2 * static_cast<size_t>(copied));
                    *hostLength = copied;
                    CLX_LOG(gp, AREA_HOST, VX_LOG_DEBUG, "javaResvHost: host reservation ref=\"%s\" on host=\"%s\"",
                            refText(reserved), hostBuffer);
                }
                // The name's pool copy is freed on every path; only the units in hostBuffer
                // remain.
                if (name)
                    poolFree(gp->pool, name);
            }
        }
        status = frame.pendingException(status, prov, errObj);
        frame.end();
    }
    // A failed reservation hands nothing out: the host frees only what succeeded.
    if (status != VX_OK && reserved) {
        poolFree(gp->pool, reserved);
        *reservation = nullptr;
    }
    CLX_LOG(gp, AREA_HOST, VX_LOG_TRACE, "javaResvHost: Exit, status=0x%x (%s)", status, statusText(status));
    return status;
}

// Hands the reservation's text back to the bridge's freeReservedHost as a Java String, then frees
// that text from the pool. A null handle or a missing connection reference gives VX_E_JAVA_NOMEM
// without a Java call; the status is only logged, since nothing is returned.
void javaFreeResvHost(providerConn *conn, void *reservation, vxErrorContext *errObj)
{
    gridParms *gp = conn->gridParms;
    provider *prov = conn->provider;
    CLX_LOG(gp, AREA_HOST, VX_LOG_TRACE, "javaFreeResvHost: Enter, connRef=\"%s\"", refText(conn->connRef));
    vxStatus status = VX_OK;
    auto *text = static_cast<char16_t *>(reservation);
    bridgeFrame frame(gp);
    if (!frame.attach()) {
        status = VX_E_JAVA_VM;
    } else {
        auto [reference, connection] = frame.referencesOf(conn);
        jstring reserved = connection && text ? frame.string(text, textLength(text)) : nullptr;
        if (!reserved) {
            status = VX_E_JAVA_NOMEM;
        } else {
            jclass bridge = nullptr;
            jmethodID method = frame.bridgeMethodOf(bridgeFreeReservedHost, &bridge);
            if (!method)
                status = GRID_E_NO_BRIDGE_CLASS;
            else
                frame.env()->CallStaticVoidMethod(bridge, method, reference, connection, reserved);
        }
        status = frame.pendingException(status, prov, errObj);
    }
    // The handle's text goes whatever happened: a handle is given back once.
    if (text)
        poolFree(gp->pool, text);
    frame.end();
    CLX_LOG(gp, AREA_HOST, VX_LOG_TRACE, "javaFreeResvHost: Exit, status=0x%x (%s)", status, statusText(status));
}
