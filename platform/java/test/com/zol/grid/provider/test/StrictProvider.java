package com.zol.grid.provider.test;

import com.zol.grid.provider.Provider;
import com.zol.grid.provider.ProviderException;
import com.zol.grid.provider.local.LocalProvider;
import java.util.Map;
import java.util.Set;

/**
 * The local-process provider, held to the job map the provider interface names: a job map with any other key is
 * refused with reason 2 ("unknown job map key K"), as a third-party provider that checks its input would.
 */
public final class StrictProvider implements Provider {
    private static final Set<String> JOB_MAP_KEYS = Set.of("ZOL-JobName", "ZOL-Command", "ZOL-Arguments",
            "ZOL-Resources", "ZOL-JobOpts", "ZOL-ARM4Corr", "ZOL-IsRestartJob", "ZOL-IsBatchJob", "ZOL-IsMpiJob",
            "ZOL-StageInList", "ZOL-StageOutList", "ZOL-HostList");

    private final LocalProvider local = new LocalProvider();

    private static Map<String, Object> checked(Map<String, Object> job) throws ProviderException {
        for (String key : job.keySet())
            if (!JOB_MAP_KEYS.contains(key))
                throw new ProviderException(ProviderException.INVALID_PARAMETER, "unknown job map key " + key);
        return job;
    }

    @Override
    public String connect(String host, int port, String user, String password, int timeout, String options,
            boolean always) throws ProviderException {
        return local.connect(host, port, user, password, timeout, options, always);
    }

    @Override
    public void close(String connRef) throws ProviderException {
        local.close(connRef);
    }

    @Override
    public void terminate() throws ProviderException {
        local.terminate();
    }

    @Override
    public String getCapabilities(String connRef) throws ProviderException {
        return local.getCapabilities(connRef);
    }

    @Override
    public int getNumNodes(String connRef, Map<String, Object> job) throws ProviderException {
        return local.getNumNodes(connRef, checked(job));
    }

    @Override
    public String startJob(String connRef, Map<String, Object> job) throws ProviderException {
        return local.startJob(connRef, checked(job));
    }

    @Override
    public String getHostList(String connRef, String[] resources, String[] hosts) throws ProviderException {
        return local.getHostList(connRef, resources, hosts);
    }

    @Override
    public String[] reserveHost(String connRef, String[] resources, String[] hosts) throws ProviderException {
        return local.reserveHost(connRef, resources, hosts);
    }

    @Override
    public void freeReservedHost(String connRef, String reservation) throws ProviderException {
        local.freeReservedHost(connRef, reservation);
    }

    @Override
    public void cancelJob(String connRef, String jobRef) throws ProviderException {
        local.cancelJob(connRef, jobRef);
    }

    @Override
    public int getJobStatus(String connRef, String jobRef) throws ProviderException {
        return local.getJobStatus(connRef, jobRef);
    }

    @Override
    public int getJobExitStatus(String connRef, String jobRef) throws ProviderException {
        return local.getJobExitStatus(connRef, jobRef);
    }

    @Override
    public String getJobHost(String connRef, String jobRef) throws ProviderException {
        return local.getJobHost(connRef, jobRef);
    }

    @Override
    public double[] getJobTimes(String connRef, String jobRef) throws ProviderException {
        return local.getJobTimes(connRef, jobRef);
    }

    @Override
    public String[] getChangedJobs(String connRef) throws ProviderException {
        return local.getChangedJobs(connRef);
    }
}
