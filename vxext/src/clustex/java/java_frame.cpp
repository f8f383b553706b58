// The bridge call frame, a pending Java exception as a status, and the JVM log drained onto the java logger.
#include <cstring>
#include <initializer_list>

#include "javabridge.h"

// In the slash-separated form that FindClass takes.
const char *javaBridgeClassName = "com/zol/grid/provider/impl/Bridge";

namespace {

// A provider's reason code as a status.
vxStatus reasonStatus(jint reason)
{
    // Example: a provider reason of 3 gives GRID_E_NOT_AUTHORIZED.
    switch (reason) {
    case 1: return GRID_E_NOT_SUPPORTED;
    case 2: return VX_E_INVALID_PARM;
    case 3: return GRID_E_NOT_AUTHORIZED;
    case 4: return GRID_E_PROVIDER_COMM;
    case 5: return GRID_E_JOB_FAILED;
    case 6: return GRID_E_BAD_PROVIDER_CLASS;
    case 7: return GRID_E_PLUGIN_VERSION;
    case 8: return GRID_E_INVALID_RESOURCE;
    default: return GRID_E_PROVIDER;   // 0, negative, above 8
    }
}

// The exception's message: getLocalizedMessage, else getMessage. NULL when it has none.
jstring exceptionMessage(JNIEnv *env, jclass type, jthrowable thrown)
{
    // A missing method leaves NoSuchMethodError pending, and a throwing or null-returning call
    // gives nothing usable; each is cleared and the next name is tried.
    for (const char *name : {"getLocalizedMessage", "getMessage"}) {
        jmethodID method = env->GetMethodID(type, name, "()Ljava/lang/String;");
        if (!method) {
            env->ExceptionClear();
            continue;
        }
        // The returned local reference is the caller's to delete.
        auto message = static_cast<jstring>(env->CallObjectMethod(thrown, method));
        env->ExceptionClear();
        if (message)
            return message;
    }
    return nullptr;
}

// Reports the provider's message with the provider's name. A message that cannot be read, allocated or
// converted is not reported: there is nothing to show.
void reportProviderMessage(provider *prov, JNIEnv *env, jstring message, vxErrorContext *errObj)
{
    gridParms *gp = prov->gridParms;
    // The UTF-16 chars are held only until the copy or transcode is done, and are released before
    // the report.
    const jchar *chars = env->GetStringChars(message, nullptr);
    if (!chars)
        return;
    jsize length = env->GetStringLength(message);
    size_t bytes = 2 * static_cast<size_t>(length);
    // Two extra zero bytes leave the copy NUL-terminated.
    auto *text = static_cast<char16_t *>(poolAlloc(gp->pool, bytes + 2, VX_POOL_ZERO));
    bool converted = text != nullptr;
    if (converted && gp->utf16TranscodingNeeded) {
        int32_t produced = 0;
        // The transcoded text must fit in as many bytes as the source; if it does not, the
        // transcode fails and nothing is reported.
        converted = transcode(gp->utf16ToKernel, chars, static_cast<int32_t>(bytes), text, static_cast<int32_t>(bytes),
                              &produced, 0) == VX_OK;
    } else if (converted) {
        std::memcpy(text, chars, bytes);
    }
    env->ReleaseStringChars(message, chars);
    if (converted)
        reportStatus(errObj, GRID_SEVERITY_FAILURE, GRID_E_PROVIDER_MESSAGE, prov->nameLength, prov->name,
                     static_cast<int32_t>(length), text);
    if (text)
        poolFree(gp->pool, text);
}

// Writes the pieces of the log bytes that end with the separator; what follows the last separator is not
// written. A separator of no bytes ends nothing: the whole snapshot is dropped.
void writeLogPieces(gridParms *gp, const jbyte *log, jsize length, const jbyte *separator, jsize separatorLength)
{
    // Pieces go to the AREA_JAVA logger; without one nothing is written.
    vxLogger *logger = gp->loggers[AREA_JAVA];
    if (!logger || separatorLength <= 0)
        return;
    jsize start = 0;
    // Example: log "a\nb\nc" with separator "\n" writes "a" and "b"; "c" has no separator after it
    // and is not written.
    for (jsize at = 0; at + separatorLength <= length;) {
        if (std::memcmp(log + at, separator, static_cast<size_t>(separatorLength)) != 0) {
            ++at;
            continue;
        }
        jsize pieceLength = at - start;
        const jbyte *piece = log + start;
        start = at = at + separatorLength;
        // Empty pieces and pieces starting with '\r' are skipped, e.g. the "\r" in "x\n\r\n" with
        // separator "\n".
        if (pieceLength == 0 || piece[0] == '\r')
            continue;
        // Each source byte may take two bytes in the kernel encoding; the two extra zero bytes end
        // the text for the %s.
        size_t capacity = 2 * static_cast<size_t>(pieceLength);
        auto *text = static_cast<char16_t *>(poolAlloc(gp->pool, capacity + 2, VX_POOL_ZERO));
        if (!text)
            return;
        int32_t produced = 0;
        if (transcode(gp->osToKernel, piece, pieceLength, text, static_cast<int32_t>(capacity), &produced, 0) !=
            VX_OK) {
            poolFree(gp->pool, text);
            return;   // the rest of the snapshot is dropped
        }
        logWrite(logger, VX_LOG_DEBUG, CLX_STR(__LINE__), sourceBaseName(__FILE__), u"jvm:%s", text);
        poolFree(gp->pool, text);
    }
}

}  // namespace

