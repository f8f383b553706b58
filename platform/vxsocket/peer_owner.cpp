// Who holds the other end of a connection on this machine: the kernel's socket diagnostics (NETLINK_SOCK_DIAG,
// inet_diag) find the peer's socket by its exact address pair, and tell its owner.
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "socket_impl.h"

namespace vxsock {
namespace {

// The kernel answers a diagnostics request before sendto returns; this only bounds a kernel that would not.
constexpr time_t answerSeconds = 1;

struct diagRequest {
    nlmsghdr header;
    inet_diag_req_v2 body;
};

// Copies one end of the connection (address and port, in network order) into the request's socket ID.
void putEnd(const sockaddr_storage &end, __be16 *port, __be32 *address)
{
    if (end.ss_family == AF_INET) {
        const auto &v4 = reinterpret_cast<const sockaddr_in &>(end);
        *port = v4.sin_port;
        std::memcpy(address, &v4.sin_addr, sizeof v4.sin_addr);
    } else {
        const auto &v6 = reinterpret_cast<const sockaddr_in6 &>(end);
        *port = v6.sin6_port;
        std::memcpy(address, &v6.sin6_addr, sizeof v6.sin6_addr);
    }
}

// Each thread keeps one diagnostics socket from one lookup to the next, so that a thread that checks many
// connections (a listener under a flood of them) pays one round trip each and not a socket too. It closes when
// the thread ends, and after any lookup that did not get its answer, so that no late answer is read as the next
// one's.
struct keptNetlinkSocket {
    int fd = -1;
    ~keptNetlinkSocket() { drop(); }
    int get()
    {
        if (fd < 0) {
            fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
            timeval limit{answerSeconds, 0};
            if (fd >= 0)
                setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        }
        return fd;
    }
    void drop()
    {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
};
thread_local keptNetlinkSocket kept;

}  // namespace

vxStatus peerOwnerOp(vxSocket *s, uint32_t *uid, int32_t *error)
{
    auto *socket = static_cast<Socket *>(s);
    if (error)
        *error = 0;
    if (!socket || socket->fd < 0 || !uid) {
        if (error)
            *error = EINVAL;
        return VX_E_INVALID_PARM;
    }
    auto failed = [error](int why, vxStatus status) {
        if (error)
            *error = why;
        return status;
    };
    sockaddr_storage self{}, peer{};
    socklen_t selfLength = sizeof self, peerLength = sizeof peer;
    if (getsockname(socket->fd, reinterpret_cast<sockaddr *>(&self), &selfLength) != 0)
        return failed(errno, VX_E_OS_ERROR);
    if (getpeername(socket->fd, reinterpret_cast<sockaddr *>(&peer), &peerLength) != 0)
        return failed(errno, errno == ENOTCONN ? VX_E_NOT_FOUND : VX_E_OS_ERROR);
    if (peer.ss_family != AF_INET && peer.ss_family != AF_INET6)
        return failed(EAFNOSUPPORT, VX_E_NOT_FOUND);

    // The peer's socket: its own end is our peer address, its other end ours.
    diagRequest request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.body.sdiag_family = static_cast<uint8_t>(peer.ss_family);
    request.body.sdiag_protocol = IPPROTO_TCP;
    request.body.idiag_states = ~0u;
    putEnd(peer, &request.body.id.idiag_sport, request.body.id.idiag_src);
    putEnd(self, &request.body.id.idiag_dport, request.body.id.idiag_dst);
    request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    int diag = kept.get();
    if (diag < 0)
        return failed(errno, VX_E_OS_ERROR);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    alignas(nlmsghdr) char answer[8192];
    ssize_t got = sendto(diag, &request, sizeof request, 0, reinterpret_cast<sockaddr *>(&kernel), sizeof kernel);
    if (got >= 0)
        while ((got = recv(diag, answer, sizeof answer, 0)) < 0 && errno == EINTR) {
        }
    if (got < 0) {
        int why = errno;
        kept.drop();
        return failed(why, VX_E_OS_ERROR);
    }
    auto *header = reinterpret_cast<nlmsghdr *>(answer);
    if (!NLMSG_OK(header, static_cast<uint32_t>(got)))
        return failed(EPROTO, VX_E_OS_ERROR);
    if (header->nlmsg_type == NLMSG_ERROR) {
        const auto *refusal = static_cast<const nlmsgerr *>(NLMSG_DATA(header));
        int why = header->nlmsg_len >= NLMSG_LENGTH(sizeof *refusal) ? -refusal->error : EPROTO;
        return failed(why, why == ENOENT ? VX_E_NOT_FOUND : VX_E_OS_ERROR);
    }
    if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY || header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        return failed(EPROTO, VX_E_OS_ERROR);
    const auto *found = static_cast<const inet_diag_msg *>(NLMSG_DATA(header));
    // A socket that no process holds any more (closed, lingering in its last states) has no owner: the kernel
    // gives such a socket's owner as 0, which must not read as root.
    if (found->idiag_inode == 0 || found->id.idiag_sport != request.body.id.idiag_sport ||
        found->id.idiag_dport != request.body.id.idiag_dport)
        return failed(ENOENT, VX_E_NOT_FOUND);
    *uid = found->idiag_uid;
    return VX_OK;
}

}  // namespace vxsock
