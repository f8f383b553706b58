package com.zol.grid.provider.test;

/**
 * A bridge for tests that lacks most methods: it has connect, close, getJobStatus (2, running) and getChangedJobs
 * (one job, "a"), and nothing else, so that a caller meets a missing method after a found one.
 */
public final class PartialBridge {
    private PartialBridge() {
    }

    public static String connect(String provRef, String host, int port, String user, String password, int timeout,
            String options, boolean always) {
        return "partial";
    }

    public static void close(String provRef, String connRef) {
    }

    public static int getJobStatus(String provRef, String connRef, String jobRef) {
        return 2;
    }

    public static String[] getChangedJobs(String provRef, String connRef) {
        return new String[] {"a"};
    }
}
