/*
 * What belongs to the local batch service only, apart from LSF's API: its
 * settings, and controls for tests and for people who want to shape their
 * local grid.
 *
 * Where the cluster is: the library talks to the local batch service
 * (lsfbatchd). Settings, read from the environment at each call:
 *   LSF_LOCAL_SOCKET    path of the service's Unix socket
 *                       (default /run/lsflocal/lsfbatchd.sock for root,
 *                       /tmp/lsflocal-<uid>/lsfbatchd.sock for others)
 *   LSF_LOCAL_STATEDIR  state folder of a service the library starts
 *                       (default /var/lib/lsflocal for root,
 *                       /tmp/lsflocal-<uid>/state for others)
 *   LSF_LOCAL_CONF      cluster configuration file of a service the library
 *                       starts (default <statedir>/cluster.conf when present,
 *                       else one host named after this machine, one slot per
 *                       core, and the queue "normal")
 *   LSF_LOCAL_DAEMON    the service program (default lsfbatchd next to the
 *                       library, or in ../bin relative to it)
 *   LSF_LOCAL_NOSTART   when set to 1, never start the service
 *   LSF_LOCAL_ROOT_SOCKET  the machine's root service, which a user who is
 *                       not root and names no socket uses when it answers
 *                       (default /run/lsflocal/lsfbatchd.sock)
 *   LSF_LOCAL_TIMEOUT   seconds a call waits to connect and for each answer
 *                       (default 30); then it fails with LSBE_TIME_OUT
 * The first call that finds no service answering starts one with these
 * settings and waits until it answers; when it cannot, the call fails with
 * lsberrno LSBE_CONN_REFUSED (or lserrno LSE_LIM_DOWN) and the text says why.
 * A service that runs as neither root nor the caller, or a folder of the
 * caller's own service that another user owns or may write in, is refused
 * with lsberrno LSBE_UNTRUSTED before anything is sent.
 *
 * The controls below: the service takes them only from its own user
 * (otherwise -1 with lsberrno LSBE_PERMISSION). Every call returns 0 on
 * success, or -1 with lsberrno set. The command-line client lsfctl gives the
 * same controls.
 *
 * Tests that run in parallel each give the service its own folder:
 *   setenv LSF_LOCAL_SOCKET=<tmp>/sock, LSF_LOCAL_STATEDIR=<tmp>/state
 *   (and LSF_LOCAL_CONF=<tmp>/cluster.conf for a cluster of their own), then
 *   call lsflocal_shutdown() at the end. lsftestgrid.h does this for C++ tests.
 *
 * Configuration file (one statement a line, '#' starts a comment):
 *   host NAME [slots=N] [ncpus=N] [userlimit=N] [type=T] [model=M] [mem=MB]
 *             [resources=a,b,...]
 *   queue NAME [hostlimit=N] [userlimit=N] [slots=N] [share=N] [priority=N]
 *              [users=a,b,...] [closed]
 *   resource NAME        (a boolean resource known to the cluster)
 *   reservations maxhours=N   (the longest window a reservation holds; 24)
 * Limits not given are unlimited (INFINIT_INT).
 *
 * Columns of the batched job query (lsb_queryjobinfo_ext) that the local
 * service knows: LSFLOCAL_COL_*. A record carries the job ID always, and the
 * members of the columns asked for.
 */
#ifndef LSFLOCAL_H
#define LSFLOCAL_H

#include "lsbatch.h"

#ifdef __cplusplus
extern "C" {
#endif

#define LSFLOCAL_COL_JOBID 0
#define LSFLOCAL_COL_STATUS 1      /* status */
#define LSFLOCAL_COL_USER 2        /* user */
#define LSFLOCAL_COL_QUEUE 3       /* submit.queue */
#define LSFLOCAL_COL_NUM_EXHOSTS 4 /* numExHosts */
#define LSFLOCAL_COL_EXHOSTS 5     /* exHosts, numExHosts */
#define LSFLOCAL_COL_TIMES 6       /* submitTime, startTime, endTime */
#define LSFLOCAL_COL_EXIT 7        /* exitStatus, exitInfo */
#define LSFLOCAL_COL_REASONS 8     /* reasonTb, numReasons, reasons */
#define LSFLOCAL_COL_COUNT 9

/* Sets the status bits the service adds to a host's own (HOST_STAT_FULL it
 * computes itself). A host with any added bit runs no new job. */
int lsflocal_set_host_status(const char *host, int bits);
/* Sets a host's slots and per-user slot limit (INFINIT_INT: none; -1: keep). */
int lsflocal_set_host_limits(const char *host, int maxJobs, int userJobLimit);
/* Adds a host (or changes an existing one) with slots and boolean resources
 * ("a,b" or NULL). */
int lsflocal_add_host(const char *host, int slots, const char *resources);
/* Sets a queue's limits and share, making the queue when it does not exist
 * (INFINIT_INT: none; -1: keep). */
int lsflocal_set_queue(const char *queue, int hostJobLimit, int userJobLimit, int maxJobs, int slotShare);
/* Opens (1) or closes (0) a queue. */
int lsflocal_set_queue_open(const char *queue, int open);
/* Removes a queue: it has no record any more. */
int lsflocal_remove_queue(const char *queue);
/* Makes the next count calls of operation fail with error (a batch error
 * number; for "loadinfo" and "gethostinfo" a LIM error number). operation:
 * "submit", "reserve", "unreserve", "hostinfo", "queueinfo", "jobinfo",
 * "kill", "loadinfo", "gethostinfo". count 0 clears it. */
int lsflocal_fail_next(const char *operation, int count, int error);
/* Gives a pending job these pending reasons in place of its own (count 0:
 * back to its own). */
int lsflocal_set_pend_reasons(LS_LONG_INT jobId, int count, const int *reasons);
/* The service's view as text (hosts, queues, jobs, reservations, injected
 * failures); the buffer belongs to the library. NULL on failure. */
char *lsflocal_dump(void);
/* Stops the service that the settings name and waits until it has gone.
 * 0 also when none was running. Jobs that run go on under their supervisors;
 * their end is recorded when the service runs again. */
int lsflocal_shutdown(void);
/* Whether a service answers on the socket the settings name (1) or not (0);
 * never starts one. */
int lsflocal_ping(void);

#ifdef __cplusplus
}
#endif

#endif
