// Select objects: sockets waited on together for readiness, on an epoll set of their own.
#include <cerrno>
#include <sys/epoll.h>
#include <unistd.h>

#include "socket_impl.h"
#include "vxstandin.h"

namespace vxsock {
namespace {

// Each wait takes at most this many events, however large *count is.
constexpr int32_t maxReady = 64;

Select *selectOf(vxSelect *s) { return static_cast<Select *>(s); }

vxStatus addOp(vxSelect *s, vxSocket *added, uint32_t what, vxErrorContext *errors)
{
    Select *select = selectOf(s);
    auto *socket = static_cast<Socket *>(added);
    // Only readability can be waited for; any other `what` is refused before the epoll set is
    // touched.
    if (!select || !socket || socket->fd < 0 || what != VX_SOCKET_READABLE)
        return vxstandin::report(errors, VX_E_INVALID_PARM);
    epoll_event interest{};
    // EPOLLRDHUP also reports the peer shutting its side, so that counts as readable too.
    interest.events = EPOLLIN | EPOLLRDHUP;
    // The event carries the Socket itself, so waitOp hands back the very object that was added.
    interest.data.ptr = socket;
    // Adding a socket already in the set fails with EEXIST; it is then modified instead, so a
    // repeated add succeeds.
    if (epoll_ctl(select->epollFd, EPOLL_CTL_ADD, socket->fd, &interest) != 0 &&
        (errno != EEXIST || epoll_ctl(select->epollFd, EPOLL_CTL_MOD, socket->fd, &interest) != 0))
        return vxstandin::report(errors, VX_E_OS_ERROR);
    return VX_OK;
}

vxStatus waitOp(vxSelect *s, int32_t *count, vxSocket **readySockets, uint32_t *flags, int32_t milliseconds, void *,
                void *)
{
    Select *select = selectOf(s);
    if (!select || !count || *count < 1)
        return VX_E_INVALID_PARM;
    epoll_event ready[maxReady];
    // Example: *count 100 waits for up to 64 events, and at most 64 sockets come back.
    int wanted = *count < maxReady ? *count : maxReady;
    // Any negative time waits without limit; 0 only checks and returns.
    int got = epoll_wait(select->epollFd, ready, wanted, milliseconds < 0 ? -1 : milliseconds);
    if (got < 0) {
        *count = 0;
        // An interrupted wait reads as a wait that ran out: VX_OK with *count 0.
        return errno == EINTR ? VX_OK : VX_E_OS_ERROR;
    }
    // Only the first `got` entries of each array are written; either array may be NULL.
    for (int i = 0; i < got; ++i) {
        if (readySockets)
            readySockets[i] = static_cast<Socket *>(ready[i].data.ptr);
        if (flags)
            flags[i] = VX_SOCKET_READABLE;
    }
    *count = got;
    return VX_OK;
}

// A fresh epoll set: every socket is out at once.
vxStatus removeOp(vxSelect *s, vxErrorContext *errors)
{
    Select *select = selectOf(s);
    if (!select)
        return vxstandin::report(errors, VX_E_INVALID_PARM);
    // The new set is made before the old one is closed, so when it cannot be made the object keeps
    // its old set and sockets.
    int fresh = epoll_create1(EPOLL_CLOEXEC);
    if (fresh < 0)
        return vxstandin::report(errors, VX_E_OS_ERROR);
    // Closing the old epoll set drops all its registrations at once, with no list of sockets to
    // walk.
    close(select->epollFd);
    select->epollFd = fresh;
    return VX_OK;
}

void destroyOp(vxSelect *s)
{
    Select *select = selectOf(s);
    if (!select)
        return;
    close(select->epollFd);
    vxstandin::poolDelete(select->ext->pool, select);
}

const vxSelectOps selectOps = {addOp, waitOp, removeOp, destroyOp};

}  // namespace

Select::Select(SocketExt *owner, int descriptor) : ext(owner), epollFd(descriptor) { ops = &selectOps; }

Select *makeSelect(SocketExt *ext, int epollFd)
{
    // The select object comes from the extension's pool and owns epollFd from here on.
    Select *select = vxstandin::poolNew<Select>(ext->pool, ext, epollFd);
    if (!select)
        close(epollFd);
    return select;
}

}  // namespace vxsock
