/*
 * metaInfo: the grid server definition that getMetaInfo and getMetaInfo2 fill
 * and freeMeta empties. The caller allocates the record zero-filled and sets
 * `size` to one of the three forms; every text is a NUL-terminated pool copy
 * owned by the instance, released by freeMeta only.
 */
#ifndef CLUSTEX_METAINFO_H
#define CLUSTEX_METAINFO_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A text of the record: UTF-16 ending with a NUL that `length` does not count; empty is (NULL, 0). */
typedef struct metaText {
    char16_t *text;
    int32_t length;
} metaText;

struct metaInfo {
    uint32_t size;            /* META_INFO_BASE_SIZE, META_INFO_EXT_SIZE or META_INFO_FULL_SIZE */
    metaText providerName;
    metaText host;
    int32_t port;
    metaText user;
    metaText password;        /* as the metadata server stores it (encoded) */
    metaText module;
    metaText gridOpts;
    metaText resources;
    metaText command;
    metaText zolOpts;
    metaText workloads;       /* end of the base form */
    uint32_t numExtAttrs;
    char16_t **extNames;
    char16_t **extValues;     /* end of the form with extended attributes */
    metaText authDomain;
    metaText authType;        /* end of the full form */
};
typedef struct metaInfo metaInfo;

/* The three sizes: base, with extended attributes, with the authentication fields. */
#define META_INFO_BASE_SIZE ((uint32_t)offsetof(struct metaInfo, numExtAttrs))
#define META_INFO_EXT_SIZE ((uint32_t)offsetof(struct metaInfo, authDomain))
#define META_INFO_FULL_SIZE ((uint32_t)sizeof(struct metaInfo))

/* getMetaInfo2, getGridApps and getGridAppsForUser: connect with metaConnectAlt instead of metaConnect. */
#define META_FLAG_CONNECT_ALT 0x1u

#ifdef __cplusplus
}
#endif

#endif
