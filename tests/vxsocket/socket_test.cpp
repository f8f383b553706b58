// The socket extension on real loopback sockets: listening addresses, a listener on both families and one port,
// readiness events and select objects, closed peers, option codes, a bounded connect and accept without waiting,
// the owner of a peer's socket and the diagnostics socket its lookups keep, and failures.
#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>

#include "socket_fixture.h"
#include "unix_user.h"

namespace {

TEST_F(SocketTest, LocalAddressesAreLoopbackOnly)
{
    socketAddress records[3] = {};
    int32_t count = 3;
    ASSERT_EQ(socketLocalAddresses(ext, records, &count), VX_OK);
    ASSERT_GE(count, 1);
    ASSERT_LE(count, 2);
    EXPECT_EQ(socketAddressFamily(ext, &records[0]), VX_SOCKET_FAMILY_IPV4);
    sockaddr_in v4{};
    std::memcpy(&v4, records[0].address, sizeof v4);
    EXPECT_EQ(ntohl(v4.sin_addr.s_addr), INADDR_LOOPBACK);
    if (count == 2) {
        EXPECT_EQ(socketAddressFamily(ext, &records[1]), VX_SOCKET_FAMILY_IPV6);
        sockaddr_in6 v6{};
        std::memcpy(&v6, records[1].address, sizeof v6);
        EXPECT_TRUE(IN6_IS_ADDR_LOOPBACK(&v6.sin6_addr));
    }
    int32_t one = 1;
    EXPECT_EQ(socketLocalAddresses(ext, records, &one), VX_OK);
    EXPECT_EQ(one, 1);
    int32_t none = 0;
    EXPECT_EQ(socketLocalAddresses(ext, records, &none), VX_E_INVALID_PARM);
}

// As a server of the link does it: every local address on one port the system picks, options, watch, accept.
TEST_F(SocketTest, ListenOnEveryLocalAddressWithOnePortThenAcceptAndTalk)
{
    socketAddress records[3] = {};
    int32_t count = 3;
    ASSERT_EQ(socketLocalAddresses(ext, records, &count), VX_OK);
    uint16_t port = 0;
    std::vector<vxSocket *> listeners;
    for (int32_t i = 0; i < count; ++i) {
        vxSocket *s = make(socketAddressFamily(ext, &records[i]));
        ASSERT_NE(s, nullptr);
        for (auto [option, value] : {std::pair{4, 10}, {9, 1}, {6, 1}, {1, 1}})
            EXPECT_EQ(sockSetOption(s, option, value), VX_OK) << option;
        int32_t error = 0;
        ASSERT_EQ(sockBind(s, &records[i], port, &error), VX_OK) << error;
        if (port == 0) {
            ASSERT_EQ(sockLocalPort(s, &port, &error), VX_OK);
        }
        ASSERT_EQ(sockListen(s, 0x7fffffff, &error), VX_OK);
        listeners.push_back(s);
    }
    ASSERT_NE(port, 0);

    const char16_t *hosts[] = {u"localhost", u"::1"};
    for (int32_t i = 0; i < count; ++i) {
        vxEvent *ready = event();
        ASSERT_EQ(socketWatch(listeners[i], VX_SOCKET_READABLE, ready, nullptr), VX_OK);
        vxSocket *client = make(socketAddressFamily(ext, &records[i]));
        int32_t error = 0;
        ASSERT_EQ(sockConnect(client, hosts[i], static_cast<int32_t>(std::u16string_view(hosts[i]).size()), nullptr,
                              nullptr, nullptr, port, &error),
                  VX_OK)
            << error;
        ASSERT_TRUE(posted(ready, 5000)) << "family " << records[i].family;
        vxSocket *server = sockAccept(listeners[i], &error);
        ASSERT_NE(server, nullptr) << error;
        sockets.push_back(server);
        for (auto [option, value] : {std::pair{1, 1}, {4, 10}, {3, 1}, {6, 1}})
            EXPECT_EQ(sockSetOption(server, option, value), VX_OK) << option;

        send(client, "hello");
        uint32_t available = 0;
        while (sockAvailable(server, &available, &error) == VX_OK && available < 5) {
        }
        EXPECT_EQ(available, 5u);
        char buffer[16] = {};
        uint32_t length = sizeof buffer;
        ASSERT_EQ(sockRead(server, buffer, &length, 0, &error, nullptr), VX_OK);
        EXPECT_EQ(std::string(buffer, length), "hello");
        ASSERT_EQ(socketUnwatch(listeners[i], VX_SOCKET_READABLE), VX_OK);
    }
}

TEST_F(SocketTest, AWatchPostsOnceForEachArmingAndNeverAfterUnwatch)
{
    vxSocket *client = nullptr, *server = nullptr;
    connectedPair(client, server);
    vxEvent *ready = event();

    ASSERT_EQ(socketWatch(server, VX_SOCKET_READABLE, ready, nullptr), VX_OK);
    EXPECT_FALSE(posted(ready, 50));
    send(client, "x");
    EXPECT_TRUE(posted(ready, 5000));
    // Watching again resets the event; the byte is still there, so it is posted again at once.
    ASSERT_EQ(socketWatch(server, VX_SOCKET_READABLE, ready, nullptr), VX_OK);
    EXPECT_TRUE(posted(ready, 5000));
    char byte = 0;
    uint32_t length = 1;
    int32_t error = 0;
    ASSERT_EQ(sockRead(server, &byte, &length, 0, &error, nullptr), VX_OK);
    // Nothing left: an armed watch waits; after unwatch nothing posts it.
    ASSERT_EQ(socketWatch(server, VX_SOCKET_READABLE, ready, nullptr), VX_OK);
    EXPECT_FALSE(posted(ready, 50));
    ASSERT_EQ(socketUnwatch(server, VX_SOCKET_READABLE), VX_OK);
    send(client, "y");
    EXPECT_FALSE(posted(ready, 100));

    // A peer that closes makes the socket readable, and a read then gives 0 bytes.
    ASSERT_EQ(sockClose(client), VX_OK);
    length = 1;
    ASSERT_EQ(sockRead(server, &byte, &length, 0, &error, nullptr), VX_OK);
    ASSERT_EQ(socketWatch(server, VX_SOCKET_READABLE, ready, nullptr), VX_OK);
    EXPECT_TRUE(posted(ready, 5000));
    length = 1;
    ASSERT_EQ(sockRead(server, &byte, &length, 0, &error, nullptr), VX_OK);
    EXPECT_EQ(length, 0u);
}

TEST_F(SocketTest, AWriteToAClosedPeerFailsWithoutSigpipe)
{
    auto previous = std::signal(SIGPIPE, SIG_DFL);   // a SIGPIPE would end this test program
    vxSocket *client = nullptr, *server = nullptr;
    connectedPair(client, server);
    sockClose(server);
    vxStatus status = VX_OK;
    int32_t error = 0;
    // The first write may still be taken; the peer's reset makes a later one fail.
    for (int i = 0; i < 100 && status == VX_OK; ++i) {
        uint32_t length = 4;
        status = sockWrite(client, "data", &length, 0, &error, nullptr);
        if (status == VX_OK)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::signal(SIGPIPE, previous);
    EXPECT_EQ(status, VX_E_OS_ERROR);
    EXPECT_TRUE(error == EPIPE || error == ECONNRESET) << error;
}

TEST_F(SocketTest, ASelectObjectWaitsForReadiness)
{
    vxSocket *client = nullptr, *server = nullptr;
    connectedPair(client, server);
    selectParms parms{1, 0, 0};
    vxSelect *select = socketCreateSelect(ext, &parms, nullptr, u"test select");
    ASSERT_NE(select, nullptr);
    ASSERT_EQ(selectAdd(select, client, VX_SOCKET_READABLE, nullptr), VX_OK);

    int32_t count = 1;
    vxSocket *ready = nullptr;
    uint32_t flags = 0;
    ASSERT_EQ(selectWait(select, &count, &ready, &flags, 20, nullptr, nullptr), VX_OK);
    EXPECT_EQ(count, 0);
    send(server, "z");
    count = 1;
    ASSERT_EQ(selectWait(select, &count, &ready, &flags, 5000, nullptr, nullptr), VX_OK);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(ready, client);
    EXPECT_EQ(flags, VX_SOCKET_READABLE);
    // Out of the select object, the unread byte no longer counts.
    ASSERT_EQ(selectRemove(select, nullptr), VX_OK);
    count = 1;
    ASSERT_EQ(selectWait(select, &count, &ready, &flags, 20, nullptr, nullptr), VX_OK);
    EXPECT_EQ(count, 0);
    selectDestroy(select);
}

TEST_F(SocketTest, OptionCodes)
{
    vxSocket *v4 = make();
    ASSERT_NE(v4, nullptr);
    const struct {
        int32_t option, value;
        vxStatus status;
    } cases[] = {
        {1, 1, VX_OK}, {1, 0, VX_OK},  {3, 1, VX_OK},  {4, 10, VX_OK},           {4, 0, VX_OK},
        {6, 1, VX_OK}, {9, 1, VX_OK},  {2, 1, VX_E_INVALID_PARM}, {5, 1, VX_E_INVALID_PARM},
        {0, 1, VX_E_INVALID_PARM},     {4, -1, VX_E_INVALID_PARM},
        {10, 200, VX_OK}, {10, 0, VX_OK}, {11, 1, VX_E_INVALID_PARM},   // 11: only a listening socket takes it
    };
    for (const auto &c : cases)
        EXPECT_EQ(sockSetOption(v4, c.option, c.value), c.status) << c.option << "," << c.value;
}

TEST_F(SocketTest, AFailedConnectCanBeTriedAgainOnTheSameSocket)
{
    uint16_t port = 0;
    vxSocket *probe = listenOn(loopback4(), port);
    ASSERT_NE(probe, nullptr);
    sockClose(probe);   // nothing listens on the port now

    vxSocket *client = make();
    int32_t error = 0;
    EXPECT_EQ(sockConnect(client, u"localhost", 9, nullptr, nullptr, nullptr, port, &error), VX_E_OS_ERROR);
    EXPECT_EQ(error, ECONNREFUSED);
    vxPool *pool = kernelCreatePool(kernel, nullptr, nullptr, u"texts");
    char16_t *text = socketErrorText(ext, error, pool);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::u16string(text), u"Connection refused");
    poolDestroy(pool);

    uint16_t again = port;
    vxSocket *listener = listenOn(loopback4(), again);
    ASSERT_NE(listener, nullptr) << "the port was taken meanwhile";
    EXPECT_EQ(sockConnect(client, u"localhost", 9, nullptr, nullptr, nullptr, port, &error), VX_OK) << error;
}

// A listener whose queue is full (it holds one connection): the system drops a connection request, and a connect
// bounded by option 10 fails near its bound instead of waiting on the system's back-off; once the queue has room
// the same socket connects. With option 11 accept takes the waiting connections, then answers EAGAIN at once.
TEST_F(SocketTest, ABoundedConnectToAFullQueueRunsOutAndAcceptWithoutWaitingEmptiesIt)
{
    uint16_t port = 0;
    vxSocket *listener = listenOn(loopback4(), port, 0);
    ASSERT_NE(listener, nullptr);
    ASSERT_EQ(sockSetOption(listener, VX_SOCKET_OPTION_ACCEPT_NOWAIT, 1), VX_OK);
    vxSocket *filler = make();
    int32_t error = 0;
    ASSERT_EQ(sockConnect(filler, u"localhost", 9, nullptr, nullptr, nullptr, port, &error), VX_OK) << error;

    vxSocket *client = make();
    ASSERT_EQ(sockSetOption(client, VX_SOCKET_OPTION_CONNECT_TIMEOUT, 200), VX_OK);
    auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(sockConnect(client, u"localhost", 9, nullptr, nullptr, nullptr, port, &error), VX_E_TIMEOUT);
    EXPECT_EQ(error, ETIMEDOUT);
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(1));

