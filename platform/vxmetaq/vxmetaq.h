/*
 * vxmetaq: the metadata-server client extension, as its callers see it.
 *
 * Load it with kernelLoadExtension(kernel, u"vxmetaq", 7, errObj); the record
 * it returns begins with the vxExtension header, and its release closes
 * nothing: close every connection first.
 *
 * This implementation answers from a repository file, an XML document of
 * metadata objects, named by the environment variable VX_META_REPOSITORY
 * (read as the kernel option OSENV.VX_META_REPOSITORY). Without it the file
 * share/vxmetaq/repository.xml beside the module's lib folder is read.
 *
 * Objects, values, the identity table and answer objects belong to the
 * connection and stay valid until metaClose; login lists belong to the caller
 * until metaFreeLogins. Every text the extension hands out ends with a NUL
 * that its length does not count.
 */
#ifndef VXMETAQ_H
#define VXMETAQ_H

#include "vxkernel.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct vxMetaExtension vxMetaExtension;
typedef struct vxMetaConnection vxMetaConnection;
typedef struct vxMetaObject vxMetaObject;

/* An attribute's or a property's text; it may be empty. */
typedef struct metaValue {
    const char16_t *text;
    int32_t length;
} metaValue;

/* One login of an authentication domain; the user ID may be rewritten in place by its reader. */
typedef struct metaLogin {
    char16_t *userId;
    int32_t userIdLength;
    char16_t *password;         /* as the repository stores it (encoded) */
    int32_t passwordLength;
    struct metaLogin *next;
} metaLogin;

/* metaRepository: the repository's identifier (and its name). */
typedef struct metaRepositoryInfo {
    const char16_t *id;
    int32_t idLength;
    const char16_t *name;
    int32_t nameLength;
} metaRepositoryInfo;

/* metaGetInfo("GetIdentityInfo"): rows of (key, value) cells; a value may be NULL. */
typedef struct identityInfoTable {
    int32_t rows;
    int32_t columns;
    int32_t currentRow;
    char16_t **cells;           /* rows x columns, row after row */
} identityInfoTable;

#define META_REQUEST_OBJECTS 16 /* metaRequest flags: hand back the answer's objects as well */

/* An XML metadata request (GetMetadataObjects) and its answer. Zero-fill before use. An answer text longer
   than the buffer is not copied; answerLength then tells the length it needs, and the request fails with
   VX_E_BUFFER_TOO_SMALL unless META_REQUEST_OBJECTS asked for the objects, which come whatever the length. */
typedef struct metaRequest {
    const char16_t *request;
    int32_t requestLength;
    char16_t *answer;
    int32_t answerLength;       /* in: the buffer's capacity; out: the answer's length */
    int32_t answerCapacity;     /* in characters */
    int32_t flags;              /* 0 or META_REQUEST_OBJECTS */
    int32_t reserved1;
    int32_t reserved2;
    vxMetaObject *objects;      /* first object of the answer, or NULL */
} metaRequest;

/* A metadata object: its Id, its type name and its operations; `next` links an association list. */
typedef struct vxMetaObjectOps {
    /* The first object of the association, NULL for an empty one; VX_E_NOT_FOUND when it cannot be read. */
    vxStatus (*association)(vxMetaObject *, const char16_t *name, int32_t length, vxMetaObject **first,
                            uint32_t flags);
    /* VX_E_NOT_FOUND when the object has no such attribute. */
    vxStatus (*attribute)(vxMetaObject *, const char16_t *name, int32_t length, metaValue *out);
    /* The DefaultValue of the object's property of that name (association "Properties"). */
    vxStatus (*property)(vxMetaObject *, const char16_t *name, int32_t length, metaValue *out, uint32_t flags);
} vxMetaObjectOps;

struct vxMetaObject {
    const vxMetaObjectOps *ops;
    const char16_t *id;
    int32_t idLength;
    const char16_t *type;
    int32_t typeLength;
    vxMetaObject *next;
};

