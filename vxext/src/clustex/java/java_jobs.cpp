// A Java provider's jobs: the start (its jobRef becomes the job's ID), the cancel, and one job's status.
#include "hostops.h"
#include "javabridge.h"
#include "jobs.h"

// Builds the job map from desc, calls the bridge's startJob with it and keeps the String it
// answers, pool-allocated, as jb->jobID with its length in jb->jobIDLength. The error context used
// throughout is jb->errorContext.
vxStatus javaStartJob(providerConn *conn, jobDesc *desc, job *jb)
{
    gridParms *gp = conn->gridParms;
    provider *prov = conn->provider;
    CLX_LOG(gp, AREA_JOBS, VX_LOG_TRACE, "javaStartJob: Enter, connRef=\"%s\"", refText(conn->connRef));
    vxStatus status = VX_OK;
    bridgeFrame frame(gp);
    if (!frame.attach()) {
        status = VX_E_JAVA_VM;
    } else {
        JNIEnv *env = frame.env();
        auto [reference, connection] = frame.referencesOf(conn);
        jobject map = nullptr;
        if (!connection)
            status = VX_E_JAVA_NOMEM;
        else
            status = javaNewJobMap(prov, env, desc, &map, jb->errorContext);
        // javaNewJobMap can set map and still fail, so map is kept whatever the status; with no
        // connection reference it stays null.
        frame.keep(map);
        jclass bridge = nullptr;
        // The method is looked up only when the map was built, so a map failure keeps its own
        // status rather than GRID_E_NO_BRIDGE_CLASS.
        jmethodID method = status == VX_OK ? frame.bridgeMethodOf(bridgeStartJob, &bridge) : nullptr;
        if (status == VX_OK && !method)
            status = GRID_E_NO_BRIDGE_CLASS;
        if (method) {
            auto answer = static_cast<jstring>(
                frame.keep(env->CallStaticObjectMethod(bridge, method, reference, connection, map)));
            // A null answer or a pending exception counts as GRID_E_JOB_FAILED; the exception is
            // left pending for frame.pendingException below.
            if (!answer || env->ExceptionCheck())
                status = GRID_E_JOB_FAILED;
            else
                status = javaStringToText(gp, env, answer, &jb->jobID, &jb->jobIDLength);
            if (status == VX_OK)
                CLX_LOG(gp, AREA_JOBS, VX_LOG_DEBUG, "javaStartJob: jobRef=\"%s\"", jb->jobID);
        }
        status = frame.pendingException(status, prov, jb->errorContext);
        frame.end();
    }
    CLX_LOG(gp, AREA_JOBS, VX_LOG_TRACE, "javaStartJob: Exit, status=0x%x (%s)", status, statusText(status));
    return status;
}

// Cancels the job named by jobID through the bridge's cancelJob. A null jobID or a length of zero
// or less returns VX_OK at once, without attaching to the JVM.
vxStatus javaDestroyJob(providerConn *conn, const char16_t *jobID, int32_t jobIDLength, vxErrorContext *errObj)
{
    gridParms *gp = conn->gridParms;
    provider *prov = conn->provider;
    // The level check keeps shownText from building its string when the trace line would not be
    // written.
    if (areaLineWanted(gp, AREA_JOBD, VX_LOG_TRACE))
        CLX_LOG(gp, AREA_JOBD, VX_LOG_TRACE, "javaDestroyJob: Enter, jobRef=\"%s\"",
                shownText(jobID, jobIDLength).c_str());
    vxStatus status = VX_OK;
    if (jobID && jobIDLength > 0) {
        bridgeFrame frame(gp);
        if (!frame.attach()) {
            status = VX_E_JAVA_VM;
        } else {
            auto [reference, connection] = frame.referencesOf(conn);
            // No String is made without a connection reference, and either lack gives
            // VX_E_JAVA_NOMEM.
            jstring jobRef = connection ? frame.string(jobID, jobIDLength) : nullptr;
            if (!jobRef) {
                status = VX_E_JAVA_NOMEM;
            } else {
                jclass bridge = nullptr;
                jmethodID method = frame.bridgeMethodOf(bridgeCancelJob, &bridge);
                if (!method)
                    status = GRID_E_NO_BRIDGE_CLASS;
                else
                    frame.env()->CallStaticVoidMethod(bridge, method, reference, connection, jobRef);
            }
            // A cancel the provider refused is a failure with its reason: the job may still run. The job's
            // record is released by the caller all the same.
            status = frame.pendingException(status, prov, errObj);
            frame.end();
        }
    }
    CLX_LOG(gp, AREA_JOBD, VX_LOG_TRACE, "javaDestroyJob: Exit, status=0x%x (%s)", status, statusText(status));
    return status;
}