    for (vxSocket *expected : {filler, client}) {
        vxSocket *accepted = sockAccept(listener, &error);
        ASSERT_NE(accepted, nullptr) << error;
        sockets.push_back(accepted);
        if (expected == filler) {
            EXPECT_EQ(sockConnect(client, u"localhost", 9, nullptr, nullptr, nullptr, port, &error), VX_OK) << error;
        }
    }
    EXPECT_EQ(sockAccept(listener, &error), nullptr);
    EXPECT_EQ(error, EAGAIN);
}

// The number of socket-diagnostics sockets this process holds.
size_t diagnosticsSockets()
{
    size_t count = 0;
    for (int fd = 0; fd < 1024; ++fd) {
        int domain = 0, protocol = 0;
        socklen_t size = sizeof domain;
        if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &size) == 0 && domain == AF_NETLINK &&
            getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &size) == 0 && protocol == NETLINK_SOCK_DIAG)
            ++count;
    }
    return count;
}

// The owner lookups of a thread share one diagnostics socket, which goes when the thread ends.
TEST_F(SocketTest, PeerOwnerLookupsOfAThreadShareOneDiagnosticsSocket)
{
    vxSocket *client = nullptr, *server = nullptr;
    connectedPair(client, server);
    size_t before = diagnosticsSockets();
    std::thread lookups([&] {
        for (int i = 0; i < 3; ++i) {
            uint32_t uid = 12345;
            int32_t error = 0;
            EXPECT_EQ(sockPeerOwner(server, &uid, &error), VX_OK) << error;
            EXPECT_EQ(uid, geteuid());
            EXPECT_EQ(diagnosticsSockets(), before + 1);
        }
    });
    lookups.join();
    EXPECT_EQ(diagnosticsSockets(), before);
}

