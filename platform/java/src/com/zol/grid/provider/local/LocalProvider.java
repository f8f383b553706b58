package com.zol.grid.provider.local;

import com.zol.grid.provider.Provider;
import com.zol.grid.provider.ProviderException;
import java.io.File;
import java.io.IOException;
import java.net.InetAddress;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.time.Instant;
import java.time.ZoneId;
import java.util.ArrayDeque;
import java.util.ArrayList;
import java.util.Deque;
import java.util.HashMap;
import java.util.HashSet;
import java.util.Iterator;
import java.util.LinkedHashMap;
import java.util.LinkedHashSet;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import java.util.Set;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.TimeUnit;
import java.util.logging.Logger;

/**
 * A provider that runs each job as a process of this machine, as the user the Java VM runs as: /bin/sh reads the
 * job's command and its arguments joined by blanks, as a batch system's shell would. As many jobs run at once as
 * the machine has processors (the slot count); later ones wait, pending, for a slot. Its host list, its
 * reservations and every job's execution host are this machine.
 *
 * <p>Job options, KEY=value items separated by blanks or commas: RUNLIMIT=seconds ends a job that runs longer;
 * OUTPUT=file appends the job's standard output and error to the file (without it they are discarded). A
 * connection takes no options; its host, when given, must be this machine (or "localhost"), and its user, when
 * given, the user the VM runs as.
 *
 * <p>Each state a job goes through is handed out by one getChangedJobs call: a job that started and ended between
 * two calls is reported running in one pass and ended in the next, so that the host always hears of its run.
 * A job runs on when its connection closes; jobs still waiting for a slot are dropped with it.
 *
 * <p>A job's exit code is its own (0 to 255), 256 plus N when signal N ended it (also the provider's own kill), and
 * -1 when it has none (it could not start, or was withdrawn before it ran). A process that a signal ends reads as
 * 128 plus the signal's number here, as a shell reports it: an exit code from 129 to 192 is taken for that signal.
 *
 * <p>A job stays known, ended or not, until its host releases it with cancelJob (which kills it first when it
 * still runs, and withdraws it when it waits for a slot) or closes its connection, however long that takes and
 * however far apart the status passes come: its host may follow it, and nothing the provider is handed tells a
 * job its host follows from one it launched for nobody. A released job reads as the batch system's record of an
 * ended job does (a killed one with the kill's signal, a withdrawn one without an exit code) until nobody has asked
 * for it for ten minutes; then it is forgotten. Calls look only at the jobs whose state changed and, for the
 * forgetting, at the released jobs asked for least recently.
 */
public final class LocalProvider implements Provider {
    private static final Logger log = Logger.getLogger("com.zol.grid.provider.local");
    private static final String CAPABILITIES = "CanReserveHosts CanRestartJobs";
    private static final double SECONDS_1960_TO_1970 = 3653.0 * 86400.0;
    private static final File NO_INPUT = new File("/dev/null");
    private static final int SHELL_SIGNAL = 128; // a signalled process's exit value: this plus the signal
    private static final int LAST_SIGNAL = 64;
    private static final int EXIT_SIGNAL = 256; // a job's exit code when a signal ended it: this plus the signal

    /** How long a released job stays readable after it was last asked for (tests shorten it). */
    static volatile long keepEndedMillis = TimeUnit.MINUTES.toMillis(10);

    private final String hostName = localHostName();
    private final String userName = System.getProperty("user.name", "");
    private final int slots = Math.max(1, Runtime.getRuntime().availableProcessors());
    private final Map<String, Connection> connections = new HashMap<>();
    private final Deque<Job> waiting = new ArrayDeque<>();
    private int running;
    private long lastConnection;
    private long lastJob;
    private long lastReservation;

    private static final class Connection {
        final Map<String, Job> jobs = new LinkedHashMap<>();
        final Set<String> reservations = new HashSet<>();
        final Set<Job> changed = new LinkedHashSet<>(); // jobs with a state not handed out yet
        final List<Job> handedOut = new ArrayList<>(); // the jobs the last getChangedJobs handed out
        // The released jobs, the one asked for least recently first: the ones it forgets in time.
        final Set<Job> released = new LinkedHashSet<>();
    }

