/*
 * The Kerberos credential cache of a grid runner's user.
 *
 * When the instance has useKerberos, the runner thread makes a cache before it
 * starts jobrun (and passes its name to jobrun as KRB5CCNAME), and makes it
 * again before every later [STARTJOB], so that the jobs get the tickets of the
 * newest token's credentials. jobrun deletes the file when it ends; when the
 * runner ends, the master removes the cache's folder (with a cache that jobrun
 * did not delete, say after it was killed).
 *
 * The cache is the file named "FILE:/tmp/zolgrid-krb5-RANDOM/krb5cc_zolgrid_USER_MASTER_TAG": in a folder made
 * for the runner (RANDOM 16 hexadecimal digits no one can foresee), the job user's name, the name of the user the
 * master runs as, and an unpredictable number of the runner's (TAG, lower-case hexadecimal). Its name stays the
 * same for the runner's life, so each renewal overwrites the same file. The master makes the folder at the
 * runner's first call, with mkdir in /tmp (root's sticky folder: no one else can remove or rename it there), so
 * nothing another user made first is ever taken, and gives it to the user (mode 0700) through its descriptor.
 * Every call checks through a descriptor that the name still leads to that folder, the user's and closed to
 * others; otherwise no cache is made. No other user can then create or replace the file before kinit writes
 * it, and jobrun deletes a cache only in such a folder. krb5RemoveCC removes the folder, and the caches
 * still in it, when the runner ends.
 *
 * A call that gives the job no tickets (or does not renew them) writes a warning on the runner area's
 * logger, which the host sees at its default level; a call stopped by the stop event does not.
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

/* The folder of a runner's cache: made by its first krb5CreateCC, removed by krb5RemoveCC. Zero-filled at first. */
struct krb5CacheFolder {
    char name[32];      /* its name in /tmp ("zolgrid-krb5-" and 16 hexadecimal digits); empty until made */
    uint64_t device;    /* the folder made: a later call uses the name only while it leads there */
    uint64_t inode;
};

/* What the cache asks of its grid runner. */
struct krb5CacheOwner {
    void *credentialToken;     /* the job user's token: name and password */
    uint64_t tag;              /* the runner's unpredictable number, which names the file */
    int32_t timeout;           /* the connection's time-out, seconds: bounds the whole call (0 or less: 30 s) */
    vxEvent *stopEvent;        /* when posted, kinit is killed and the call ends (NULL: none) */
    krb5CacheFolder *folder;   /* the runner's folder, kept from call to call */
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
 * cannot be made or is refused; VX_E_TIMEOUT when kinit has not ended within the time-out, or the
 * stop event came (it is killed); VX_E_INVALID_PARM when a name
 * would not stay one word of kinit's command line, or the tag is 0, or there is no folder record; the status of the
 * credential lookup, the text conversion, the formatting or the launch
 * (VX_E_NOT_FOUND: no kinit, or no such user on the system); VX_E_NOMEM.
 */
vxStatus krb5CreateCC(gridParms *gp, const krb5CacheOwner &owner, char16_t **cacheName, int32_t *cacheNameLength,
                      vxErrorContext *errObj);

/*
 * Removes the runner's cache folder with the caches in it (names that begin
 * with "krb5cc_zolgrid"; a link among them is removed, not followed), once
 * jobrun has ended; a folder that is not empty then stays. A name that no longer
 * leads to the folder made is left alone. The record is emptied.
 */
void krb5RemoveCC(gridParms *gp, krb5CacheFolder &folder);

#endif