// Fills out from four bridge calls on the same job reference: the state, the exit code, the host
// text, then the three times. The status tells only of a missing String, class or method, never of
// a read that threw, and the error context goes unused.
vxStatus javaGetJobStatus(providerConn *conn, const char16_t *jobID, int32_t jobIDLength, hostJobStatus *out,
                          vxErrorContext *)
{
    gridParms *gp = conn->gridParms;
    if (areaLineWanted(gp, AREA_STAT, VX_LOG_TRACE))
        CLX_LOG(gp, AREA_STAT, VX_LOG_TRACE, "javaGetJobStatus: Enter, jobRef=\"%s\"",
                shownText(jobID, jobIDLength).c_str());
    vxStatus status = VX_OK;
    // A null or empty jobID returns VX_OK with out untouched.
    if (jobID && jobIDLength > 0) {
        bridgeFrame frame(gp);
        if (!frame.attach()) {
            status = VX_E_JAVA_VM;
        } else {
            JNIEnv *env = frame.env();
            auto [reference, connection] = frame.referencesOf(conn);
            jstring jobRef = connection ? frame.string(jobID, jobIDLength) : nullptr;
            // The class is fetched once and each method is then looked up by frame.method in turn,
            // each lookup only after the read before it ran.
            jclass bridge = jobRef ? frame.bridgeClass() : nullptr;
            if (!jobRef)
                status = VX_E_JAVA_NOMEM;
            else if (!bridge)
                status = GRID_E_NO_BRIDGE_CLASS;

            // Four reads in order; a missing method, or an exception the read before it left, ends them.
            jmethodID method = bridge ? frame.method(bridge, bridgeGetJobStatus) : nullptr;
            if (bridge && !method) {
                CLX_LOG(gp, AREA_STAT, VX_LOG_DEBUG, "javaGetJobStatus: cannot find the getJobStatus method");
                status = GRID_E_NO_BRIDGE_CLASS;
            }
            if (method) {
                out->state = env->CallStaticIntMethod(bridge, method, reference, connection, jobRef);
                CLX_LOG(gp, AREA_STAT, VX_LOG_DEBUG, "javaGetJobStatus: job status=%d", out->state);
                // A missing method leaves method null, so every later read is skipped and its
                // fields keep the caller's values.
                if (!(method = frame.method(bridge, bridgeGetJobExitStatus)))
                    status = GRID_E_NO_BRIDGE_CLASS;
            }
            if (method) {
                out->exitCode = env->CallStaticIntMethod(bridge, method, reference, connection, jobRef);
                CLX_LOG(gp, AREA_STAT, VX_LOG_DEBUG, "javaGetJobStatus: job exit status=%d", out->exitCode);
                if (!(method = frame.method(bridge, bridgeGetJobHost))) {
                    CLX_LOG(gp, AREA_STAT, VX_LOG_DEBUG, "javaGetJobStatus: cannot find the getJobHost method");
                    status = GRID_E_NO_BRIDGE_CLASS;
                }
            }
            if (method) {
                auto host = static_cast<jstring>(
                    frame.keep(env->CallStaticObjectMethod(bridge, method, reference, connection, jobRef)));
                if (host && !env->ExceptionCheck())
                    javaStringToText(gp, env, host, &out->hosts, &out->hostsLength);   // a failure keeps hosts
                if (!(method = frame.method(bridge, bridgeGetJobTimes))) {
                    CLX_LOG(gp, AREA_STAT, VX_LOG_DEBUG, "javaGetJobStatus: cannot find the getJobTimes method");
                    status = GRID_E_NO_BRIDGE_CLASS;
                }
            }
            if (method) {
                auto times = static_cast<jdoubleArray>(
                    frame.keep(env->CallStaticObjectMethod(bridge, method, reference, connection, jobRef)));
                if (times && !env->ExceptionCheck()) {
                    // A shorter array sets the times it has; the others keep the caller's values.
                    jsize count = env->GetArrayLength(times);
                    // GetDoubleArrayElements can answer null, and then no time is set. Elements
                    // past the third are ignored: [10.0, 12.5, 20.0, 99.0] sets submitTime 10.0,
                    // startTime 12.5 and endTime 20.0.
                    if (jdouble *values = env->GetDoubleArrayElements(times, nullptr)) {
                        double *fields[3] = {&out->submitTime, &out->startTime, &out->endTime};
                        for (jsize i = 0; i < count && i < 3; ++i)
                            *fields[i] = values[i];
                        // JNI_ABORT frees the elements without copying back, as they were only
                        // read.
                        env->ReleaseDoubleArrayElements(times, values, JNI_ABORT);
                    }
                }
            }
            // No exception step: the drain clears whatever is pending.
            frame.end();
        }
    }
    CLX_LOG(gp, AREA_STAT, VX_LOG_TRACE, "javaGetJobStatus: Exit, status=0x%x (%s)", status, statusText(status));
    return status;
}
