/*
 * vxsocket: TCP stream sockets on the local host, as the kernel's socket
 * extension offers them.
 *
 * Load it with kernelLoadExtension(kernel, u"vxsocket", 8, errObj). Its
 * release stops the readiness watcher; close and destroy every socket and
 * select object first.
 *
 * Failures: the operations that return a status give VX_E_INVALID_PARM for
 * bad arguments, VX_E_NOMEM when memory runs out, VX_E_OS_ERROR for a failed
 * system call, and put the system's error number (errno: ECONNREFUSED, ...)
 * in their socket-error out, which socketErrorText turns into a text. The
 * creators give NULL, the error number, and report to the error context when
 * one is given.
 *
 * Sockets read and write in blocking mode: sockRead waits for at least one
 * byte (ask sockAvailable, or watch the socket, first), sockWrite for room
 * for at least one. Writes never raise SIGPIPE: a write to a closed peer
 * fails with EPIPE. No socket is inherited by a process the caller starts.
 *
 * Readiness (VX_SOCKET_READABLE, 0x40000000): bytes wait to be read, a
 * connection waits to be accepted, or the peer has closed the connection.
 * Two ways to wait for it, both on epoll:
 *   socketWatch(socket, 0x40000000, event, errObj) resets the event and arms a
 *     one-time watch: the extension's watcher thread posts the event with 0 as
 *     soon as the socket is readable (at once when it already is). Watch again
 *     for the next time. socketUnwatch ends a watch; once it returns the event
 *     is never posted for that watch. sockClose unwatches too.
 *   A select object: selectAdd sockets, then selectWait until one is readable.
 */
#ifndef VXSOCKET_H
#define VXSOCKET_H

#include "vxkernel.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct vxSocketExt vxSocketExt;
typedef struct vxSocket vxSocket;
typedef struct vxSelect vxSelect;

#define VX_SOCKET_FAMILY_IPV4 2
#define VX_SOCKET_FAMILY_IPV6 23
#define VX_SOCKET_TYPE_STREAM 1
#define VX_SOCKET_PROTOCOL_TCP 6
#define VX_SOCKET_READABLE 0x40000000u

/*
 * Option codes of sockSetOption(socket, option, value):
 *   1  no delay: a value other than 0 sends every write at once (TCP_NODELAY)
 *   3  keep-alive: a value other than 0 probes an idle connection (SO_KEEPALIVE)
 *   4  write time limit in seconds: a write that cannot move a byte for this
 *      long fails with VX_E_TIMEOUT (EAGAIN); 0 waits without limit
 *   6  reuse address: a value other than 0 lets a port be bound again while old
 *      connections of it linger (SO_REUSEADDR)
 *   9  IPv6 only: a value other than 0 keeps an IPv6 socket to IPv6 (IPV6_V6ONLY);
 *      IPv4 sockets take it and do nothing
 * Added by this stand-in (older callers never pass them):
 *  10  connect time limit in milliseconds: a connect to an address that has not
 *      completed in this time fails with VX_E_TIMEOUT (ETIMEDOUT), so that a
 *      connection request the peer's system dropped costs one short try and not
 *      the system's back-off; the socket may connect again; 0 (the default)
 *      waits as the system does
 *  11  accept without waiting, on a listening socket: a value other than 0
 *      makes accept give NULL with EAGAIN at once when no connection waits (the
 *      sockets it gives still block); a socket that does not listen refuses it
 * Any other code, or a negative value, gives VX_E_INVALID_PARM.
 */
#define VX_SOCKET_OPTION_NODELAY 1
#define VX_SOCKET_OPTION_KEEPALIVE 3
#define VX_SOCKET_OPTION_WRITE_TIMEOUT 4
#define VX_SOCKET_OPTION_REUSEADDR 6
#define VX_SOCKET_OPTION_V6ONLY 9
#define VX_SOCKET_OPTION_CONNECT_TIMEOUT 10
#define VX_SOCKET_OPTION_ACCEPT_NOWAIT 11

/* A local address (128 bytes): its family (2 or 23), then the system's address record for it. */
typedef struct socketAddress {
    int32_t family;
    int32_t length;            /* bytes of `address` in use */
    uint8_t address[120];      /* a sockaddr_in or sockaddr_in6, port 0 */
} socketAddress;

