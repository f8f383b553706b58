/*
 * The host's records for host queries and job status: hosts (gridhost) and
 * jobrun fill and read them. Plain C so that any caller can include it.
 */
#ifndef CLUSTEX_HOSTRECORDS_H
#define CLUSTEX_HOSTRECORDS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct hostQuery hostQuery;
typedef struct hostJobStatus hostJobStatus;

/* What getHostList and resvHost ask for. A list is a comma list; it is present when its length is not 0. */
struct hostQuery {
    int32_t size;                 /* not read */
    const char16_t *resources;    /* resource requirements */
    int32_t resourcesLength;
    const char16_t *hosts;        /* candidate hosts */
    int32_t hostsLength;
};

/* One job's state as getJobStatus fills it; freeJobStatus frees hosts and clears the record. */
struct hostJobStatus {
    int32_t size;                 /* left 0 by getJobStatus */
    int32_t state;                /* 0 undetermined, 1 pending, 2 running, 3 done, 4 failed */
    char16_t *hosts;              /* execution hosts, NUL-terminated pool text of the instance, or NULL */
    int32_t hostsLength;          /* characters */
    double submitTime;            /* as the provider gives them */
    double startTime;
    double endTime;
    int32_t exitCode;             /* the job's own, 0-255; 256 + N when signal N ended it; -1 when the job has
                                     none of its own or the provider does not know it */
};

#ifdef __cplusplus
}
#endif

#endif
