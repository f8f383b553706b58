/*
 * LSF client library, base API: host information, load information and the
 * LIM error number with its texts.
 *
 * Every declaration here is LSF's, with LSF's name, argument list, return type
 * and constant value, so a program written against it builds unchanged against
 * a site's own LSF headers and libraries. The records hold the fields this
 * library fills, in LSF's order; LSF's records have more, so a program must
 * not depend on their size. What belongs to the local batch service only is in
 * lsflocal.h.
 *
 * Every record a function returns belongs to the library and stays valid until
 * the same thread calls the same function again; callers never free it.
 *
 * Builds for older client libraries define LSF_VERSION (9, 8, 7 or 6) before
 * including this header (default 9); the library binary is the same for every
 * version (see lsbatch.h).
 *
 * Where the cluster is: the library talks to the local batch service
 * (lsfbatchd); its settings are described in lsflocal.h and README.md. With
 * LSF_LOCAL_BACKEND=slurm it serves the same functions from a Slurm cluster
 * (lsfslurm.h).
 */
#ifndef LSF_H
#define LSF_H

#include <time.h>

#ifndef LSF_VERSION
#define LSF_VERSION 9
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef long long int LS_LONG_INT;

#ifndef MAXHOSTNAMELEN
#define MAXHOSTNAMELEN 64
#endif
#define INFINIT_INT 0x7fffffff

/* ls_loadinfo / ls_gethostinfo options */
#define EXACT 0x01   /* fail unless exactly the wanted number of hosts qualify */
#define OK_ONLY 0x02 /* only hosts whose load information service answers */

/* Load index positions in hostLoad.li */
#define R15S 0
#define R1M 1
#define R15M 2
#define UT 3
#define PG 4
#define IO 5
#define LS 6
#define IT 7
#define TMP 8
#define SWP 9
#define MEM 10
#define NBUILTINDEX 11

/* hostLoad.status[0] bits */
#define LIM_UNAVAIL 0x00010000

/* Host record of ls_gethostinfo. */
struct hostInfo {
    char hostName[MAXHOSTNAMELEN];
    char *hostType;
    char *hostModel;
    float cpuFactor;
    int maxCpus; /* processors (cores) of the host */
    int maxMem;  /* MB */
    int maxSwap; /* MB */
    int maxTmp;  /* MB */
    int nDisks;
    int nRes;
    char **resources; /* boolean resources of the host */
};

/* Load record of ls_loadinfo. */
struct hostLoad {
    char hostName[MAXHOSTNAMELEN];
    int *status; /* status[0]: LIM_* bits; 0 when the host is ok */
    float *li;   /* NBUILTINDEX load indices, positions R15S..MEM */
};

/* LIM error numbers (lserrno) */
#define LSE_NO_ERR 0
#define LSE_BAD_ARGS 3       /* bad argument */
#define LSE_LIM_DOWN 5       /* load information service not answering */
#define LSE_PROTOC_LIM 6     /* protocol error with the service */
#define LSE_SOCK_SYS 7       /* socket error */
#define LSE_NO_HOST 10       /* not enough hosts qualify */
#define LSE_NO_ELHOST 11     /* no host qualifies */
#define LSE_TIME_OUT 12      /* the service did not answer in time */
#define LSE_LIM_DENIED 14    /* permission denied */
#define LSE_BAD_EXP 21       /* bad resource requirement syntax */
#define LSE_MALLOC 23        /* out of memory */
#define LSE_BAD_HOST 46      /* unknown host */
#define LSE_UNKWN_RESNAME 58 /* unknown resource name */

/* The LIM error number of the last failed base call. */
extern int lserrno;

/* Text of lserrno; the buffer belongs to the library. */
char *ls_sysmsg(void);
/* Writes "usrMsg: text" (or the text alone) to standard error. */
void ls_perror(char *usrMsg);

/* Hosts that satisfy resreq (NULL: all), restricted to hostlist (listsize
 * names; NULL/0: all hosts). *numhosts receives the count. NULL on failure
 * (lserrno). */
struct hostInfo *ls_gethostinfo(char *resreq, int *numhosts, char **hostlist, int listsize, int options);

/* Load records of the hosts that satisfy resreq (NULL: all), restricted to
 * hostlist (listsize names; NULL/0: all hosts). *numhosts is the wanted count
 * on entry (0: all) and the answered count on return. options: EXACT, OK_ONLY.
 * fromhost is ignored. indxnamelist, when not NULL, receives the names of the
 * load indices. NULL on failure (lserrno). */
struct hostLoad *ls_loadinfo(char *resreq, int *numhosts, int options, char *fromhost, char **hostlist,
                             int listsize, char ***indxnamelist);

/* The name of this cluster and of its master host. */
char *ls_getclustername(void);
char *ls_getmastername(void);

#ifdef __cplusplus
}
#endif

#endif