// Attaches with the instance's class loader; on failure env_ stays null, which end and the callers
// test.
bool bridgeFrame::attach()
{
    vxJavaExt *ext = javaExtOf(gp_);
    if (!ext || !gp_->javaVM ||
        javaAttach(ext, ext->vmContext, &env_, 0, static_cast<jobject>(gp_->classLoaderRef)) < 0) {
        env_ = nullptr;
        return false;
    }
    // Discards the log snapshot taken now, before any bridge call of this frame.
    javaDropLog(env_);
    return true;
}

jstring bridgeFrame::string(const char16_t *text, int32_t length)
{
    // The frame keeps the new local reference and deletes it in end.
    return keep(javaNewString(gp_, env_, text, length));
}

bridgeFrame::references bridgeFrame::referencesOf(providerConn *conn)
{
    provider *prov = conn->provider;
    jstring providerRef = string(prov->provRef, prov->provRefLength);
    // The connection string is only made when the provider reference was.
    return {providerRef, providerRef ? string(conn->connRef, conn->connRefLength) : nullptr};
}

jclass bridgeFrame::bridgeClass()
{
    // A lookup with an exception pending counts as a failed one (JNI allows no lookup then).
    if (env_->ExceptionCheck()) {
        env_->ExceptionClear();
        return nullptr;
    }
    jclass bridge = keep(env_->FindClass(javaBridgeClassName));
    if (!bridge || env_->ExceptionCheck()) {
        env_->ExceptionClear();
        return nullptr;
    }
    return bridge;
}

jmethodID bridgeFrame::method(jclass bridge, const bridgeMethod &which)
{
    if (env_->ExceptionCheck()) {
        env_->ExceptionClear();
        return nullptr;
    }
    jmethodID found = env_->GetStaticMethodID(bridge, which.name, which.signature);
    // A null result or a pending exception counts as not found; either way no exception is left
    // pending.
    if (!found || env_->ExceptionCheck()) {
        env_->ExceptionClear();
        return nullptr;
    }
    return found;
}

jmethodID bridgeFrame::bridgeMethodOf(const bridgeMethod &which, jclass *bridge)
{
    *bridge = bridgeClass();
    // *bridge is set even when null, so the caller can test either result.
    return *bridge ? method(*bridge, which) : nullptr;
}

vxStatus bridgeFrame::pendingException(vxStatus status, provider *prov, vxErrorContext *errObj)
{
    // Needs an attached frame, as env_ is dereferenced.
    return env_->ExceptionCheck() ? javaExceptionToStatus(prov, env_, errObj) : status;
}

void bridgeFrame::end()
{
    // A frame never attached, or already ended, does nothing.
    if (!env_)
        return;
    javaDrainLog(env_, gp_);
    // Kept references are deleted in the reverse of their making, before the thread detaches.
    while (count_ > 0)
        env_->DeleteLocalRef(kept_[--count_]);
    javaVMOf(gp_)->DetachCurrentThread();
    // Clearing env_ makes a second end a no-op.
    env_ = nullptr;
}

