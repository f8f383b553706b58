// Socket objects: options, bind, listen, accept, connect (bounded when asked), and blocking reads and writes.
#include <arpa/inet.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "socket_impl.h"
#include "vxstandin.h"

namespace vxsock {
namespace {

Socket *socketOf(vxSocket *s) { return static_cast<Socket *>(s); }

// Every error out is optional: a null pointer simply gets nothing.
void setError(int32_t *error, int value)
{
    if (error)
        *error = value;
}

// The usual result of a failed system call: VX_E_OS_ERROR and the error number.
vxStatus osFailure(int32_t *error)
{
    // Reads errno, so it must come straight after the failing call, before anything else can
    // change it.
    setError(error, errno);
    return VX_E_OS_ERROR;
}

vxStatus invalid(int32_t *error)
{
    setError(error, EINVAL);
    return VX_E_INVALID_PARM;
}

vxStatus setOptionOp(vxSocket *s, int32_t option, int32_t value)
{
    Socket *socket = socketOf(s);
    // A negative value is refused for every option; for the on/off options any other value counts
    // as on.
    if (!socket || socket->fd < 0 || value < 0)
        return VX_E_INVALID_PARM;
    int on = value != 0;
    int rc;
    switch (option) {
    case VX_SOCKET_OPTION_NODELAY:
        rc = setsockopt(socket->fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        break;
    case VX_SOCKET_OPTION_KEEPALIVE:
        rc = setsockopt(socket->fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
        break;
    case VX_SOCKET_OPTION_WRITE_TIMEOUT: {
        // The value is whole seconds: 5 gives a 5-second send limit, after which writeOp's send
        // fails with EAGAIN and reports VX_E_TIMEOUT; 0 sets no limit.
        timeval limit{value, 0};
        rc = setsockopt(socket->fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        break;
    }
    case VX_SOCKET_OPTION_REUSEADDR:
        rc = setsockopt(socket->fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        break;
    case VX_SOCKET_OPTION_V6ONLY:
        // An IPv4 socket takes the option and succeeds without a system call.
        rc = socket->family == AF_INET6 ? setsockopt(socket->fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) : 0;
        break;
    case VX_SOCKET_OPTION_CONNECT_TIMEOUT:
        // Only stored: connectOp reads it for each address it tries.
        socket->connectMilliseconds = value;
        rc = 0;
        break;
    case VX_SOCKET_OPTION_ACCEPT_NOWAIT: {
        // The listening descriptor itself does not block: the sockets accept4 makes from it do.
        int listening = 0;
        socklen_t size = sizeof listening;
        // SO_ACCEPTCONN is set only once the socket listens, so this option must come after
        // listenOp.
        if (getsockopt(socket->fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || !listening)
            return VX_E_INVALID_PARM;
        int flags = fcntl(socket->fd, F_GETFL);
        // The current flags are read first so that only O_NONBLOCK changes.
        rc = flags < 0 ? -1 : fcntl(socket->fd, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK);
        break;
    }
    default:
        return VX_E_INVALID_PARM;
    }
    return rc == 0 ? VX_OK : VX_E_OS_ERROR;
}

vxStatus bindOp(vxSocket *s, const socketAddress *address, uint16_t port, int32_t *error)
{
    Socket *socket = socketOf(s);
    sockaddr_storage storage{};
    // The length must fit the 120-byte array; sockaddr_storage is at least as large, so the copy
    // below stays inside it.
    if (!socket || socket->fd < 0 || !address || address->length <= 0 ||
        address->length > static_cast<int32_t>(sizeof address->address))
        return invalid(error);
    std::memcpy(&storage, address->address, static_cast<size_t>(address->length));
    // A record of the other family is refused, so an IPv4 socket cannot be bound to ::1 or the
    // reverse.
    if (storage.ss_family != socket->family)
        return invalid(error);
    // The port goes into the local copy in network order, leaving the caller's record at port 0.
    if (storage.ss_family == AF_INET)
        reinterpret_cast<sockaddr_in *>(&storage)->sin_port = htons(port);
    else
        reinterpret_cast<sockaddr_in6 *>(&storage)->sin6_port = htons(port);
    if (::bind(socket->fd, reinterpret_cast<sockaddr *>(&storage), static_cast<socklen_t>(address->length)) != 0)
        return osFailure(error);
    return VX_OK;
}

vxStatus localPortOp(vxSocket *s, uint16_t *port, int32_t *error)
{
    Socket *socket = socketOf(s);
    if (!socket || socket->fd < 0 || !port)
        return invalid(error);
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    // After a bind to port 0 this is how the caller learns the port the system chose.
    if (getsockname(socket->fd, reinterpret_cast<sockaddr *>(&storage), &length) != 0)
        return osFailure(error);
    *port = ntohs(storage.ss_family == AF_INET ? reinterpret_cast<sockaddr_in *>(&storage)->sin_port
                                               : reinterpret_cast<sockaddr_in6 *>(&storage)->sin6_port);
    return VX_OK;
}

vxStatus listenOp(vxSocket *s, int32_t backlog, int32_t *error)
{
    Socket *socket = socketOf(s);
    if (!socket || socket->fd < 0 || backlog < 0)
        return invalid(error);
    return ::listen(socket->fd, backlog) == 0 ? VX_OK : osFailure(error);
}

vxSocket *acceptOp(vxSocket *s, int32_t *error)
{
    Socket *socket = socketOf(s);
    if (!socket || socket->fd < 0) {
        invalid(error);
        return nullptr;
    }
    int fd;
    // Interrupted accepts are retried; with option 11 and nothing waiting, accept4 fails with
    // EAGAIN, which comes back as NULL with that error.
    while ((fd = accept4(socket->fd, nullptr, nullptr, SOCK_CLOEXEC)) < 0 && errno == EINTR) {
    }
    if (fd < 0) {
        osFailure(error);
        return nullptr;
    }
    // The accepted socket takes the listener's family; makeSocket closes fd when no object can be
    // made.
    return makeSocket(socket->ext, fd, socket->family, error);
}

int64_t nowMs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // CLOCK_MONOTONIC keeps deadlines clear of wall-clock changes; 3 s and 250,000,000 ns give
    // 3250.
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// One connect to an address within the socket's bound: 0, or the error number (ETIMEDOUT when the bound ran
// out). A try that fails leaves the socket unconnected, ready for the next.
int boundedConnect(Socket *socket, const sockaddr *address, socklen_t length)
{
    // The flags are saved so that the socket returns to blocking mode afterwards.
    int flags = fcntl(socket->fd, F_GETFL);
    if (flags < 0 || fcntl(socket->fd, F_SETFL, flags | O_NONBLOCK) != 0)
        return errno;
    // A non-blocking connect usually gives EINPROGRESS; an immediate success or failure skips the
    // wait.
    int why = ::connect(socket->fd, address, length) == 0 ? 0 : errno;
    if (why == EINPROGRESS) {
        // The deadline is fixed once, so a poll retried after an interruption gets only the time
        // left: a 500 ms bound interrupted at 200 ms polls again for 300.
        int64_t deadline = nowMs() + socket->connectMilliseconds;
        pollfd done{socket->fd, POLLOUT, 0};
        int ready;
        // Clamping at 0 makes a passed deadline check once rather than hand poll a negative time,
        // which would wait without limit.
        while ((ready = poll(&done, 1, static_cast<int>(std::max<int64_t>(deadline - nowMs(), 0)))) < 0 &&
               errno == EINTR) {
        }
        socklen_t size = sizeof why;
        // A writable socket means the connect ended either way; SO_ERROR then gives 0 or the
        // reason it failed.
        if (ready < 0)
            why = errno;
        else if (ready == 0)
            why = ETIMEDOUT;
        else if (getsockopt(socket->fd, SOL_SOCKET, SO_ERROR, &why, &size) != 0)
            why = errno;
    }
    if (why != 0) {
        // Back to unconnected, the request still under way abandoned (a later try is a new request).
        sockaddr unspecified{};
        // A connect to an AF_UNSPEC address dissolves the association, so the next try is a fresh
        // request.
        unspecified.sa_family = AF_UNSPEC;
        ::connect(socket->fd, &unspecified, sizeof unspecified);
    }
    // The saved flags are restored in every outcome, so reads and writes keep blocking.
    fcntl(socket->fd, F_SETFL, flags);
    return why;
}

vxStatus connectOp(vxSocket *s, const char16_t *host, int32_t length, void *, void *, void *, uint16_t port,
                   int32_t *error)
{
    Socket *socket = socketOf(s);
    if (!socket || socket->fd < 0 || !host || length <= 0)
        return invalid(error);
    std::string name;
    try {
        // The UTF-16 host becomes the system's text; a failing status is returned unchanged, with
        // ENOMEM or EINVAL as its error number.
        if (vxStatus status = vxstandin::osText(socket->ext->kernel, std::u16string_view(host, static_cast<size_t>(length)), name)) {
            setError(error, status == VX_E_NOMEM ? ENOMEM : EINVAL);
            return status;
        }
    } catch (const std::bad_alloc &) {
        setError(error, ENOMEM);
        return VX_E_NOMEM;
    }
    addrinfo hints{};
    // Asking only for the socket's family means an IPv4 socket is never offered an IPv6 address.
    hints.ai_family = socket->family;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    int rc = getaddrinfo(name.c_str(), nullptr, &hints, &found);
    if (rc != 0) {
        // Any resolver failure other than lack of memory reads as a host not found, with
        // EHOSTUNREACH.
        setError(error, rc == EAI_MEMORY ? ENOMEM : EHOSTUNREACH);
        return rc == EAI_MEMORY ? VX_E_NOMEM : VX_E_NOT_FOUND;
    }
    int last = EHOSTUNREACH;
    for (addrinfo *address = found; address; address = address->ai_next) {
        sockaddr_storage storage{};
        // Each address is copied so its port can be set; the resolver gives no port since no
        // service was named.
        std::memcpy(&storage, address->ai_addr, address->ai_addrlen);
        if (storage.ss_family == AF_INET)
            reinterpret_cast<sockaddr_in *>(&storage)->sin_port = htons(port);
        else
            reinterpret_cast<sockaddr_in6 *>(&storage)->sin6_port = htons(port);
        auto *to = reinterpret_cast<sockaddr *>(&storage);
        // The bound applies to each address in turn, so a name with three addresses can take up to
        // three bounds.
        if (socket->connectMilliseconds > 0)
            last = boundedConnect(socket, to, address->ai_addrlen);
        else
            last = ::connect(socket->fd, to, address->ai_addrlen) == 0 ? 0 : errno;
        if (last == 0) {
            freeaddrinfo(found);
            return VX_OK;
        }
    }
    freeaddrinfo(found);
    setError(error, last);
    // Only a bounded try's ETIMEDOUT becomes VX_E_TIMEOUT; the system's own time-out without a
    // bound stays VX_E_OS_ERROR. The error number is the last address's.
    return socket->connectMilliseconds > 0 && last == ETIMEDOUT ? VX_E_TIMEOUT : VX_E_OS_ERROR;
}

vxStatus availableOp(vxSocket *s, uint32_t *bytes, int32_t *error)
{
    Socket *socket = socketOf(s);
    int count = 0;
    if (!socket || socket->fd < 0 || !bytes)
        return invalid(error);
    // FIONREAD gives the bytes queued now, which a read takes without waiting.
    if (ioctl(socket->fd, FIONREAD, &count) != 0)
        return osFailure(error);
    *bytes = static_cast<uint32_t>(count);
    return VX_OK;
}

vxStatus readOp(vxSocket *s, void *buffer, uint32_t *length, uint32_t, int32_t *error, void *)
{
    Socket *socket = socketOf(s);
    // A null buffer is allowed only with a length of 0.
    if (!socket || socket->fd < 0 || !length || (!buffer && *length > 0))
        return invalid(error);
    ssize_t got;
    // Blocks until at least one byte or the peer's close; a close gives VX_OK with *length 0.
    while ((got = recv(socket->fd, buffer, *length, 0)) < 0 && errno == EINTR) {
    }
    if (got < 0) {
        *length = 0;
        return osFailure(error);
    }
    *length = static_cast<uint32_t>(got);
    return VX_OK;
}

vxStatus writeOp(vxSocket *s, const void *buffer, uint32_t *length, uint32_t, int32_t *error, void *)
{
    Socket *socket = socketOf(s);
    if (!socket || socket->fd < 0 || !length || (!buffer && *length > 0))
        return invalid(error);
    ssize_t sent;
    // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of SIGPIPE; send may move
    // fewer bytes than asked, which *length reports.
    while ((sent = send(socket->fd, buffer, *length, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
    }
    if (sent < 0) {
        *length = 0;
        int why = errno;
        setError(error, why);
        // The socket blocks, so EAGAIN comes from the write time limit of option 4.
        return why == EAGAIN || why == EWOULDBLOCK ? VX_E_TIMEOUT : VX_E_OS_ERROR;
    }
    *length = static_cast<uint32_t>(sent);
    return VX_OK;
}

vxStatus watchOp(vxSocket *s, uint32_t what, vxEvent *event, vxErrorContext *errors)
{
    Socket *socket = socketOf(s);
    if (!socket || socket->fd < 0 || what != VX_SOCKET_READABLE || !event)
        return vxstandin::report(errors, VX_E_INVALID_PARM);
    // The watcher's status is both reported to the context and returned.
    return vxstandin::report(errors, socket->ext->watcher.watch(socket, event));
}

vxStatus unwatchOp(vxSocket *s, uint32_t what)
{
    Socket *socket = socketOf(s);
    if (!socket || what != VX_SOCKET_READABLE)
        return VX_E_INVALID_PARM;
    socket->ext->watcher.unwatch(socket);
    return VX_OK;
}

vxStatus closeOp(vxSocket *s)
{
    Socket *socket = socketOf(s);
    if (!socket)
        return VX_E_INVALID_PARM;
    // The watch ends while the descriptor is still open.
    socket->ext->watcher.unwatch(socket);
    if (socket->fd >= 0) {
        ::close(socket->fd);
        // fd -1 marks the socket closed: every operation that checks fd then refuses it, and a
        // second close only unwatches.
        socket->fd = -1;
    }
    return VX_OK;
}

void destroyOp(vxSocket *s)
{
    Socket *socket = socketOf(s);
    if (!socket)
        return;
    // Closing first unwatches and releases the descriptor before the object's memory goes back to
    // the pool.
    closeOp(s);
    vxstandin::poolDelete(socket->ext->pool, socket);
}

// Filled by position, so the order must follow the fields of vxSocketOps; peerOwnerOp comes from
// peer_owner.cpp.
const vxSocketOps socketOps = {setOptionOp, bindOp,  localPortOp, listenOp, acceptOp,  connectOp, availableOp,
                               readOp,      writeOp, watchOp,     unwatchOp, closeOp, destroyOp, peerOwnerOp};

}  // namespace

Socket::Socket(SocketExt *owner, int descriptor, int addressFamily) : ext(owner), fd(descriptor), family(addressFamily)
{
    ops = &socketOps;
}

Socket *makeSocket(SocketExt *ext, int fd, int family, int32_t *error)
{
    // The object comes from the extension's pool and owns fd; when it cannot be made, fd is closed
    // here and ENOMEM set.
    Socket *socket = vxstandin::poolNew<Socket>(ext->pool, ext, fd, family);
    if (!socket) {
        ::close(fd);
        setError(error, ENOMEM);
    }
    return socket;
}

}  // namespace vxsock
