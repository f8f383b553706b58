// Reservations: a host reserved through the plug-in, its name cut to the caller's buffer, and plug-ins that
// cannot reserve.
#include <gtest/gtest.h>

#include "grid_fixture.h"

namespace {

using ReservationTest = GridTest;

TEST_F(ReservationTest, SecondAskedHostIsReservedAndItsNameCutToTheBuffer)
{
    // Two hosts; the next line locks hostA, so only node0123 can be reserved.
    LsfTestGrid grid("host hostA slots=2\nhost node0123 slots=2\nqueue normal\n");
    ASSERT_EQ(lsflocal_set_host_status("hostA", HOST_STAT_LOCKED), 0) << "the first asked host is unusable";
    providerConn *conn = connectLsf();
    ASSERT_NE(conn, nullptr);

    // queryOf takes resources first, then hosts: no resources, and both hosts asked in order.
    const std::u16string none, asked = u"hostA,node0123";
    hostQuery query = queryOf(none, asked);
    // A non-null dummy, so a set handle proves that resvHost wrote it.
    void *reservation = reinterpret_cast<void *>(1);
    char16_t name[8];
    std::fill(std::begin(name), std::end(name), u'x');
    // Capacity 5 of the 8 units: "node0123" is cut to 4 characters plus a zero unit, and length
    // becomes 4.
    int32_t length = 5;
    ASSERT_EQ(gp->table.resvHost(gp, conn, &query, &reservation, name, &length, errors), VX_OK);
    ASSERT_NE(reservation, nullptr);
    EXPECT_EQ(length, 4);
    EXPECT_EQ(std::u16string(name, 5), std::u16string(u"node\0", 5)) << "the name and a zero unit";
    EXPECT_EQ(name[5], u'x') << "nothing past the capacity is written";
    // The handle reads as the reservation ID string; it is copied before the free so it can be
    // used after.
    std::string id(static_cast<const char *>(reservation));
    EXPECT_TRUE(takeReports().empty());

    gp->table.freeResvHost(gp, conn, reservation, errors);
    ASSERT_EQ(lsb_init(const_cast<char *>("test")), 0);
    // lsb_init sets up the batch library; removing the freed ID must then fail, which shows the
    // reservation is gone.
    EXPECT_NE(lsb_removereservation(id.data()), 0) << "the reservation is gone";
    // Freeing a null reservation is accepted.
    gp->table.freeResvHost(gp, conn, nullptr, errors);
}

TEST_F(ReservationTest, NoUsableHostLeavesTheBufferAlone)
{
    LsfTestGrid grid("host hostA slots=2\nqueue normal\n");
    ASSERT_EQ(lsflocal_set_host_status("hostA", HOST_STAT_LOCKED), 0);
    providerConn *conn = connectLsf();
    ASSERT_NE(conn, nullptr);
    // An empty query, and the only host is locked, so nothing can be reserved.
    hostQuery query{};
    void *reservation = reinterpret_cast<void *>(1);
    char16_t name[4] = {u'x', u'x', u'x', u'x'};
    int32_t length = 4;
    // GRID_E_PROVIDER comes back with the handle set to null; length and the buffer stay as given.
    EXPECT_EQ(gp->table.resvHost(gp, conn, &query, &reservation, name, &length, errors), GRID_E_PROVIDER);
    EXPECT_EQ(reservation, nullptr);
    EXPECT_EQ(length, 4);
    EXPECT_EQ(std::u16string(name, 4), u"xxxx");
}

// The test plug-in's reservation slots, set by the test.
struct reserveSlots {
    // Static inline members are shared by every test in the file; install resets them before each
    // use.
    static inline int32_t calls;
    static inline int32_t freed;
    static inline void *freedHandle;
    static inline int32_t handle;
    static inline bool sizeLeftAsGiven;
    // Counts the call and hands out &handle. It never writes a name, and unless sizeLeftAsGiven is
    // set it reports size 0.
    static int32_t resvHost(providerContext *, pluginConnection *, hostRequest *, void **reservation,
                            providerBuffer *host)
    {
        ++calls;
        *reservation = &handle;
        if (!sizeLeftAsGiven)
            host->size = 0;   // reserved, but without a name
        return 0;
    }
    static void freeResvHost(providerContext *, pluginConnection *, void *reservation)
    {
        ++freed;
        freedHandle = reservation;
    }
    static void install(providerConn *conn)
    {
        calls = freed = 0;
        sizeLeftAsGiven = false;
        freedHandle = nullptr;
        conn->provider->table->resvHost = resvHost;
        conn->provider->table->freeResvHost = freeResvHost;
    }
};

TEST_F(ReservationTest, PluginWithoutCanReserveHostsIsNotAsked)
{
    // Without CanReserveHosts, resvHost returns GRID_E_NOT_SUPPORTED and never calls the plug-in.
    fake->flags = PollsJobStatus | CanSpecifyHosts;
    providerConn *conn = connectFake();
    ASSERT_NE(conn, nullptr);
    reserveSlots::install(conn);
    const std::u16string resources = u"gpu", hosts = u"hostA";
    hostQuery query = queryOf(resources, hosts);
    void *reservation = reinterpret_cast<void *>(1);
    char16_t name[4] = {u'x', u'x', u'x', u'x'};
    int32_t length = 4;
    EXPECT_EQ(gp->table.resvHost(gp, conn, &query, &reservation, name, &length, errors), GRID_E_NOT_SUPPORTED);
    EXPECT_EQ(reserveSlots::calls, 0);
    EXPECT_EQ(reservation, nullptr);
    EXPECT_EQ(length, 4);
    EXPECT_TRUE(takeReports().empty()) << "resvHost reports nothing";
}

TEST_F(ReservationTest, NamelessReservationClearsTheBuffer)
{
    fake->flags = PollsJobStatus | CanReserveHosts;
    providerConn *conn = connectFake();
    ASSERT_NE(conn, nullptr);
    reserveSlots::install(conn);
    hostQuery query{};
    void *reservation = nullptr;
    char16_t name[4] = {u'x', u'x', u'x', u'x'};
    int32_t length = 4;
    EXPECT_EQ(gp->table.resvHost(gp, conn, &query, &reservation, name, &length, errors), VX_OK);
    EXPECT_EQ(reserveSlots::calls, 1);
    EXPECT_EQ(reservation, &reserveSlots::handle);
    EXPECT_EQ(length, 0);
    // A nameless reservation zeros the whole 4-unit buffer and sets length 0.
    EXPECT_EQ(std::u16string(name, 4), std::u16string(4, u'\0'));
    gp->table.freeResvHost(gp, conn, reservation, errors);
    EXPECT_EQ(reserveSlots::freedHandle, &reserveSlots::handle);

    // A plug-in that writes no name and leaves the size as it was given has still reserved no name.
    reserveSlots::sizeLeftAsGiven = true;
    length = 4;
    EXPECT_EQ(gp->table.resvHost(gp, conn, &query, &reservation, name, &length, errors), VX_OK);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(std::u16string(name, 4), std::u16string(4, u'\0'));
    gp->table.freeResvHost(gp, conn, reservation, errors);

    // A caller's buffer without room for the terminating zero is refused before the plug-in is asked.
    length = 0;
    EXPECT_EQ(gp->table.resvHost(gp, conn, &query, &reservation, name, &length, errors), VX_E_INVALID_PARM);
    // Still 2, from the two earlier calls: a capacity of 0 is refused before the plug-in is asked.
    EXPECT_EQ(reserveSlots::calls, 2);
}

}  // namespace