void javaDropLog(JNIEnv *env)
{
    // A failed lookup leaves an exception pending; the two clears leave none behind whatever
    // happened.
    if (jclass log = env->FindClass(javaLogClassName)) {
        if (jmethodID snap = env->GetStaticMethodID(log, "snapLog", "()[B")) {
            jobject dropped = env->CallStaticObjectMethod(log, snap);
            if (dropped)
                env->DeleteLocalRef(dropped);
        }
        env->ExceptionClear();
        env->DeleteLocalRef(log);
    }
    env->ExceptionClear();
}

vxStatus javaExceptionToStatus(provider *prov, JNIEnv *env, vxErrorContext *errObj)
{
    // Called with no exception pending, it gives GRID_E_PROVIDER.
    jthrowable thrown = env->ExceptionOccurred();
    if (!thrown)
        return GRID_E_PROVIDER;
    // Cleared before any further call, as JNI calls no method while one is pending.
    env->ExceptionClear();
    jclass type = env->GetObjectClass(thrown);
    if (!type) {
        env->DeleteLocalRef(thrown);
        return GRID_E_PROVIDER;
    }
    vxStatus status = GRID_E_PROVIDER;
    // An exception type without getReason leaves NoSuchMethodError, cleared below, and the status
    // GRID_E_PROVIDER; a getReason that throws gives the same.
    if (jmethodID getReason = env->GetMethodID(type, "getReason", "()I")) {
        jint reason = env->CallIntMethod(thrown, getReason);
        status = env->ExceptionCheck() ? GRID_E_PROVIDER : reasonStatus(reason);
    }
    env->ExceptionClear();

    // The message is reported whatever status the reason gave.
    if (jstring message = exceptionMessage(env, type, thrown)) {
        reportProviderMessage(prov, env, message, errObj);
        env->DeleteLocalRef(message);
    }
    env->DeleteLocalRef(type);
    env->DeleteLocalRef(thrown);
    return status;
}

void javaDrainLog(JNIEnv *env, gridParms *gp)
{
    // An exception pending now ends cleared, as every exception of the drain does; it is cleared first, as JNI
    // calls no method while one is pending.
    if (jthrowable pending = env->ExceptionOccurred()) {
        env->ExceptionClear();
        env->DeleteLocalRef(pending);
    }
    jclass log = env->FindClass(javaLogClassName);
    jmethodID snap = log ? env->GetStaticMethodID(log, "snapLog", "()[B") : nullptr;
    auto snapshot = snap ? static_cast<jbyteArray>(env->CallStaticObjectMethod(log, snap)) : nullptr;

    // The snapshot is taken even when debug lines for AREA_JAVA are not wanted; it is only split
    // and written when they are.
    if (snapshot && !env->ExceptionCheck() && areaLineWanted(gp, AREA_JAVA, VX_LOG_DEBUG)) {
        jsize length = env->GetArrayLength(snapshot);
        // An empty snapshot skips the separator lookup, so nothing is written.
        jmethodID separation = length > 0 ? env->GetStaticMethodID(log, "getSeparationChars", "()[B") : nullptr;
        auto separator = separation ? static_cast<jbyteArray>(env->CallStaticObjectMethod(log, separation)) : nullptr;
        if (separator && !env->ExceptionCheck()) {
            jbyte *bytes = env->GetByteArrayElements(snapshot, nullptr);
            jbyte *ends = env->GetByteArrayElements(separator, nullptr);
            if (bytes && ends)
                writeLogPieces(gp, bytes, length, ends, env->GetArrayLength(separator));
            if (ends)
                env->ReleaseByteArrayElements(separator, ends, JNI_ABORT);
            if (bytes)
                env->ReleaseByteArrayElements(snapshot, bytes, JNI_ABORT);
        }
        if (separator)
            env->DeleteLocalRef(separator);
    }
    // Any exception from the lookups or calls above ends cleared here.
    env->ExceptionClear();
    if (log)
        env->DeleteLocalRef(log);
    if (snapshot)
        env->DeleteLocalRef(snapshot);
}
