/*
 * LSF client library, base API: host information, load information and the
 * LIM error number with its texts.
 *
 * Every record a function returns belongs to the library and stays valid until
 * the next call of the same function (or lsb_deinit); callers never free it.
 *
 * Builds for older client libraries define LSF_VERSION (9, 8, 7 or 6) before
 * including this header (default 9). The library binary is the same for every
 * version: LSF_VERSION only hides the names an older library lacks (see
 * lsbatch.h).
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
 * The first call that finds no service answering starts one with these
 * settings and waits until it answers; when it cannot, the call fails with
 * lsberrno LSBE_NO_SERVICE (or lserrno LSE_LIM_DOWN) and the text says why.
 */
#ifndef LSF_LSF_H
#define LSF_LSF_H

#include <stdint.h>
#include <time.h>

#ifndef LSF_VERSION
#define LSF_VERSION 9
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define LSF_API __attribute__((visibility("default")))

typedef int64_t LS_LONG_INT;

#define MAXHOSTNAMELEN 64
#define MAXLINELEN 512
#define INFINIT_INT 0x7fffffff

/* ls_loadinfo / ls_gethostinfo options */
#define EXACT 0x01   /* fail unless exactly the wanted number of hosts qualify */
#define OK_ONLY 0x02 /* only hosts whose load information service answers */

/* Load index positions in hostLoad.li */
enum {
    R15S = 0,
    R1M = 1,
    R15M = 2,
    UT = 3,
    PG = 4,
    IO = 5,
    LS = 6,
    IT = 7,
    TMP = 8,
    SWP = 9,
    MEM = 10,
    NBUILTINDEX = 11
};

/* hostLoad.status[0] bits */
#define LIM_UNAVAIL 0x00010000
#define LIM_LOCKEDU 0x00020000
#define LIM_BUSY 0x00000001

/* Host record of ls_gethostinfo. */
struct hostInfo {
    char hostName[MAXHOSTNAMELEN];
    char *hostType;
    char *hostModel;
    float cpuFactor;
    int maxCpus;    /* processors (cores) of the host */
    int maxMem;     /* MB */
    int maxSwap;    /* MB */
    int maxTmp;     /* MB */
    int nDisks;
    int nRes;
    char **resources; /* boolean resources of the host */
    int isServer;
};

/* Load record of ls_loadinfo. */
struct hostLoad {
    char hostName[MAXHOSTNAMELEN];
    int *status;  /* status[0]: LIM_* bits; 0 when the host is ok */
    float *li;    /* NBUILTINDEX load indices, positions R15S..MEM */
};

/* LIM error numbers (lserrno) */
#define LSE_NO_ERR 0
#define LSE_BAD_ARGS 1       /* bad argument */
#define LSE_MALLOC 2         /* out of memory */
#define LSE_LIM_DOWN 3       /* load information service not answering */
#define LSE_PROTOC_LIM 4     /* protocol error with the service */
#define LSE_SOCK_SYS 5       /* socket error */
#define LSE_BAD_EXP 6        /* bad resource requirement syntax */
#define LSE_UNKWN_RESNAME 7  /* unknown resource name */
#define LSE_BAD_HOST 8       /* unknown host */
#define LSE_NO_HOST 9        /* no host qualifies */
#define LSE_NO_ELHOST 10     /* not enough hosts qualify */
#define LSE_TIME_OUT 11      /* the service did not answer in time */
#define LSE_PERMISSION 12    /* permission denied */
#define LSE_NERR 13

/* The LIM error number of the last failed base call (0 after success). */
extern LSF_API int lserrno;

/* Text of lserrno; the buffer belongs to the library. */
LSF_API char *ls_sysmsg(void);
/* Writes "usrMsg: text" (or the text alone) to standard error. */
LSF_API void ls_perror(const char *usrMsg);

/* Hosts that satisfy resReq (NULL: all), restricted to hostList (listsize
 * names; NULL/0: all hosts). *numhosts receives the count. NULL on failure
 * (lserrno). */
LSF_API struct hostInfo *ls_gethostinfo(char *resReq, int *numhosts, char **hostList, int listsize, int options);

/* Load records of the hosts that satisfy resreq (NULL: all), restricted to
 * hostlist (listsize names; NULL/0: all hosts). *numhosts is the wanted count
 * on entry (0: all) and the answered count on return. options: EXACT, OK_ONLY.
 * fromhost is ignored. indxnamelist, when not NULL, receives the names of the
 * load indices. NULL on failure (lserrno). */
LSF_API struct hostLoad *ls_loadinfo(char *resreq, int *numhosts, int options, char *fromhost, char **hostlist,
                                     int listsize, char ***indxnamelist);

/* The name of this cluster and of its master host (the local service's host). */
LSF_API char *ls_getclustername(void);
LSF_API char *ls_getmastername(void);

#ifdef __cplusplus
}
#endif

#endif