    private static final class Job {
        final String ref;
        final Connection connection;
        final String commandLine;
        final File output;
        final long runLimit;
        final List<Integer> states = new ArrayList<>(List.of(PENDING)); // every state it went through
        int reported; // index in states of the one getChangedJobs handed out last
        int passState = -1; // what the last getChangedJobs reported, until getJobStatus reads it
        long lastAsked; // once released: when it was released, or a call named it later
        Process process;
        int exitCode = -1;
        double submitTime;
        double startTime;
        double endTime;

        Job(String ref, Connection connection, String commandLine, File output, long runLimit) {
            this.ref = ref;
            this.connection = connection;
            this.commandLine = commandLine;
            this.output = output;
            this.runLimit = runLimit;
        }

        int state() {
            return states.get(states.size() - 1);
        }

        boolean released() {
            return connection.released.contains(this);
        }

        boolean hasEnded() {
            return state() == DONE || state() == FAILED;
        }

        // A new state, handed out by a status pass unless the job was released or its connection closed.
        void moveTo(int state) {
            states.add(state);
            if (connection.jobs.get(ref) == this && !released())
                connection.changed.add(this);
        }

        // Someone asked for it: a released one is forgotten last.
        void asked() {
            if (connection.released.remove(this)) {
                lastAsked = System.nanoTime();
                connection.released.add(this);
            }
        }
    }

    @Override
    public synchronized String connect(String host, int port, String user, String password, int timeout,
            String options, boolean always) throws ProviderException {
        if (!isEmpty(host) && !isThisHost(host))
            throw new ProviderException(ProviderException.COMMUNICATION,
                    "host " + host + " is not this machine: jobs run on " + hostName + " only");
        if (!isEmpty(user) && !user.equals(userName))
            throw new ProviderException(ProviderException.NOT_AUTHORIZED,
                    "jobs run as " + userName + " only, not as " + user);
        if (!isEmpty(options))
            throw new ProviderException(ProviderException.INVALID_PARAMETER,
                    "a connection takes no options: " + options);
        String ref = "local-" + (++lastConnection);
        connections.put(ref, new Connection());
        log.fine("connection " + ref + " opened");
        return ref;
    }

    @Override
    public synchronized void close(String connRef) throws ProviderException {
        Connection connection = connection(connRef);
        connections.remove(connRef);
        waiting.removeIf(job -> connection.jobs.get(job.ref) == job);
        log.fine("connection " + connRef + " closed");
    }

    @Override
    public synchronized void terminate() {
        connections.clear();
        waiting.clear();
        log.fine("provider ended");
    }

    @Override
    public synchronized String getCapabilities(String connRef) throws ProviderException {
        connection(connRef);
        return CAPABILITIES;
    }

    @Override
    public synchronized int getNumNodes(String connRef, Map<String, Object> job) throws ProviderException {
        connection(connRef);
        return slots;
    }

    @Override
    public synchronized String startJob(String connRef, Map<String, Object> job) throws ProviderException {
        Connection connection = connection(connRef);
        String command = text(job, "ZOL-Command");
        if (isEmpty(command))
            throw new ProviderException(ProviderException.INVALID_PARAMETER, "the job has no command");
        String[] hosts = list(job, "ZOL-HostList");
        if (hosts.length > 0 && !anyThisHost(hosts))
            throw new ProviderException(ProviderException.INVALID_RESOURCE,
                    "no eligible host: jobs run on " + hostName + " only");
        StringBuilder line = new StringBuilder(command);
        for (String argument : list(job, "ZOL-Arguments"))
            line.append(' ').append(argument);

        long runLimit = 0;
        File output = null;
        String options = text(job, "ZOL-JobOpts");
        for (String item : isEmpty(options) ? new String[0] : options.trim().split("[\\s,]+")) {
            int equals = item.indexOf('=');
            String key = (equals < 0 ? item : item.substring(0, equals)).toUpperCase(Locale.ROOT);
            String value = equals < 0 ? "" : item.substring(equals + 1);
            if (key.equals("RUNLIMIT") && value.matches("[0-9]{1,9}") && Long.parseLong(value) > 0)
                runLimit = Long.parseLong(value);
            else if (key.equals("OUTPUT") && !value.isEmpty())
                output = new File(value);
            else
                throw new ProviderException(ProviderException.INVALID_PARAMETER, "invalid job option: " + item);
        }

        Job started = new Job(Long.toString(++lastJob), connection, line.toString(), output, runLimit);
        started.submitTime = now();
        connection.jobs.put(started.ref, started);
        waiting.add(started);
        log.info("job " + started.ref + " submitted: " + started.commandLine);
        dispatch();
        return started.ref;
    }

