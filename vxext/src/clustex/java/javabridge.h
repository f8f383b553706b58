// The bridge to Java providers: the call frame every Java operation runs its bridge call in, the bridge's methods,
// and the routines that turn clustex's texts, lists and job descriptions into Java values and back.
#ifndef CLUSTEX_JAVABRIDGE_H
#define CLUSTEX_JAVABRIDGE_H

#include <jni.h>

#include <string>

#include "clustex.h"
#include "providers.h"
#include "vxjava.h"

// The bridge class and the log class, in JNI form. Tests point the bridge's name at a class of their own.
extern const char *javaBridgeClassName;   // "com/zol/grid/provider/impl/Bridge"
inline constexpr const char *javaLogClassName = "com/zol/vx/util/logOutput";

// A static method of the bridge: its name and JNI signature.
struct bridgeMethod {
    const char *name;
    const char *signature;
};

inline constexpr bridgeMethod bridgeConnect = {
    "connect",
    "(Ljava/lang/String;Ljava/lang/String;ILjava/lang/String;Ljava/lang/String;ILjava/lang/String;Z)"
    "Ljava/lang/String;"};
inline constexpr bridgeMethod bridgeClose = {"close", "(Ljava/lang/String;Ljava/lang/String;)V"};
inline constexpr bridgeMethod bridgeTerminate = {"terminate", "(Ljava/lang/String;)V"};
inline constexpr bridgeMethod bridgeGetCapabilities = {"getCapabilities",
                                                       "(Ljava/lang/String;Ljava/lang/String;)Ljava/lang/String;"};
inline constexpr bridgeMethod bridgeGetNumNodes = {"getNumNodes",
                                                   "(Ljava/lang/String;Ljava/lang/String;Ljava/util/Map;)I"};
inline constexpr bridgeMethod bridgeStartJob = {
    "startJob", "(Ljava/lang/String;Ljava/lang/String;Ljava/util/Map;)Ljava/lang/String;"};
inline constexpr bridgeMethod bridgeGetHostList = {
    "getHostList", "(Ljava/lang/String;Ljava/lang/String;[Ljava/lang/String;[Ljava/lang/String;)Ljava/lang/String;"};
inline constexpr bridgeMethod bridgeReserveHost = {
    "reserveHost",
    "(Ljava/lang/String;Ljava/lang/String;[Ljava/lang/String;[Ljava/lang/String;)[Ljava/lang/String;"};
inline constexpr bridgeMethod bridgeFreeReservedHost = {"freeReservedHost",
                                                        "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)V"};
inline constexpr bridgeMethod bridgeCancelJob = {"cancelJob",
                                                 "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)V"};
inline constexpr bridgeMethod bridgeGetJobStatus = {"getJobStatus",
                                                    "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)I"};
inline constexpr bridgeMethod bridgeGetJobExitStatus = {"getJobExitStatus",
                                                        "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)I"};
inline constexpr bridgeMethod bridgeGetJobHost = {
    "getJobHost", "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)Ljava/lang/String;"};
inline constexpr bridgeMethod bridgeGetJobTimes = {"getJobTimes",
                                                   "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)[D"};
inline constexpr bridgeMethod bridgeGetChangedJobs = {"getChangedJobs",
                                                      "(Ljava/lang/String;Ljava/lang/String;)[Ljava/lang/String;"};

// The instance's Java fields in their own types.
inline vxJavaExt *javaExtOf(gridParms *gp) { return reinterpret_cast<vxJavaExt *>(gp->javaExt); }
inline JavaVM *javaVMOf(gridParms *gp) { return static_cast<JavaVM *>(gp->javaVM); }

// A reference text for a log line: the text, or "null".
inline const char16_t *refText(const char16_t *ref) { return ref ? ref : u"null"; }
// A counted text as a terminated one, for a log line's %s.
inline std::u16string shownText(const char16_t *text, int32_t length)
{
    return text && length > 0 ? std::u16string(text, static_cast<size_t>(length)) : std::u16string();
}

/*
 * The bridge call frame, on the calling thread:
 *   attach()            1. attach the thread (javaAttach with classLoaderRef); 2. drop the JVM log collected
 *                          before the call. false: the VM is not reachable, and no other step runs;
 *   string(), keep(),
 *   referencesOf()      3. the call's Java values, kept for step 9;
 *   bridgeClass(),
 *   method(),
 *   bridgeMethodOf()    4. the bridge class and a static method of it (a missing one, or an exception pending
 *                          at the lookup, is cleared and gives NULL: GRID_E_NO_BRIDGE_CLASS);
 *                       5, 6. the call and its result are the operation's;
 *   pendingException()  7. a pending exception as the status (javaExceptionToStatus);
 *   end()               8. javaDrainLog; 9. delete the kept local references; 10. detach.
 * The destructor runs end() when the operation did not.
 */
class bridgeFrame {
public:
    explicit bridgeFrame(gridParms *gp) : gp_(gp) {}
    ~bridgeFrame() { end(); }
    bridgeFrame(const bridgeFrame &) = delete;
    bridgeFrame &operator=(const bridgeFrame &) = delete;

    bool attach();
    JNIEnv *env() const { return env_; }
    jstring string(const char16_t *text, int32_t length);
    // The first Strings of step 3: the provider's reference, then the connection's (not made without the first).
    struct references {
        jstring providerRef;
        jstring connectionRef;
    };
    references referencesOf(providerConn *conn);
    template <class T> T keep(T ref)
    {
        if (ref && count_ < maxKept)
            kept_[count_++] = ref;
        return ref;
    }
    jclass bridgeClass();
    jmethodID method(jclass bridge, const bridgeMethod &which);
    // Both lookups of step 4: *bridge receives the class, NULL when it is missing.
    jmethodID bridgeMethodOf(const bridgeMethod &which, jclass *bridge);
    vxStatus pendingException(vxStatus status, provider *prov, vxErrorContext *errObj);
    void end();

private:
    static constexpr int maxKept = 12;
    gridParms *gp_;
    JNIEnv *env_ = nullptr;
    jobject kept_[maxKept] = {};
    int count_ = 0;
};

// Step 2 of the frame: takes the JVM log collected so far and drops it.
void javaDropLog(JNIEnv *env);

// The status of the pending exception (its reason), with its message reported at severity 4 on errObj (NULL:
// the kernel's default error context) as GRID_E_PROVIDER_MESSAGE. The exception is cleared.
vxStatus javaExceptionToStatus(provider *prov, JNIEnv *env, vxErrorContext *errObj);
// Takes the JVM log and writes each entry as "jvm:%s" on the java area logger, when it is on for level 3 or
// the debug mask forces it. Clears any pending exception.
void javaDrainLog(JNIEnv *env, gridParms *gp);

// A java.util.HashMap of the job (jobDesc in UTF-16 form); *map receives it as soon as it exists.
vxStatus javaNewJobMap(provider *prov, JNIEnv *env, const jobDesc *desc, jobject *map, vxErrorContext *errObj);
// A String[] of the UTF-16 texts; an item without text fails with VX_E_JAVA_NOMEM.
vxStatus javaNewStringArray(gridParms *gp, JNIEnv *env, const providerText *items, int32_t count,
                            jobjectArray *array);
// A java.lang.String of the UTF-16 text, or NULL (no text, length 0, or it cannot be made).
jstring javaNewString(gridParms *gp, JNIEnv *env, const char16_t *text, int32_t length);
// A String's characters as a new NUL-terminated pool text that the caller frees, and its length.
vxStatus javaStringToText(gridParms *gp, JNIEnv *env, jstring string, char16_t **text, int32_t *length);

#endif