/* socketCreate's record (six words): family 2 or 23, type 1 (stream), protocol 6 (TCP; 0 means the same),
   form 1 (the only one), two zero words. */
typedef struct socketParms {
    int32_t family;
    int32_t type;
    int32_t protocol;
    int32_t form;
    int32_t reserved1;
    int32_t reserved2;
} socketParms;

/* socketCreateSelect's record: form 1 (the only one), two zero words. */
typedef struct selectParms {
    int32_t form;
    int32_t reserved1;
    int32_t reserved2;
} selectParms;

typedef struct vxSocketOps {
    vxStatus (*setOption)(vxSocket *, int32_t option, int32_t value);
    /* Binds to a record of socketLocalAddresses (of the socket's family) and a port; 0 lets the system pick. */
    vxStatus (*bind)(vxSocket *, const socketAddress *address, uint16_t port, int32_t *error);
    /* The port the socket is bound to. */
    vxStatus (*localPort)(vxSocket *, uint16_t *port, int32_t *error);
    vxStatus (*listen)(vxSocket *, int32_t backlog, int32_t *error);
    /* Waits for a connection (not with option 11); the new socket, or NULL with the error. */
    vxSocket *(*accept)(vxSocket *, int32_t *error);
    /* Connects to a host name (UTF-16, length in characters) and port; its addresses of the socket's family
       are tried in turn. A failed connect may be tried again on the same socket. */
    vxStatus (*connect)(vxSocket *, const char16_t *host, int32_t length, void *reserved1, void *reserved2,
                        void *reserved3, uint16_t port, int32_t *error);
    /* The bytes that a read gets now without waiting. */
    vxStatus (*available)(vxSocket *, uint32_t *bytes, int32_t *error);
    /* *length in: bytes wanted; out: bytes read (0: the peer closed the connection). flags 0. */
    vxStatus (*read)(vxSocket *, void *buffer, uint32_t *length, uint32_t flags, int32_t *error, void *reserved);
    /* *length in: bytes to write; out: bytes written (at least one unless it fails). flags 0. */
    vxStatus (*write)(vxSocket *, const void *buffer, uint32_t *length, uint32_t flags, int32_t *error,
                      void *reserved);
    vxStatus (*watch)(vxSocket *, uint32_t what, vxEvent *event, vxErrorContext *);
    vxStatus (*unwatch)(vxSocket *, uint32_t what);
    /* Ends the connection and frees the system's socket; the object stays until destroy. */
    vxStatus (*close)(vxSocket *);
    /* Closes (when not closed) and frees the object. */
    void (*destroy)(vxSocket *);
    /* Added by this stand-in: the user (uid) that owns the peer's socket of a connected socket whose peer is on
       this machine, as the kernel's socket diagnostics (NETLINK_SOCK_DIAG) tell it, found by the connection's
       exact addresses and ports (IPv4 or IPv6). VX_E_NOT_FOUND when no socket of this machine that a process
       still holds is the peer (a peer elsewhere, one that has closed, a socket not connected); VX_E_OS_ERROR
       with the error number when the kernel cannot be asked. */
    vxStatus (*peerOwner)(vxSocket *, uint32_t *uid, int32_t *error);
} vxSocketOps;
struct vxSocket { const vxSocketOps *ops; };

typedef struct vxSelectOps {
    vxStatus (*add)(vxSelect *, vxSocket *, uint32_t what, vxErrorContext *);
    /* *count in: how many ready sockets to take (1 or more); out: how many are ready (0 when the time ran out).
       ready[] and flags[] (each NULL or room for *count entries) receive those sockets and their readiness.
       milliseconds -1 waits without limit. The last two arguments are 0. */
    vxStatus (*wait)(vxSelect *, int32_t *count, vxSocket **ready, uint32_t *flags, int32_t milliseconds,
                     void *reserved1, void *reserved2);
    /* Takes every socket out of the select object. */
    vxStatus (*remove)(vxSelect *, vxErrorContext *);
    void (*destroy)(vxSelect *);
} vxSelectOps;
struct vxSelect { const vxSelectOps *ops; };

