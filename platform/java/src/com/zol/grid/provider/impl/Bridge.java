package com.zol.grid.provider.impl;

import com.zol.grid.provider.Provider;
import com.zol.grid.provider.ProviderException;
import com.zol.vx.util.logOutput;
import java.util.HashMap;
import java.util.Map;

/**
 * The static entry points the grid extension calls. The first argument of each names the provider: the class
 * name of a {@link Provider}, optionally followed by '#' and a text that tells providers of one class apart. Each
 * such reference has a provider object of its own, made on its first call through the calling thread's context
 * class loader and kept until {@link #terminate} of that reference. Every other argument is handed to that
 * provider unchanged, and so are its exceptions.
 */
public final class Bridge {
    private static final Map<String, Provider> providers = new HashMap<>();

    static {
        logOutput.install();
    }

    private Bridge() {
    }

    private static synchronized Provider provider(String provRef) throws ProviderException {
        if (provRef == null || provRef.isEmpty())
            throw new ProviderException(ProviderException.INVALID_PARAMETER, "no provider class named");
        Provider made = providers.get(provRef);
        if (made == null) {
            int mark = provRef.indexOf('#');
            made = make(mark < 0 ? provRef : provRef.substring(0, mark));
            providers.put(provRef, made);
        }
        return made;
    }

    // The class is checked before anything of it runs: only a Provider's initialisers and constructor are run.
    private static Provider make(String className) throws ProviderException {
        ClassLoader loader = Thread.currentThread().getContextClassLoader();
        if (loader == null)
            loader = Bridge.class.getClassLoader();
        try {
            Class<?> found = Class.forName(className, false, loader);
            if (!Provider.class.isAssignableFrom(found))
                throw new ProviderException(ProviderException.BAD_PROVIDER_CLASS,
                        "class " + className + " is not a grid provider");
            return found.asSubclass(Provider.class).getConstructor().newInstance();
        } catch (ReflectiveOperationException | LinkageError | RuntimeException e) {
            Throwable why = e.getCause() != null ? e.getCause() : e;
            throw new ProviderException(ProviderException.BAD_PROVIDER_CLASS,
                    "cannot make provider class " + className + ": " + why, e);
        }
    }

    public static String connect(String provRef, String host, int port, String user, String password, int timeout,
            String options, boolean always) throws ProviderException {
        return provider(provRef).connect(host, port, user, password, timeout, options, always);
    }

    public static void close(String provRef, String connRef) throws ProviderException {
        provider(provRef).close(connRef);
    }

    public static void terminate(String provRef) throws ProviderException {
        Provider ended;
        synchronized (Bridge.class) {
            ended = providers.remove(provRef);
        }
        if (ended != null)
            ended.terminate();
    }

    public static String getCapabilities(String provRef, String connRef) throws ProviderException {
        return provider(provRef).getCapabilities(connRef);
    }

    @SuppressWarnings("unchecked")
    public static int getNumNodes(String provRef, String connRef, Map<?, ?> job) throws ProviderException {
        return provider(provRef).getNumNodes(connRef, (Map<String, Object>) job);
    }

    @SuppressWarnings("unchecked")
    public static String startJob(String provRef, String connRef, Map<?, ?> job) throws ProviderException {
        return provider(provRef).startJob(connRef, (Map<String, Object>) job);
    }

    public static String getHostList(String provRef, String connRef, String[] resources, String[] hosts)
            throws ProviderException {
        return provider(provRef).getHostList(connRef, resources, hosts);
    }

    public static String[] reserveHost(String provRef, String connRef, String[] resources, String[] hosts)
            throws ProviderException {
        return provider(provRef).reserveHost(connRef, resources, hosts);
    }

    public static void freeReservedHost(String provRef, String connRef, String reservation)
            throws ProviderException {
        provider(provRef).freeReservedHost(connRef, reservation);
    }

    public static void cancelJob(String provRef, String connRef, String jobRef) throws ProviderException {
        provider(provRef).cancelJob(connRef, jobRef);
    }

    public static int getJobStatus(String provRef, String connRef, String jobRef) throws ProviderException {
        return provider(provRef).getJobStatus(connRef, jobRef);
    }

    public static int getJobExitStatus(String provRef, String connRef, String jobRef) throws ProviderException {
        return provider(provRef).getJobExitStatus(connRef, jobRef);
    }

    public static String getJobHost(String provRef, String connRef, String jobRef) throws ProviderException {
        return provider(provRef).getJobHost(connRef, jobRef);
    }

    public static double[] getJobTimes(String provRef, String connRef, String jobRef) throws ProviderException {
        return provider(provRef).getJobTimes(connRef, jobRef);
    }

    public static String[] getChangedJobs(String provRef, String connRef) throws ProviderException {
        return provider(provRef).getChangedJobs(connRef);
    }
}