    @Override
    public synchronized String getHostList(String connRef, String[] resources, String[] hosts)
            throws ProviderException {
        connection(connRef);
        return hosts == null || hosts.length == 0 || anyThisHost(hosts) ? hostName : null;
    }

    @Override
    public synchronized String[] reserveHost(String connRef, String[] resources, String[] hosts)
            throws ProviderException {
        Connection connection = connection(connRef);
        if (hosts != null && hosts.length > 0 && !anyThisHost(hosts))
            throw new ProviderException(ProviderException.INVALID_RESOURCE,
                    "no eligible host: reservations are of " + hostName + " only");
        String ref = "resv-" + (++lastReservation);
        connection.reservations.add(ref);
        log.info("reservation " + ref + " of " + hostName);
        return new String[] {ref, hostName};
    }

    @Override
    public synchronized void freeReservedHost(String connRef, String reservation) throws ProviderException {
        if (!connection(connRef).reservations.remove(reservation))
            throw new ProviderException(ProviderException.INVALID_PARAMETER, "unknown reservation " + reservation);
        log.info("reservation " + reservation + " freed");
    }

    @Override
    public synchronized void cancelJob(String connRef, String jobRef) throws ProviderException {
        Connection connection = connection(connRef);
        Job job = job(connection, jobRef);
        if (job.released())
            return;
        connection.changed.remove(job);
        job.lastAsked = System.nanoTime();
        connection.released.add(job);
        if (waiting.remove(job)) {
            job.endTime = now();
            job.moveTo(FAILED);
            log.info("job " + jobRef + " withdrawn before it ran");
        } else if (job.process != null && job.process.isAlive()) {
            kill(job.process);
            log.info("job " + jobRef + " killed");
        }
    }

    @Override
    public synchronized int getJobStatus(String connRef, String jobRef) throws ProviderException {
        Job job = job(connection(connRef), jobRef);
        int state = job.passState >= 0 ? job.passState : job.state();
        job.passState = -1;
        return state;
    }

    @Override
    public synchronized int getJobExitStatus(String connRef, String jobRef) throws ProviderException {
        return job(connection(connRef), jobRef).exitCode;
    }

    @Override
    public synchronized String getJobHost(String connRef, String jobRef) throws ProviderException {
        return job(connection(connRef), jobRef).process != null ? hostName : null;
    }

    @Override
    public synchronized double[] getJobTimes(String connRef, String jobRef) throws ProviderException {
        Job job = job(connection(connRef), jobRef);
        return new double[] {job.submitTime, job.startTime, job.endTime};
    }

    @Override
    public synchronized String[] getChangedJobs(String connRef) throws ProviderException {
        Connection connection = connection(connRef);
        for (Job job : connection.handedOut)
            job.passState = -1;
        connection.handedOut.clear();
        List<String> changed = new ArrayList<>();
        for (Iterator<Job> it = connection.changed.iterator(); it.hasNext();) {
            Job job = it.next();
            job.passState = job.states.get(++job.reported);
            connection.handedOut.add(job);
            changed.add(job.ref);
            if (job.reported == job.states.size() - 1)
                it.remove();
        }
        return changed.toArray(new String[0]);
    }

    // Drops the released jobs that have ended and that nobody has asked for for longer than they are kept.
    private static void forgetReleased(Connection connection) {
        long now = System.nanoTime();
        long kept = TimeUnit.MILLISECONDS.toNanos(keepEndedMillis);
        for (Iterator<Job> it = connection.released.iterator(); it.hasNext();) {
            Job job = it.next();
            if (now - job.lastAsked < kept)
                break;
            if (!job.hasEnded())
                continue; // killed, its end still to come
            it.remove();
            connection.jobs.remove(job.ref, job);
        }
    }

    // Starts waiting jobs while slots are free.
    private void dispatch() {
        while (running < slots && !waiting.isEmpty())
            launch(waiting.poll());
    }

