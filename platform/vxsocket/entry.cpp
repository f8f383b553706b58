// The exports of vxsocket.so and the extension's own operations: local addresses, creators, error texts.
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "socket_impl.h"
#include "vxstandin.h"

namespace vxsock {
namespace {

// The extension record is handed out as its vxSocketExt base, so each operation casts it back to
// the SocketExt it was made as, to reach its pool, kernel and watcher.
SocketExt *extOf(vxSocketExt *x) { return static_cast<SocketExt *>(x); }

void fillAddress(socketAddress &record, const void *address, size_t length, int32_t family)
{
    // Zeroing the whole record first leaves every byte past `length` in the 120-byte address at 0;
    // the sockaddr_in (16 bytes) or sockaddr_in6 (28 bytes) copied in always fits.
    std::memset(&record, 0, sizeof record);
    record.family = family;
    record.length = static_cast<int32_t>(length);
    std::memcpy(record.address, address, length);
}

// Whether this machine can listen on ::1.
bool hasIpv6Loopback()
{
    // Creating an AF_INET6 socket can succeed on a machine where ::1 is not configured, so only a
    // real bind, at port 0, shows whether a server could listen there.
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0)
        return false;
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    bool usable = bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    // The probe socket is closed whatever the bind gave; at port 0 it held no fixed port.
    close(fd);
    return usable;
}

vxStatus localAddressesOp(vxSocketExt *, socketAddress *records, int32_t *count)
{
    if (!records || !count || *count < 1)
        return VX_E_INVALID_PARM;
    // The room is saved before *count is overwritten with the number of records written.
    int32_t room = *count;
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    fillAddress(records[0], &v4, sizeof v4, VX_SOCKET_FAMILY_IPV4);
    *count = 1;
    // Example: *count 4 on a machine where ::1 binds gives two records and *count 2; where it does
    // not, one record and *count 1.
    if (room > 1 && hasIpv6Loopback()) {
        sockaddr_in6 v6{};
        v6.sin6_family = AF_INET6;
        v6.sin6_addr = in6addr_loopback;
        fillAddress(records[1], &v6, sizeof v6, VX_SOCKET_FAMILY_IPV6);
        *count = 2;
    }
    return VX_OK;
}

int32_t addressFamilyOp(vxSocketExt *, const socketAddress *record) { return record ? record->family : 0; }

vxSocket *createOp(vxSocketExt *x, const socketParms *parms, int32_t *error, vxErrorContext *errors, const char16_t *)
{
    SocketExt *ext = extOf(x);
    int family = 0;
    if (parms)
        family = parms->family == VX_SOCKET_FAMILY_IPV4 ? AF_INET : parms->family == VX_SOCKET_FAMILY_IPV6 ? AF_INET6 : 0;
    // With parms null, family stays 0 and the `!family` test short-circuits before parms is read.
    if (!family || parms->type != VX_SOCKET_TYPE_STREAM ||
        (parms->protocol != VX_SOCKET_PROTOCOL_TCP && parms->protocol != 0) || parms->form != 1) {
        if (error)
            *error = EINVAL;
        vxstandin::report(errors, VX_E_INVALID_PARM);
        return nullptr;
    }
    // Protocol 0 was accepted above, but the socket is always made with IPPROTO_TCP; SOCK_CLOEXEC
    // keeps it out of processes the caller starts.
    int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
        if (error)
            *error = errno;
        vxstandin::report(errors, VX_E_OS_ERROR);
        return nullptr;
    }
    // On allocation failure makeSocket has already closed fd and put ENOMEM in *error, so only the
    // context report is left here.
    Socket *made = makeSocket(ext, fd, family, error);
    if (!made)
        vxstandin::report(errors, VX_E_NOMEM);
    return made;
}

vxSelect *createSelectOp(vxSocketExt *x, const selectParms *parms, vxErrorContext *errors, const char16_t *)
{
    SocketExt *ext = extOf(x);
    if (!parms || parms->form != 1) {
        vxstandin::report(errors, VX_E_INVALID_PARM);
        return nullptr;
    }
    // Each select object has an epoll set of its own; makeSelect closes it when no object can be
    // made.
    int fd = epoll_create1(EPOLL_CLOEXEC);
    if (fd < 0) {
        vxstandin::report(errors, VX_E_OS_ERROR);
        return nullptr;
    }
    Select *made = makeSelect(ext, fd);
    if (!made)
        vxstandin::report(errors, VX_E_NOMEM);
    return made;
}

char16_t *errorTextOp(vxSocketExt *x, int32_t error, vxPool *pool)
{
    SocketExt *ext = extOf(x);
    if (!pool)
        return nullptr;
    char buffer[256];
    std::u16string text;
    try {
        // strerror_r fills or points into the local buffer; the text is turned into UTF-16 here,
        // and running out of memory for it gives NULL, as pool failure does.
        text = vxstandin::kernelText(ext->kernel, strerror_r(error, buffer, sizeof buffer));
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
    // The extra char16_t, zeroed by VX_POOL_ZERO, is the terminating NUL, since copy does not
    // write one: a 12-character text takes 26 bytes, the last two 0.
    auto *out = static_cast<char16_t *>(poolAlloc(pool, (text.size() + 1) * sizeof(char16_t), VX_POOL_ZERO));
    if (out)
        text.copy(out, text.size());
    return out;
}

}  // namespace
}  // namespace vxsock

VX_STANDIN_EXPORTS

extern "C" VX_EXPORT void *vxsocket(vxKernel *kernel, vxErrorContext *errors)
{
    using namespace vxsock;
    auto *ext = vxstandin::makeExtension<SocketExt>(kernel, errors, u"vxsocket");
    if (!ext)
        return nullptr;
    // The operations are filled in only after makeExtension gave a record; otherwise the loader
    // gets NULL.
    ext->localAddresses = localAddressesOp;
    ext->addressFamily = addressFamilyOp;
    ext->create = createOp;
    ext->createSelect = createSelectOp;
    ext->errorText = errorTextOp;
    return static_cast<vxSocketExt *>(ext);
}
