/*
 * The Kerberos credential cache of a grid runner's user.
 *
 * When the instance has useKerberos, the runner thread makes a cache before it
 * starts jobrun (and passes its name to jobrun as KRB5CCNAME), and makes it
 * again before every later [STARTJOB], so that the jobs get the tickets of the
 * newest token's credentials. jobrun deletes the file when it ends; the master
 * never does.
 *
 * The cache is the file named "FILE:/tmp/zolgrid-krb5-UID/krb5cc_zolgrid_USER_MASTER_TAG": in a folder of its
 * own for the job's user (UID its user number), the job user's name, the name of the user the master runs as,
 * and an unpredictable number of the runner's (TAG, lower-case hexadecimal). Its name stays the same for the
 * runner's life, so each renewal overwrites the same file. The master makes the folder for the user (owned
 * by the user, mode 0700) when it is missing; a path there in any other form (another owner, other modes, a
 * link, not a folder) is refused, and no cache is made. No other user can then create or replace the file
 * before kinit writes it, and jobrun deletes a cache only in such a folder.
 *
 * kinit runs as the job's user through vxspawn, as the program kinit with the
 * words -c and the cache name (no shell), found along PATH; KRB5_CONFIG passes
 * to it. The user's password reaches it only on its standard input, followed
 * by one newline, once kinit has written its prompt; every buffer that held the
 * password is wiped. A kinit that ends without a prompt is not written to.
 */
#ifndef CLUSTEX_KERBEROS_CACHE_H
#define CLUSTEX_KERBEROS_CACHE_H

#include <stdint.h>

#include "clustex.h"

/* What the cache asks of its grid runner. */
struct krb5CacheOwner {
    void *credentialToken;   /* the job user's token: name and password */
    uint64_t tag;            /* the runner's unpredictable number, which names the file */
    int32_t timeout;         /* the connection's time-out, seconds: bounds the whole call (0 or less: 30 s) */
    vxEvent *stopEvent;      /* when posted, kinit is killed and the call ends (NULL: none) */
};

/* An unpredictable number other than 0 for krb5CacheOwner's tag; 0 when the system has none to give. */
uint64_t krb5CacheTag();

/*
 * Makes the cache of owner's user with kinit. With cacheName and
 * cacheNameLength (the first call of a runner), a success hands out a new
 * NUL-terminated pool text of the cache name, "FILE:" included, and its
 * characters; the caller frees it to the instance's pool. With both NULL (a
 * renewal), nothing is handed out.
 *
 * Statuses: 0; VX_E_OS_ERROR when kinit ends with a nonzero exit status (a
 * wrong password, a kinit that gave up before it prompted), or the cache's folder
 * is refused; VX_E_TIMEOUT when kinit has not ended within the time-out, or the
 * stop event came (it is killed); VX_E_INVALID_PARM when a name
 * would not stay one word of kinit's command line, or the tag is 0; the status of the
 * credential lookup, the text conversion, the formatting or the launch
 * (VX_E_NOT_FOUND: no kinit, or no such user on the system); VX_E_NOMEM.
 */
vxStatus krb5CreateCC(gridParms *gp, const krb5CacheOwner &owner, char16_t **cacheName, int32_t *cacheNameLength,
                      vxErrorContext *errObj);

#endif
