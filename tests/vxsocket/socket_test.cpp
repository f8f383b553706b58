// The socket extension on real loopback sockets: listening addresses, a listener on both families and one port,
// readiness events and select objects, closed peers, option codes, and failures.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

#include "socket_fixture.h"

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