    private void launch(Job job) {
        ProcessBuilder builder = new ProcessBuilder("/bin/sh", "-c", job.commandLine);
        builder.redirectInput(NO_INPUT);
        if (job.output != null) {
            builder.redirectErrorStream(true);
            builder.redirectOutput(ProcessBuilder.Redirect.appendTo(job.output));
        } else {
            builder.redirectOutput(ProcessBuilder.Redirect.DISCARD);
            builder.redirectError(ProcessBuilder.Redirect.DISCARD);
        }
        try {
            job.process = builder.start();
        } catch (IOException | RuntimeException e) {
            job.endTime = now();
            job.moveTo(FAILED);
            log.warning("job " + job.ref + " cannot start: " + e.getMessage());
            return;
        }
        ++running;
        job.startTime = now();
        job.moveTo(RUNNING);
        log.info("job " + job.ref + " running as process " + job.process.pid());
        if (job.runLimit > 0)
            CompletableFuture.delayedExecutor(job.runLimit, TimeUnit.SECONDS).execute(() -> overRunLimit(job));
        job.process.onExit().thenAccept(process -> ended(job, process.exitValue()));
    }

    private synchronized void ended(Job job, int exitValue) {
        --running;
        boolean signalled = exitValue > SHELL_SIGNAL && exitValue <= SHELL_SIGNAL + LAST_SIGNAL;
        job.exitCode = signalled ? EXIT_SIGNAL + exitValue - SHELL_SIGNAL : exitValue;
        job.endTime = now();
        job.moveTo(exitValue == 0 ? DONE : FAILED);
        log.info("job " + job.ref + " ended " + (signalled ? "by signal " + (exitValue - SHELL_SIGNAL)
                : "with exit code " + exitValue));
        dispatch();
    }

    private synchronized void overRunLimit(Job job) {
        if (job.process.isAlive()) {
            log.info("job " + job.ref + " ran longer than " + job.runLimit + " seconds: killed");
            kill(job.process);
        }
    }

    private static void kill(Process process) {
        process.descendants().forEach(ProcessHandle::destroyForcibly);
        process.destroyForcibly();
    }

    // The connection a call names, rid of the released jobs nobody asks for any more.
    private Connection connection(String connRef) throws ProviderException {
        Connection connection = connRef == null ? null : connections.get(connRef);
        if (connection == null)
            throw new ProviderException(ProviderException.INVALID_PARAMETER, "unknown connection " + connRef);
        forgetReleased(connection);
        return connection;
    }

    // The job a call names, now asked for.
    private static Job job(Connection connection, String jobRef) throws ProviderException {
        Job job = jobRef == null ? null : connection.jobs.get(jobRef);
        if (job == null)
            throw new ProviderException(ProviderException.INVALID_PARAMETER, "unknown job " + jobRef);
        job.asked();
        return job;
    }

    private boolean isThisHost(String host) {
        return host.equalsIgnoreCase(hostName) || host.equalsIgnoreCase("localhost");
    }

    private boolean anyThisHost(String[] hosts) {
        for (String host : hosts)
            if (host != null && isThisHost(host))
                return true;
        return false;
    }

    private static boolean isEmpty(String text) {
        return text == null || text.isEmpty();
    }

    private static String text(Map<String, Object> job, String key) {
        Object value = job == null ? null : job.get(key);
        return value instanceof String ? (String) value : null;
    }

    private static String[] list(Map<String, Object> job, String key) {
        Object value = job == null ? null : job.get(key);
        return value instanceof String[] ? (String[]) value : new String[0];
    }

    // Seconds since 1 January 1960 in local time.
    private static double now() {
        Instant instant = Instant.now();
        int offset = ZoneId.systemDefault().getRules().getOffset(instant).getTotalSeconds();
        return instant.getEpochSecond() + instant.getNano() / 1e9 + offset + SECONDS_1960_TO_1970;
    }

    private static String localHostName() {
        try {
            String name = Files.readString(Path.of("/proc/sys/kernel/hostname"), StandardCharsets.UTF_8).trim();
            if (!name.isEmpty())
                return name;
        } catch (IOException | RuntimeException e) {
            // not Linux: ask the resolver
        }
        try {
            return InetAddress.getLocalHost().getHostName();
        } catch (IOException e) {
            return "localhost";
        }
    }
}
