package com.zol.grid.provider;

import java.util.Map;

/**
 * A grid provider reached through the bridge. The bridge makes one object of the class per provider reference
 * (its class name, optionally followed by '#' and a text of the caller's) with the public constructor without
 * arguments, and hands it every call for that reference.
 * Connections and jobs are the provider's own: it names them with the texts its connect and startJob return.
 *
 * <p>A failing call throws a {@link ProviderException} with one of its reason codes. The job map's keys are
 * "ZOL-JobName", "ZOL-Command", "ZOL-JobOpts", "ZOL-ARM4Corr" (String values), "ZOL-Arguments",
 * "ZOL-Resources", "ZOL-StageInList", "ZOL-StageOutList", "ZOL-HostList" (String[] values) and the flags
 * "ZOL-IsRestartJob", "ZOL-IsBatchJob" and "ZOL-IsMpiJob" (the value "1"); a key is present only when its field
 * is set. Job states are 0 undetermined, 1 pending, 2 running, 3 done, 4 failed.
 */
public interface Provider {
    int UNDETERMINED = 0;
    int PENDING = 1;
    int RUNNING = 2;
    int DONE = 3;
    int FAILED = 4;

    /** Opens a connection; returns its reference. The last argument is always true. */
    String connect(String host, int port, String user, String password, int timeout, String options, boolean always)
            throws ProviderException;

    void close(String connRef) throws ProviderException;

    /** Ends the provider; the bridge makes a new object for the next call of its reference. */
    void terminate() throws ProviderException;

    /** A text that names the capabilities present: CanStageFiles, CanReserveHosts, CanSpecifyHosts, CanRestartJobs. */
    String getCapabilities(String connRef) throws ProviderException;

    int getNumNodes(String connRef, Map<String, Object> job) throws ProviderException;

    String startJob(String connRef, Map<String, Object> job) throws ProviderException;

    /** The usable hosts as one text (a comma list), or null for none. */
    String getHostList(String connRef, String[] resources, String[] hosts) throws ProviderException;

    /** The reservation's reference and the reserved host's name. */
    String[] reserveHost(String connRef, String[] resources, String[] hosts) throws ProviderException;

    void freeReservedHost(String connRef, String reservation) throws ProviderException;

    void cancelJob(String connRef, String jobRef) throws ProviderException;

    int getJobStatus(String connRef, String jobRef) throws ProviderException;

    /** The job's own exit code (0 to 255), 256 plus N for a job signal N ended, -1 for one without an exit code. */
    int getJobExitStatus(String connRef, String jobRef) throws ProviderException;

    /** The job's execution host, or null before it runs. */
    String getJobHost(String connRef, String jobRef) throws ProviderException;

    /** Submit, start and end time in seconds since 1 January 1960, local time; 0 when not known. */
    double[] getJobTimes(String connRef, String jobRef) throws ProviderException;

    /** The references of the connection's jobs whose state changed since the previous call. */
    String[] getChangedJobs(String connRef) throws ProviderException;
}
