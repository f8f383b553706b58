// The readiness watcher: one thread per extension that waits on epoll and posts the event of each armed watch
// once. Watches, unwatches and posts happen under one mutex, so no event is posted after its unwatch.
#include <sys/epoll.h>

#include "socket_impl.h"

namespace vxsock {

// Called with the mutex held.
void Watcher::fire(uint64_t id)
{
    auto found = watches.find(id);
    if (found == watches.end())
        return;   // unwatched or watched again meanwhile
    Socket *socket = found->second;
    watches.erase(found);
    vxEvent *event = socket->watchEvent;
    socket->watchId = 0;
    socket->watchEvent = nullptr;
    eventPost(event, VX_OK);
}

vxStatus Watcher::watch(Socket *socket, vxEvent *event)
{
    std::lock_guard guard(mutex);
    if (vxStatus status = loop.start(mutex, [this](epoll_data_t data) { fire(data.u64); }))
        return status;
    uint64_t id = nextId++;
    try {
        watches.emplace(id, socket);
    } catch (const std::bad_alloc &) {
        return VX_E_NOMEM;
    }
    if (socket->watchId)
        watches.erase(socket->watchId);
    socket->watchId = id;
    socket->watchEvent = event;
    eventReset(event);
    epoll_event interest{};
    interest.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    interest.data.u64 = id;
    if (epoll_ctl(loop.fd(), socket->registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, socket->fd, &interest) != 0) {
        watches.erase(id);
        socket->watchId = 0;
        socket->watchEvent = nullptr;
        return VX_E_OS_ERROR;
    }
    socket->registered = true;
    return VX_OK;
}

void Watcher::unwatch(Socket *socket)
{
    std::lock_guard guard(mutex);
    if (socket->registered && socket->fd >= 0)
        epoll_ctl(loop.fd(), EPOLL_CTL_DEL, socket->fd, nullptr);
    socket->registered = false;
    if (socket->watchId)
        watches.erase(socket->watchId);
    socket->watchId = 0;
    socket->watchEvent = nullptr;
}

}  // namespace vxsock
