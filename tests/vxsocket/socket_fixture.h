// A kernel with the socket extension loaded, and loopback connections made with it.
#pragma once

#include "kernel_fixture.h"
#include "vxsocket.h"

// Every socket and event made through the fixture is recorded, so TearDown can free it and then
// check that nothing is left alive beyond the baseline.
class SocketTest : public KernelTest {
protected:
    void SetUp() override
    {
        KernelTest::SetUp();
        // 8 is the length of the name in code units.
        ext = reinterpret_cast<vxSocketExt *>(kernelLoadExtension(kernel, u"vxsocket", 8, nullptr));
        ASSERT_NE(ext, nullptr);
    }
    void TearDown() override
    {
        // Sockets go before events, because destroying a socket ends any watch that still refers
        // to its event; the extension is released last.
        for (auto *s : sockets)
            sockDestroy(s);
        for (auto *e : events)
            e->ops->destroy(e);
        if (ext)
            ext->header.release(&ext->header);
        EXPECT_EQ(live(), baseline);
        KernelTest::TearDown();
    }

    vxSocket *make(int32_t family = VX_SOCKET_FAMILY_IPV4)
    {
        socketParms parms{family, VX_SOCKET_TYPE_STREAM, VX_SOCKET_PROTOCOL_TCP, 1, 0, 0};
        int32_t error = 0;
        vxSocket *s = socketCreate(ext, &parms, &error, nullptr, u"test socket");
        // A socket that failed to be created is not recorded, and its error code is dropped.
        if (s)
            sockets.push_back(s);
        return s;
    }
    vxEvent *event()
    {
        vxEvent *e = kernelCreateEvent(kernel, nullptr, nullptr, nullptr);
        events.push_back(e);
        return e;
    }
    // Waits up to ms for the event; true when it was posted.
    bool posted(vxEvent *e, int32_t ms)
    {
        int32_t index = -1;
        // Waits on one event with a timeout of ms; the reported index is not used.
        return threadWaitEvents(kernelCurrentThread(kernel), 1, &e, &index, 0, ms) == VX_OK;
    }
    // A socket listening on a loopback address record, on `port` (0: any; out: the port).
    vxSocket *listenOn(const socketAddress &address, uint16_t &port, int32_t backlog = 0x7fffffff)
    {
        // The family comes from the record, so an IPv6 record gets an IPv6 socket; a socket that
        // fails a later step stays recorded and is still freed.
        vxSocket *s = make(socketAddressFamily(ext, &address));
        int32_t error = 0;
        if (!s || sockBind(s, &address, port, &error) != VX_OK || sockLocalPort(s, &port, &error) != VX_OK ||
            sockListen(s, backlog, &error) != VX_OK)
            return nullptr;
        return s;
    }
    socketAddress loopback4()
    {
        socketAddress records[3] = {};
        int32_t count = 3;
        // The status is not checked; records[0] is used because the IPv4 loopback record comes
        // first.
        socketLocalAddresses(ext, records, &count);
        return records[0];
    }
    // A connected pair over IPv4 loopback: the client and the accepted socket.
    void connectedPair(vxSocket *&client, vxSocket *&server)
    {
        uint16_t port = 0;
        vxSocket *listener = listenOn(loopback4(), port);
        ASSERT_NE(listener, nullptr);
        client = make();
        int32_t error = 0;
        // 9 is the length of "localhost".
        ASSERT_EQ(sockConnect(client, u"localhost", 9, nullptr, nullptr, nullptr, port, &error), VX_OK) << error;
        server = sockAccept(listener, &error);
        ASSERT_NE(server, nullptr) << error;
        // The listener and client are already recorded by make, so only the accepted socket has to
        // be added here.
        sockets.push_back(server);
    }
    void send(vxSocket *s, const std::string &bytes)
    {
        // In, the number of bytes to write; out, the number written, which must be all of them.
        uint32_t length = static_cast<uint32_t>(bytes.size());
        int32_t error = 0;
        ASSERT_EQ(sockWrite(s, bytes.data(), &length, 0, &error, nullptr), VX_OK);
        ASSERT_EQ(length, bytes.size());
    }

    vxSocketExt *ext = nullptr;
    std::vector<vxSocket *> sockets;
    std::vector<vxEvent *> events;
};
