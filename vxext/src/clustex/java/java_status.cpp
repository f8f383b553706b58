// A status pass over a Java provider's connection: the jobs whose state changed, each read and moved on.
#include <initializer_list>

#include "javabridge.h"
#include "jobs.h"

// Reads the bridge's getChangedJobs for the references of jobs whose state changed and, for each,
// reads its state, and for a running job its host, then passes them to jobStatusUpdate. A failed
// attach, a missing connection reference or method, or a null array ends the pass before any job
// is read; nothing is returned.
void javaJobStatusCheck(providerConn *conn)
{
    gridParms *gp = conn->gridParms;
    provider *prov = conn->provider;
    CLX_LOG(gp, AREA_STAT, VX_LOG_TRACE, "javaJobStatusCheck: Enter, connRef=\"%s\"", refText(conn->connRef));
    bridgeFrame frame(gp);
    if (frame.attach()) {
        JNIEnv *env = frame.env();
        auto [reference, connection] = frame.referencesOf(conn);
        jclass bridge = nullptr;
        jmethodID changedJobs = connection ? frame.bridgeMethodOf(bridgeGetChangedJobs, &bridge) : nullptr;
        jobjectArray changed = nullptr;
        if (changedJobs)
            changed = static_cast<jobjectArray>(
                frame.keep(env->CallStaticObjectMethod(bridge, changedJobs, reference, connection)));
        // Each lookup runs only when the one before it succeeded, so a non-null getJobHost means
        // both methods and the array exist.
        jmethodID getJobStatus = changed ? frame.method(bridge, bridgeGetJobStatus) : nullptr;
        jmethodID getJobHost = getJobStatus ? frame.method(bridge, bridgeGetJobHost) : nullptr;

        if (getJobHost) {
            jsize count = env->GetArrayLength(changed);
            CLX_LOG(gp, AREA_STAT, VX_LOG_DEBUG, "javaJobStatusCheck: Processing %d jobs", static_cast<int32_t>(count));
            for (jsize i = 0; i < count; ++i) {
                // Element references are deleted at the end of each iteration, so a long array
                // does not pile up local references.
                auto jobRef = static_cast<jstring>(env->GetObjectArrayElement(changed, i));
                char16_t *id = nullptr, *host = nullptr;
                int32_t idLength = 0, hostLength = 0;
                // Null and empty references are skipped; nothing is updated for them.
                if (jobRef && env->GetStringLength(jobRef) > 0) {
                    jint state = env->CallStaticIntMethod(bridge, getJobStatus, reference, connection, jobRef);
                    // A job whose state cannot be read is left for the next pass; the others go on.
                    if (env->ExceptionCheck()) {
                        // javaExceptionToStatus gets no error context here, and its status is
                        // dropped.
                        javaExceptionToStatus(prov, env, nullptr);
                    } else if (javaStringToText(gp, env, jobRef, &id, &idLength) == VX_OK) {
                        if (state == JOB_STATE_RUNNING) {
                            auto where = static_cast<jstring>(
                                env->CallStaticObjectMethod(bridge, getJobHost, reference, connection, jobRef));
                            if (env->ExceptionCheck())
                                javaExceptionToStatus(prov, env, nullptr);
                            else if (where)
                                javaStringToText(gp, env, where, &host, &hostLength);   // none: no host
                            if (where)
                                env->DeleteLocalRef(where);
                        }
                        // host stays null with length 0 unless the job is running and getJobHost
                        // answered a String that converted.
                        jobStatusUpdate(conn, id, idLength, host, hostLength, state);
                    }
                }
                for (char16_t *text : {id, host})
                    if (text)
                        poolFree(gp->pool, text);
                if (jobRef)
                    env->DeleteLocalRef(jobRef);
            }
        }
        // Catches an exception left by getChangedJobs or a method lookup before the frame ends.
        if (env->ExceptionCheck())
            javaExceptionToStatus(prov, env, nullptr);
        frame.end();
    }
    CLX_LOG(gp, AREA_STAT, VX_LOG_TRACE, "javaJobStatusCheck: Exit");
}
