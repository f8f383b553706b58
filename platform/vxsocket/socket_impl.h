// The socket extension's inner state: the extension record, sockets, select objects and the readiness watcher.
#pragma once

#include <mutex>
#include <unordered_map>

#include "vxsocket.h"
#include "vxstandin.h"

namespace vxsock {

struct Socket;

// One thread per extension that posts the events of socketWatch, on epoll.
struct Watcher {
    vxStatus watch(Socket *, vxEvent *);
    void unwatch(Socket *);

private:
    void fire(uint64_t id);

    std::mutex mutex;
    uint64_t nextId = 1;
    std::unordered_map<uint64_t, Socket *> watches;   // the armed watches, by id
    vxstandin::EpollThread loop;                      // last: stopped before the rest goes
};

struct SocketExt : vxSocketExt, vxstandin::ExtensionBase {
    Watcher watcher;
};

struct Socket : vxSocket {
    Socket(SocketExt *owner, int descriptor, int family);
    SocketExt *ext;
    int fd;
    int family;               // AF_INET or AF_INET6
    int32_t connectMilliseconds = 0;   // option 10: the bound of each connect try, 0 for none
    // Guarded by the watcher's mutex.
    bool registered = false;  // in the watcher's epoll set
    uint64_t watchId = 0;     // the armed watch, 0 for none
    vxEvent *watchEvent = nullptr;
};

struct Select : vxSelect {
    Select(SocketExt *owner, int descriptor);
    SocketExt *ext;
    int epollFd;
};

// A socket object for a descriptor (closed when no object can be made).
Socket *makeSocket(SocketExt *, int fd, int family, int32_t *error);
Select *makeSelect(SocketExt *, int epollFd);

// The owner of the peer's socket of a connection on this machine (peer_owner.cpp).
vxStatus peerOwnerOp(vxSocket *, uint32_t *uid, int32_t *error);

}  // namespace vxsock
