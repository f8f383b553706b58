// A Java provider's connection: opened through the bridge's "connect" (its connRef) and closed through "close".
#include "javabridge.h"
#include "javaclass.h"

// Sets conn->connRef from the bridge's connect on success; on failure it calls disconnectClass so
// no half-made connection stays, and the decrypted password goes through freeSecret on every path.
vxStatus connectClass(providerConn *conn, initParms *parms, vxErrorContext *errObj)
{
    gridParms *gp = conn->gridParms;
    provider *prov = conn->provider;
    CLX_LOG(gp, AREA_CONN, VX_LOG_TRACE, "connectClass: Enter");
    vxStatus status = VX_OK;
    int32_t passwordLength = 0;
    char16_t *password = nullptr;
    {
        // The braces end this frame before disconnectClass, which opens a frame of its own.
        bridgeFrame frame(gp);
        if (!frame.attach()) {
            status = VX_E_JAVA_VM;
        } else if (!(password = utilDecryptPwd(gp, parms, passwordLength))) {
            CLX_LOG(gp, AREA_CONN, VX_LOG_DEBUG, "connectClass: Failed to decode password");
            status = VX_E_NOMEM;
        } else {
            // Empty texts go as null.
            jstring host = frame.string(conn->host, conn->hostLength);
            jstring user = frame.string(conn->user, conn->userLength);
            jstring secret = frame.string(password, passwordLength);
            jstring options = frame.string(conn->options, conn->optionsLength);
            jstring reference = frame.string(prov->provRef, prov->provRefLength);
            jclass bridge = nullptr;
            // The bridge method is only looked up when the provider has a reference; the lookup
            // also sets bridge.
            jmethodID connect = reference ? frame.bridgeMethodOf(bridgeConnect, &bridge) : nullptr;
            if (reference && !connect)
                status = GRID_E_NO_BRIDGE_CLASS;
            if (connect) {
                JNIEnv *env = frame.env();
                // keep registers the returned local reference with the frame, which deletes it
                // when it ends.
                auto made = static_cast<jstring>(frame.keep(env->CallStaticObjectMethod(
                    bridge, connect, reference, host, parms->serverPort, user, secret, parms->timeout, options,
                    JNI_TRUE)));
                // A null result or a pending exception leaves connRef unset; the exception is
                // turned into a status next.
                if (made && !env->ExceptionCheck())
                    status = javaStringToText(gp, env, made, &conn->connRef, &conn->connRefLength);
            }
            // A pending exception replaces the status reached so far and is reported through
            // errObj; otherwise status stays as it is.
            status = frame.pendingException(status, prov, errObj);
        }
    }
    // With connRef still unset, disconnectClass does nothing but log.
    if (status != VX_OK)
        disconnectClass(conn, errObj);
    freeSecret(gp->pool, password, 2 * static_cast<size_t>(passwordLength));
    CLX_LOG(gp, AREA_CONN, VX_LOG_TRACE, "connectClass: Exit, status=0x%x (%s)", status, statusText(status));
    return status;
}

vxStatus disconnectClass(providerConn *conn, vxErrorContext *errObj)
{
    gridParms *gp = conn->gridParms;
    provider *prov = conn->provider;
    CLX_LOG(gp, AREA_DISC, VX_LOG_TRACE, "disconnectClass: Enter, connRef=\"%s\"", refText(conn->connRef));
    vxStatus status = VX_OK;
    // Without a connRef there is nothing to close, and the result is VX_OK.
    if (conn->connRef) {
        bridgeFrame frame(gp);
        if (!frame.attach()) {
            status = VX_E_JAVA_VM;
        } else {
            // connection is null when either string cannot be made; close is then skipped.
            auto [reference, connection] = frame.referencesOf(conn);
            if (connection) {
                jclass bridge = nullptr;
                jmethodID close = frame.bridgeMethodOf(bridgeClose, &bridge);
                if (!close)
                    status = GRID_E_NO_BRIDGE_CLASS;
                else
                    frame.env()->CallStaticVoidMethod(bridge, close, reference, connection);
            }
        }
        // The reference goes whatever the close gave, so that no connection keeps one after it.
        poolFree(gp->pool, conn->connRef);
        conn->connRef = nullptr;
        conn->connRefLength = 0;
        // env() is null when attach failed, so no exception is checked and the status stays
        // VX_E_JAVA_VM.
        if (frame.env())
            status = frame.pendingException(status, prov, errObj);
    }
    CLX_LOG(gp, AREA_DISC, VX_LOG_TRACE, "disconnectClass: Exit, status=0x%x (%s)", status, statusText(status));
    return status;
}
