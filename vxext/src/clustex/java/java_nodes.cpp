// What a Java provider can do (its capability text) and how many job slots it offers a job.
#include <string_view>

#include "hostops.h"
#include "javabridge.h"

// Asks the bridge's getCapabilities for a text and sets capabilities[0] to [3] to 1 or 0 by
// whether each of the four names below occurs in it, so the caller's array needs at least four
// bytes. The text is freed before return.
vxStatus javaGetCapabilities(providerConn *conn, uint8_t *capabilities, vxErrorContext *errObj)
{
    gridParms *gp = conn->gridParms;
    provider *prov = conn->provider;
    CLX_LOG(gp, AREA_NODE, VX_LOG_TRACE, "javaGetCapabilities: Enter, connRef=\"%s\"", refText(conn->connRef));
    vxStatus status = VX_OK;
    char16_t *text = nullptr;
    int32_t length = 0;
    bridgeFrame frame(gp);
    if (!frame.attach()) {
        status = VX_E_JAVA_VM;
    } else {
        auto [reference, connection] = frame.referencesOf(conn);
        // A missing provider reference is an error, but a missing connection reference alone skips
        // the call with VX_OK and leaves the bytes as they were.
        if (!reference) {
            status = VX_E_JAVA_NOMEM;
        } else if (connection) {
            jclass bridge = nullptr;
            jmethodID method = frame.bridgeMethodOf(bridgeGetCapabilities, &bridge);
            if (!method) {
                status = GRID_E_NO_BRIDGE_CLASS;
            } else {
                JNIEnv *env = frame.env();
                auto answer = static_cast<jstring>(
                    frame.keep(env->CallStaticObjectMethod(bridge, method, reference, connection)));
                if (answer && !env->ExceptionCheck())
                    status = javaStringToText(gp, env, answer, &text, &length);
            }
        }
        // Only a text with something in it says what is present; without one the bytes stay as they were.
        if (status == VX_OK && length > 0) {
            std::u16string_view named(text, static_cast<size_t>(length));
            const char16_t *names[4] = {u"CanStageFiles", u"CanReserveHosts", u"CanSpecifyHosts", u"CanRestartJobs"};
            for (int i = 0; i < 4; ++i)
                capabilities[i] = named.find(names[i]) != std::u16string_view::npos ? 1 : 0;
        }
        status = frame.pendingException(status, prov, errObj);
        if (text)
            poolFree(gp->pool, text);
        frame.end();
    }
    CLX_LOG(gp, AREA_NODE, VX_LOG_TRACE, "javaGetCapabilities: Exit, status=0x%x (%s)", status, statusText(status));
    return status;
}

// Builds the job map from desc and asks the bridge's getNumNodes for the number of slots, written
// to *count. Zeroing *count first means every failure, and a call skipped for want of a connection
// reference, reports 0.
vxStatus javaGetNumNodes(providerConn *conn, jobDesc *desc, int32_t *count, vxErrorContext *errObj)
{
    gridParms *gp = conn->gridParms;
    provider *prov = conn->provider;
    CLX_LOG(gp, AREA_NODE, VX_LOG_TRACE, "javaGetNumNodes: Enter, connRef=\"%s\"", refText(conn->connRef));
    *count = 0;
    vxStatus status = VX_OK;
    bridgeFrame frame(gp);
    if (!frame.attach()) {
        status = VX_E_JAVA_VM;
    } else {
        auto [reference, connection] = frame.referencesOf(conn);
        if (!reference) {
            status = VX_E_JAVA_NOMEM;
        } else if (connection) {
            jobject map = nullptr;
            status = javaNewJobMap(prov, frame.env(), desc, &map, errObj);
            frame.keep(map);
            jclass bridge = nullptr;
            jmethodID method = status == VX_OK ? frame.bridgeMethodOf(bridgeGetNumNodes, &bridge) : nullptr;
            if (status == VX_OK && !method)
                status = GRID_E_NO_BRIDGE_CLASS;
            if (method)
                *count = frame.env()->CallStaticIntMethod(bridge, method, reference, connection, map);
        }
        // pendingException runs only when an exception is pending, and the count is then zeroed,
        // so a count from a call that threw is never reported.
        if (frame.env()->ExceptionCheck()) {
            status = frame.pendingException(status, prov, errObj);
            *count = 0;
        }
        frame.end();
    }
    CLX_LOG(gp, AREA_NODE, VX_LOG_TRACE, "javaGetNumNodes: Exit, num=%d, status=0x%x (%s)", *count, status,
            statusText(status));
    return status;
}
