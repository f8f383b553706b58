// The readiness watcher: one thread per extension that waits on epoll and posts the event of each armed watch
// once. Watches, unwatches and posts happen under one mutex, so no event is posted after its unwatch.
#include <cerrno>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "socket_impl.h"

namespace vxsock {

Watcher::~Watcher()
{
    if (thread.joinable()) {
        uint64_t one = 1;
        while (write(wakeFd, &one, sizeof one) < 0 && errno == EINTR) {
        }
        thread.join();
    }
    if (epollFd >= 0)
        close(epollFd);
    if (wakeFd >= 0)
        close(wakeFd);
}

// Called with the mutex held.
vxStatus Watcher::start()
{
    if (thread.joinable())
        return VX_OK;
    if (epollFd < 0 && (epollFd = epoll_create1(EPOLL_CLOEXEC)) < 0)
        return VX_E_OS_ERROR;
    if (wakeFd < 0) {
        if ((wakeFd = eventfd(0, EFD_CLOEXEC)) < 0)
            return VX_E_OS_ERROR;
        epoll_event wake{};
        wake.events = EPOLLIN;
        wake.data.u64 = 0;
        if (epoll_ctl(epollFd, EPOLL_CTL_ADD, wakeFd, &wake) != 0) {
            close(wakeFd);
            wakeFd = -1;
            return VX_E_OS_ERROR;
        }
    }
    try {
        thread = std::thread([this] { run(); });
    } catch (...) {
        return VX_E_OS_ERROR;
    }
    return VX_OK;
}

void Watcher::run()
{
    epoll_event ready[16];
    for (;;) {
        int count = epoll_wait(epollFd, ready, 16, -1);
        if (count < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        std::lock_guard guard(mutex);
        for (int i = 0; i < count; ++i) {
            if (ready[i].data.u64 == 0)
                return;   // the extension is going away
            auto found = watches.find(ready[i].data.u64);
            if (found == watches.end())
                continue;   // unwatched or watched again meanwhile
            Socket *socket = found->second;
            watches.erase(found);
            vxEvent *event = socket->watchEvent;
            socket->watchId = 0;
            socket->watchEvent = nullptr;
            eventPost(event, VX_OK);
        }
    }
}

vxStatus Watcher::watch(Socket *socket, vxEvent *event)
{
    std::lock_guard guard(mutex);
    if (vxStatus status = start())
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
    if (epoll_ctl(epollFd, socket->registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, socket->fd, &interest) != 0) {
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
        epoll_ctl(epollFd, EPOLL_CTL_DEL, socket->fd, nullptr);
    socket->registered = false;
    if (socket->watchId)
        watches.erase(socket->watchId);
    socket->watchId = 0;
    socket->watchEvent = nullptr;
}

}  // namespace vxsock
