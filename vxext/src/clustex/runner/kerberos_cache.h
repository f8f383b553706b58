/*
 * The Kerberos credential cache of a grid runner's user.
 *
 * When the instance has useKerberos, the runner thread makes a cache before it
 * starts jobrun (and passes its name to jobrun as KRB5CCNAME), and makes it
 * again before every later [STARTJOB], so that the jobs get the tickets of the
 * newest token's credentials. jobrun deletes the file when it ends; the master
 * never does.
 *
 * The cache is the file named "FILE:/tmp/krb5cc_zolgrid_USER_MASTER_RUNNER":
 * the job user's name, the name of the user the master runs as, and the
 * runner record's address in lower-case hexadecimal. Its name stays the same
 * for the runner's life, so each renewal overwrites the same file.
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
    const void *runner;      /* the runner record: its address names the file */
    int32_t timeout;         /* the connection's time-out, seconds: bounds the whole call */
};

/*
 * Makes the cache of owner's user with kinit. With cacheName and
 * cacheNameLength (the first call of a runner), a success hands out a new
 * NUL-terminated pool text of the cache name, "FILE:" included, and its
 * characters; the caller frees it to the instance's pool. With both NULL (a
 * renewal), nothing is handed out.
 *
 * Statuses: 0; VX_E_OS_ERROR when kinit ends with a nonzero exit status (a
 * wrong password, a kinit that gave up before it prompted); VX_E_TIMEOUT when kinit has not
 * ended within the time-out (it is killed); VX_E_INVALID_PARM when a name
 * would not stay one word of kinit's command line; the status of the
 * credential lookup, the text conversion, the formatting or the launch
 * (VX_E_NOT_FOUND: no kinit); VX_E_NOMEM.
 */
vxStatus krb5CreateCC(gridParms *gp, const krb5CacheOwner &owner, char16_t **cacheName, int32_t *cacheNameLength,
                      vxErrorContext *errObj);

#endif
