/*
 * Controls of the local batch service, for tests and for people who want to
 * shape their local grid. The service takes them only from its own user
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
 * Limits not given are unlimited (INFINIT_INT).
 */
#ifndef LSF_LSFLOCAL_H
#define LSF_LSFLOCAL_H

#include "lsbatch.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Sets the status bits the service adds to a host's own (HOST_STAT_FULL it
 * computes itself). A host with any added bit runs no new job. */
LSF_API int lsflocal_set_host_status(const char *host, int bits);
/* Sets a host's slots and per-user slot limit (INFINIT_INT: none; -1: keep). */
LSF_API int lsflocal_set_host_limits(const char *host, int maxJobs, int userJobLimit);
/* Adds a host (or changes an existing one) with slots and boolean resources
 * ("a,b" or NULL). */
LSF_API int lsflocal_add_host(const char *host, int slots, const char *resources);
/* Sets a queue's limits and share, making the queue when it does not exist
 * (INFINIT_INT: none; -1: keep). */
LSF_API int lsflocal_set_queue(const char *queue, int hostJobLimit, int userJobLimit, int maxJobs, int slotShare);
/* Opens (1) or closes (0) a queue. */
LSF_API int lsflocal_set_queue_open(const char *queue, int open);
/* Removes a queue: it has no record any more. */
LSF_API int lsflocal_remove_queue(const char *queue);
/* Makes the next count calls of operation fail with error (a batch error
 * number; for "loadinfo" and "gethostinfo" a LIM error number). operation:
 * "submit", "reserve", "unreserve", "hostinfo", "queueinfo", "jobinfo",
 * "kill", "loadinfo", "gethostinfo". count 0 clears it. */
LSF_API int lsflocal_fail_next(const char *operation, int count, int error);
/* Gives a pending job these pending reasons in place of its own (count 0:
 * back to its own). */
LSF_API int lsflocal_set_pend_reasons(LS_LONG_INT jobId, int count, const int *reasons);
/* The service's view as text (hosts, queues, jobs, reservations, injected
 * failures); the buffer belongs to the library. NULL on failure. */
LSF_API char *lsflocal_dump(void);
/* Stops the service that the settings name and waits until it has gone.
 * 0 also when none was running. Jobs that run go on; their end is recorded
 * when the service runs again. */
LSF_API int lsflocal_shutdown(void);
/* Whether a service answers on the socket the settings name (1) or not (0);
 * never starts one. */
LSF_API int lsflocal_ping(void);

#ifdef __cplusplus
}
#endif

#endif