struct vxSocketExt {
    vxExtension header;
    /* The addresses a server of this machine listens on: 127.0.0.1, then ::1 when the machine has IPv6.
       Loopback only, so that nothing listens beyond this machine. *count in: room; out: records written (as
       many as fit). */
    vxStatus (*localAddresses)(vxSocketExt *, socketAddress *records, int32_t *count);
    /* 2 or 23; 0 for NULL. */
    int32_t (*addressFamily)(vxSocketExt *, const socketAddress *record);
    /* The name is the caller's label; it is not used. */
    vxSocket *(*create)(vxSocketExt *, const socketParms *, int32_t *error, vxErrorContext *, const char16_t *name);
    vxSelect *(*createSelect)(vxSocketExt *, const selectParms *, vxErrorContext *, const char16_t *name);
    /* The system's text for an error number, NUL-terminated, in pool memory (the caller frees it with
       poolFree); NULL when out of memory. */
    char16_t *(*errorText)(vxSocketExt *, int32_t error, vxPool *pool);
};

/* ------------------------------------------------------- the usual names */

static inline vxStatus socketLocalAddresses(vxSocketExt *x, socketAddress *r, int32_t *c)
{ return x->localAddresses(x, r, c); }
static inline int32_t socketAddressFamily(vxSocketExt *x, const socketAddress *r) { return x->addressFamily(x, r); }
static inline vxSocket *socketCreate(vxSocketExt *x, const socketParms *p, int32_t *err, vxErrorContext *e,
                                     const char16_t *n)
{ return x->create(x, p, err, e, n); }
static inline vxSelect *socketCreateSelect(vxSocketExt *x, const selectParms *p, vxErrorContext *e, const char16_t *n)
{ return x->createSelect(x, p, e, n); }
static inline char16_t *socketErrorText(vxSocketExt *x, int32_t err, vxPool *pool) { return x->errorText(x, err, pool); }

static inline vxStatus sockSetOption(vxSocket *s, int32_t o, int32_t v) { return s->ops->setOption(s, o, v); }
static inline vxStatus sockBind(vxSocket *s, const socketAddress *a, uint16_t port, int32_t *err)
{ return s->ops->bind(s, a, port, err); }
static inline vxStatus sockLocalPort(vxSocket *s, uint16_t *port, int32_t *err) { return s->ops->localPort(s, port, err); }
static inline vxStatus sockListen(vxSocket *s, int32_t backlog, int32_t *err) { return s->ops->listen(s, backlog, err); }
static inline vxSocket *sockAccept(vxSocket *s, int32_t *err) { return s->ops->accept(s, err); }
static inline vxStatus sockConnect(vxSocket *s, const char16_t *h, int32_t l, void *r1, void *r2, void *r3,
                                   uint16_t port, int32_t *err)
{ return s->ops->connect(s, h, l, r1, r2, r3, port, err); }
static inline vxStatus sockAvailable(vxSocket *s, uint32_t *bytes, int32_t *err) { return s->ops->available(s, bytes, err); }
static inline vxStatus sockRead(vxSocket *s, void *b, uint32_t *len, uint32_t f, int32_t *err, void *r)
{ return s->ops->read(s, b, len, f, err, r); }
static inline vxStatus sockWrite(vxSocket *s, const void *b, uint32_t *len, uint32_t f, int32_t *err, void *r)
{ return s->ops->write(s, b, len, f, err, r); }
static inline vxStatus socketWatch(vxSocket *s, uint32_t what, vxEvent *ev, vxErrorContext *e)
{ return s->ops->watch(s, what, ev, e); }
static inline vxStatus socketUnwatch(vxSocket *s, uint32_t what) { return s->ops->unwatch(s, what); }
static inline vxStatus sockClose(vxSocket *s) { return s->ops->close(s); }
static inline void sockDestroy(vxSocket *s) { s->ops->destroy(s); }
static inline vxStatus sockPeerOwner(vxSocket *s, uint32_t *uid, int32_t *err)
{ return s->ops->peerOwner(s, uid, err); }

static inline vxStatus selectAdd(vxSelect *x, vxSocket *s, uint32_t what, vxErrorContext *e)
{ return x->ops->add(x, s, what, e); }
static inline vxStatus selectWait(vxSelect *x, int32_t *count, vxSocket **ready, uint32_t *flags, int32_t ms, void *r1,
                                  void *r2)
{ return x->ops->wait(x, count, ready, flags, ms, r1, r2); }
static inline vxStatus selectRemove(vxSelect *x, vxErrorContext *e) { return x->ops->remove(x, e); }
static inline void selectDestroy(vxSelect *x) { x->ops->destroy(x); }

#ifdef __cplusplus
}
#endif

#endif
