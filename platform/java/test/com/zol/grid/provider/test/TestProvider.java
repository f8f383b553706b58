package com.zol.grid.provider.test;

import com.zol.grid.provider.Provider;
import com.zol.grid.provider.ProviderException;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.logging.Logger;

/**
 * A provider for tests that does what its latest connection's options ask. The options are items
 * "method=action" separated by ';'. Each connect starts the provider afresh with its options in place of the
 * earlier ones (the bridge makes one provider object per provider reference, until terminate). Actions:
 * <ul>
 * <li>throw:N or throw:N:message: throws a ProviderException with reason N (message "reason N" when none);</li>
 * <li>plain:message: throws an IllegalStateException, which has no reason;</li>
 * <li>null: returns null (for an int method: 0);</li>
 * <li>short: returns an array one element shorter than usual;</li>
 * <li>value:V: returns V (an int for int methods; for getChangedJobs and reserveHost a comma list, empty items
 * kept).</li>
 * </ul>
 * The item "log=TEXT" logs TEXT at the start of every call; "trace=1" logs each call with its arguments.
 * Without an action a method answers: connect "test-N", getCapabilities "CanReserveHosts CanRestartJobs",
 * getNumNodes the job map's size, startJob "job-N", getHostList "hostA,hostB", reserveHost {"resv-N", "hostA"},
 * getJobStatus 1 (pending), getJobExitStatus 0, getJobHost "hostA", getJobTimes {1, 2, 3}, getChangedJobs the
 * jobs started and not cancelled.
 */
public final class TestProvider implements Provider {
    private static final Logger log = Logger.getLogger("com.zol.grid.provider.test");

    private final Map<String, String> script = new HashMap<>();
    private final List<String> jobs = new ArrayList<>();
    private int connections;
    private int reservations;
    private int started;

    private String act(String method, String args) throws ProviderException {
        String text = script.get("log");
        if (text != null)
            log.info(text);
        if ("1".equals(script.get("trace")))
            log.info(method + "(" + args + ")");
        String action = script.get(method);
        if (action == null)
            return null;
        if (action.startsWith("throw:")) {
            String[] parts = action.split(":", 3);
            int reason = Integer.parseInt(parts[1]);
            throw new ProviderException(reason, parts.length > 2 ? parts[2] : "reason " + reason);
        }
        if (action.startsWith("plain:"))
            throw new IllegalStateException(action.substring(6));
        return action;
    }

    private static boolean isValue(String action) {
        return action != null && action.startsWith("value:");
    }

    private static String value(String action) {
        return action.substring(6);
    }

    private String text(String action, String usual) {
        if ("null".equals(action))
            return null;
        return isValue(action) ? value(action) : usual;
    }

    private int number(String action, int usual) {
        if ("null".equals(action))
            return 0;
        return isValue(action) ? Integer.parseInt(value(action)) : usual;
    }

    private static String[] items(String list) {
        return list.split(",", -1);
    }

    @Override
    public String connect(String host, int port, String user, String password, int timeout, String options,
            boolean always) throws ProviderException {
        script.clear();
        jobs.clear();
        connections = reservations = started = 0;
        if (options != null)
            for (String item : options.split(";")) {
                int equals = item.indexOf('=');
                if (equals > 0)
                    script.put(item.substring(0, equals), item.substring(equals + 1));
            }
        String action = act("connect", host + "," + port + "," + user + "," + timeout + "," + always);
        return text(action, "test-" + (++connections));
    }

    @Override
    public void close(String connRef) throws ProviderException {
        act("close", connRef);
    }

    @Override
    public void terminate() throws ProviderException {
        act("terminate", "");
    }

    @Override
    public String getCapabilities(String connRef) throws ProviderException {
        return text(act("getCapabilities", connRef), "CanReserveHosts CanRestartJobs");
    }

    @Override
    public int getNumNodes(String connRef, Map<String, Object> job) throws ProviderException {
        return number(act("getNumNodes", connRef), job == null ? -1 : job.size());
    }

    @Override
    public String startJob(String connRef, Map<String, Object> job) throws ProviderException {
        String action = act("startJob", connRef);
        String ref = text(action, "job-" + (++started));
        if (ref != null && !ref.isEmpty())
            jobs.add(ref);
        return ref;
    }

    @Override
    public String getHostList(String connRef, String[] resources, String[] hosts) throws ProviderException {
        return text(act("getHostList", String.join("+", resources) + "/" + String.join("+", hosts)),
                "hostA,hostB");
    }

    @Override
    public String[] reserveHost(String connRef, String[] resources, String[] hosts) throws ProviderException {
        String action = act("reserveHost", String.join("+", resources) + "/" + String.join("+", hosts));
        if ("null".equals(action))
            return null;
        if (isValue(action))
            return items(value(action));
        String ref = "resv-" + (++reservations);
        return "short".equals(action) ? new String[] {ref} : new String[] {ref, "hostA"};
    }

    @Override
    public void freeReservedHost(String connRef, String reservation) throws ProviderException {
        act("freeReservedHost", reservation);
    }

    @Override
    public void cancelJob(String connRef, String jobRef) throws ProviderException {
        jobs.remove(jobRef);
        act("cancelJob", jobRef);
    }

    @Override
    public int getJobStatus(String connRef, String jobRef) throws ProviderException {
        return number(act("getJobStatus", jobRef), PENDING);
    }

    @Override
    public int getJobExitStatus(String connRef, String jobRef) throws ProviderException {
        return number(act("getJobExitStatus", jobRef), 0);
    }

    @Override
    public String getJobHost(String connRef, String jobRef) throws ProviderException {
        return text(act("getJobHost", jobRef), "hostA");
    }

    @Override
    public double[] getJobTimes(String connRef, String jobRef) throws ProviderException {
        String action = act("getJobTimes", jobRef);
        if ("null".equals(action))
            return null;
        return "short".equals(action) ? new double[] {1, 2} : new double[] {1, 2, 3};
    }

    @Override
    public String[] getChangedJobs(String connRef) throws ProviderException {
        String action = act("getChangedJobs", connRef);
        if ("null".equals(action))
            return null;
        return isValue(action) ? items(value(action)) : jobs.toArray(new String[0]);
    }
}