typedef struct vxMetaConnectionOps {
    vxStatus (*close)(vxMetaConnection *);
    /* uri: "mdqobj:TYPE?@Name='NAME'" */
    vxStatus (*getObject)(vxMetaConnection *, const char16_t *repository, int32_t repositoryLength,
                          const char16_t *uri, int32_t uriLength, uint32_t flags, vxMetaObject **out);
    /* The domain's logins; VX_E_NO_LOGINS when it has none. A length of 0 reads the name up to its NUL. */
    vxStatus (*getLogins)(vxMetaConnection *, uint32_t flags, void *reserved, const char16_t *domain,
                          int32_t domainLength, metaLogin **out);
    vxStatus (*freeLogins)(vxMetaConnection *, metaLogin *logins);
    vxStatus (*repository)(vxMetaConnection *, const char16_t *name, int32_t length, metaRepositoryInfo *out);
    vxStatus (*doRequest)(vxMetaConnection *, metaRequest *request);
    /* what: "GetIdentityInfo"; a length of 0 reads it up to its NUL. */
    vxStatus (*getInfo)(vxMetaConnection *, const char16_t *what, int32_t whatLength, void *r1, void *r2,
                        identityInfoTable **out, uint32_t flags);
} vxMetaConnectionOps;

struct vxMetaConnection { const vxMetaConnectionOps *ops; };

/*
 * metaConnect connects as the process's operating-system user, or as the
 * identity that VX_META_USER names. metaConnectAlt connects as the service
 * identity that VX_META_ALT_USER names and fails with VX_E_NOT_FOUND when that
 * setting is missing. Only root and the users the repository trusts may name
 * an identity other than their own: anyone else gets GRID_E_NOT_AUTHORIZED.
 * A connection hands out only what its identity may read (logins, and objects
 * with readers, by the repository's access rules); root as itself reads all.
 */
struct vxMetaExtension {
    vxExtension header;
    vxStatus (*connect)(vxMetaExtension *, vxErrorContext *, vxMetaConnection **out, uint32_t flags);
    vxStatus (*connectAlt)(vxMetaExtension *, vxErrorContext *, vxMetaConnection **out, uint32_t flags);
};

/* ------------------------------------------------------- the usual names */

static inline vxStatus metaConnect(vxMetaExtension *x, vxErrorContext *e, vxMetaConnection **c, uint32_t f)
{ return x->connect(x, e, c, f); }
static inline vxStatus metaConnectAlt(vxMetaExtension *x, vxErrorContext *e, vxMetaConnection **c, uint32_t f)
{ return x->connectAlt(x, e, c, f); }
static inline vxStatus metaClose(vxMetaConnection *c) { return c->ops->close(c); }
static inline vxStatus metaGetObject(vxMetaConnection *c, const char16_t *r, int32_t rl, const char16_t *u,
                                     int32_t ul, uint32_t f, vxMetaObject **o)
{ return c->ops->getObject(c, r, rl, u, ul, f, o); }
static inline vxStatus metaGetLogins(vxMetaConnection *c, uint32_t f, void *r, const char16_t *d, int32_t dl,
                                     metaLogin **o)
{ return c->ops->getLogins(c, f, r, d, dl, o); }
static inline vxStatus metaFreeLogins(vxMetaConnection *c, metaLogin *l) { return c->ops->freeLogins(c, l); }
static inline vxStatus metaRepository(vxMetaConnection *c, const char16_t *n, int32_t l, metaRepositoryInfo *o)
{ return c->ops->repository(c, n, l, o); }
static inline vxStatus metaDoRequest(vxMetaConnection *c, metaRequest *r) { return c->ops->doRequest(c, r); }
static inline vxStatus metaGetInfo(vxMetaConnection *c, const char16_t *w, int32_t wl, void *r1, void *r2,
                                   identityInfoTable **o, uint32_t f)
{ return c->ops->getInfo(c, w, wl, r1, r2, o, f); }
static inline vxStatus metaAssociation(vxMetaObject *o, const char16_t *n, int32_t l, vxMetaObject **first,
                                       uint32_t f)
{ return o->ops->association(o, n, l, first, f); }
static inline vxStatus metaAttribute(vxMetaObject *o, const char16_t *n, int32_t l, metaValue *v)
{ return o->ops->attribute(o, n, l, v); }
static inline vxStatus metaProperty(vxMetaObject *o, const char16_t *n, int32_t l, metaValue *v, uint32_t f)
{ return o->ops->property(o, n, l, v, f); }

#ifdef __cplusplus
}
#endif

#endif