// A plain client socket of this process connected to a listener of the extension; the accepted socket.
vxSocket *acceptClient(vxSocket *listener, const socketAddress &record, uint16_t port, int client)
{
    sockaddr_storage address{};
    std::memcpy(&address, record.address, static_cast<size_t>(record.length));
    if (address.ss_family == AF_INET)
        reinterpret_cast<sockaddr_in &>(address).sin_port = htons(port);
    else
        reinterpret_cast<sockaddr_in6 &>(address).sin6_port = htons(port);
    EXPECT_EQ(connect(client, reinterpret_cast<sockaddr *>(&address), static_cast<socklen_t>(record.length)), 0)
        << errno;
    int32_t error = 0;
    return sockAccept(listener, &error);
}

// The owner of the peer's socket, on both loopback families: this process's own socket gives its own user; a
// peer that is gone (reset, or closed and lingering with no process holding it), or a socket that has no peer,
// gives VX_E_NOT_FOUND.
TEST_F(SocketTest, PeerOwnerOfOwnSocketsAndOfPeersThatAreGone)
{
    socketAddress records[3] = {};
    int32_t count = 3;
    ASSERT_EQ(socketLocalAddresses(ext, records, &count), VX_OK);
    for (int32_t i = 0; i < count; ++i) {
        SCOPED_TRACE(records[i].family);
        uint16_t port = 0;
        vxSocket *listener = listenOn(records[i], port);
        ASSERT_NE(listener, nullptr);
        int family = records[i].family == VX_SOCKET_FAMILY_IPV4 ? AF_INET : AF_INET6;
        uint32_t uid = 12345;
        int32_t error = 0;
        EXPECT_EQ(sockPeerOwner(listener, &uid, &error), VX_E_NOT_FOUND) << "a listening socket has no peer";

        int held = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        vxSocket *server = acceptClient(listener, records[i], port, held);
        ASSERT_NE(server, nullptr);
        sockets.push_back(server);
        ASSERT_EQ(sockPeerOwner(server, &uid, &error), VX_OK) << error;
        EXPECT_EQ(uid, geteuid());
        close(held);   // closed: the kernel keeps its last states, but no process owns it
        EXPECT_EQ(sockPeerOwner(server, &uid, &error), VX_E_NOT_FOUND);

        int reset = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        vxSocket *other = acceptClient(listener, records[i], port, reset);
        ASSERT_NE(other, nullptr);
        sockets.push_back(other);
        linger abort{1, 0};
        setsockopt(reset, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        close(reset);   // no socket of that pair of addresses is left
        EXPECT_EQ(sockPeerOwner(other, &uid, &error), VX_E_NOT_FOUND);
    }
    uint32_t uid = 0;
    EXPECT_EQ(sockPeerOwner(make(), &uid, nullptr), VX_E_NOT_FOUND) << "a socket never connected";
    EXPECT_EQ(sockPeerOwner(make(), nullptr, nullptr), VX_E_INVALID_PARM);
}

// The peer's socket, not this end: a connection that a process of another user holds gives that user.
TEST_F(SocketTest, PeerOwnerOfAnotherUsersSocket)
{
    UnixUser other('p', "Sock-pw-1", "vs20");
    REQUIRE_USER(other);
    const uid_t otherUid = other.uid();
    uint16_t port = 0;
    vxSocket *listener = listenOn(loopback4(), port);
    ASSERT_NE(listener, nullptr);
    int toTest[2], toChild[2];
    ASSERT_EQ(pipe(toTest), 0);
    ASSERT_EQ(pipe(toChild), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Only system calls here: the test program has threads.
        close(toChild[1]);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int fd = -1;
        char done = 1;
        if (setresgid(other.gid(), other.gid(), other.gid()) != 0 || setresuid(otherUid, otherUid, otherUid) != 0 ||
            (fd = socket(AF_INET, SOCK_STREAM, 0)) < 0 ||
            connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
            done = 0;
        if (write(toTest[1], &done, 1) != 1 || !done)
            _exit(1);
        char byte;
        while (read(toChild[0], &byte, 1) < 0 && errno == EINTR) {
        }
        _exit(0);   // holds the socket until the test closes its end of the pipe
    }
    close(toTest[1]);
    close(toChild[0]);
    char done = 0;
    EXPECT_EQ(read(toTest[0], &done, 1), 1);
    int32_t error = 0;
    vxSocket *server = done ? sockAccept(listener, &error) : nullptr;
    uint32_t uid = 0;
    if (server) {
        sockets.push_back(server);
        EXPECT_EQ(sockPeerOwner(server, &uid, &error), VX_OK) << error;
    }
    close(toChild[1]);
    int status = 0;
    waitpid(child, &status, 0);
    close(toTest[0]);
    ASSERT_EQ(done, 1) << "the other user's process could not connect";
    EXPECT_EQ(uid, otherUid);
}

TEST_F(SocketTest, BadArgumentsAreRefused)
{
    vxErrorContext *errors = kernel->ops->createErrorContext(kernel);
    int32_t error = 0;
    const socketParms bad[] = {
        {5, 1, 6, 1, 0, 0},   // family
        {2, 2, 6, 1, 0, 0},   // type
        {2, 1, 17, 1, 0, 0},  // protocol
        {2, 1, 6, 0, 0, 0},   // form
    };
    for (const auto &parms : bad) {
        EXPECT_EQ(socketCreate(ext, &parms, &error, errors, nullptr), nullptr);
        EXPECT_EQ(error, EINVAL);
    }
    EXPECT_EQ(errors->ops->count(errors), 4);
    selectParms badSelect{2, 0, 0};
    EXPECT_EQ(socketCreateSelect(ext, &badSelect, nullptr, nullptr), nullptr);

    vxSocket *v4 = make();
    socketAddress records[3] = {};
    int32_t count = 3;
    socketLocalAddresses(ext, records, &count);
    if (count == 2) {   // an IPv6 record for an IPv4 socket
        EXPECT_EQ(sockBind(v4, &records[1], 0, &error), VX_E_INVALID_PARM);
    }
    EXPECT_EQ(socketWatch(v4, 0x1, event(), nullptr), VX_E_INVALID_PARM);
    errors->ops->destroy(errors);
}

TEST_F(SocketTest, AllocationFailuresLeaveNothing)
{
    ext->header.release(&ext->header);
    ext = nullptr;
    for (int64_t n = 1;; ++n) {
        kernel->ops->failAllocation(kernel, n);
        auto *x = reinterpret_cast<vxSocketExt *>(kernelLoadExtension(kernel, u"vxsocket", 8, nullptr));
        socketParms parms{VX_SOCKET_FAMILY_IPV4, 1, 6, 1, 0, 0};
        selectParms selectRecord{1, 0, 0};
        int32_t error = 0;
        vxSocket *s = x ? socketCreate(x, &parms, &error, nullptr, nullptr) : nullptr;
        vxSelect *select = s ? socketCreateSelect(x, &selectRecord, nullptr, nullptr) : nullptr;
        vxEvent *ready = select ? kernelCreateEvent(kernel, nullptr, nullptr, nullptr) : nullptr;
        vxStatus watched = ready ? socketWatch(s, VX_SOCKET_READABLE, ready, nullptr) : VX_E_NOMEM;
        kernel->ops->failAllocation(kernel, 0);
        bool done = watched == VX_OK;
        if (select)
            selectDestroy(select);
        if (s) {
            sockDestroy(s);   // ends the watch before its event goes
        } else if (x) {
            EXPECT_EQ(error, ENOMEM) << "step " << n;
        }
        if (ready)
            ready->ops->destroy(ready);
        if (x)
            x->header.release(&x->header);
        ASSERT_EQ(live(), baseline) << "step " << n;
        if (done)
            break;
    }
}

}  // namespace
