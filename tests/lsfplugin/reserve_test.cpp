// Reservations: the first usable host, retries while the begin time is refused, and the next host after.
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include "lsflocal.h"
#include "plugintable.h"

namespace {

// Two hosts with two slots each; only hostB has the gpu resource, which the requested-hosts test
// relies on.
const char *const twoHosts = "host hostA slots=2\nhost hostB slots=2 resources=gpu\nqueue normal\n";

// host and hostSize are set only when a reservation is made with a non-null handle.
struct reservation {
    int32_t result;
    void *handle;
    std::string host;
    int32_t hostSize;
};

reservation reserve(pluginConnectionHandle &conn, textList hosts = {}, textList resources = {},
                    int32_t capacity = 256) {
    hostRequest request{};
    request.resources = resources.data();
    request.resourceCount = resources.size();
    request.hosts = hosts.data();
    request.hostCount = hosts.size();
    // Filling with 'x' means the host text read back ends only where the plug-in wrote a
    // terminator; with capacity 4, "hostA" must come back as "hos".
    std::vector<char> buffer(static_cast<size_t>(capacity), 'x');
    providerBuffer out{buffer.data(), capacity};
    reservation r{};
    // A non-null marker lets the tests see the plug-in write null when nothing is reserved.
    r.handle = reinterpret_cast<void *>(1);
    r.result = conn.plugin.context->resvHost(conn.plugin.context, conn.connection, &request, &r.handle, &out);
    if (r.result == 0 && r.handle != nullptr) {
        r.host.assign(buffer.data());
        r.hostSize = out.size;
    }
    return r;
}

// Each attempt on a host logs one "checking host" line, so the count is the number of attempts on
// that host.
size_t attemptsOn(const loadedPlugin &plugin, const std::string &host) {
    return plugin.countPrefix("didededa.resvHost: checking host \"" + host + "\"");
}

std::string userName() {
    struct passwd *pw = getpwuid(geteuid());
    // A user with no password entry gives an empty name.
    return pw != nullptr ? pw->pw_name : "";
}

TEST(Reservation, ReservesTheFirstUsableHostForTheCallingUser) {
    LsfTestGrid grid(twoHosts);
    loadedPlugin plugin("lsfplug9");
    ASSERT_EQ(plugin.initResult, 0);
    pluginConnectionHandle conn(plugin, "");
    reservation r = reserve(conn);
    ASSERT_EQ(r.result, 0) << plugin.dump();
    ASSERT_NE(r.handle, nullptr);
    EXPECT_EQ(r.host, "hostA");
    // 5 is the length of "hostA" without its terminator.
    EXPECT_EQ(r.hostSize, 5);
    EXPECT_EQ(plugin.countPrefix("didededa.resvHost: checking host \"hostA\" with user \"" + userName() + "\""), 1u)
        << plugin.dump();
    // The handle is read as the terminated reservation id, which the log line and the later
    // removal both use.
    std::string id(static_cast<const char *>(r.handle));
    EXPECT_FALSE(id.empty());
    conn.plugin.context->freeResvHost(plugin.context, conn.connection, r.handle);
    EXPECT_EQ(plugin.count(4, "didededa.freeResvHost: removing reservation =\"" + id + "\""), 1u);
    EXPECT_EQ(plugin.countPrefix("didededa.freeResvHost: cannot remove"), 0u);
    // The reservation is gone: removing it again is refused.
    ASSERT_EQ(lsb_init(const_cast<char *>("test")), 0);
    EXPECT_NE(lsb_removereservation(id.data()), 0);
    // A null handle is passed as well; the test requires only that the call returns.
    conn.plugin.context->freeResvHost(plugin.context, conn.connection, nullptr);
}

TEST(Reservation, AReleaseTheBatchSystemRefusesIsLoggedWithItsReason) {
    const struct {
        const char *why;
        bool injected; // the service refuses the removal; otherwise the reservation is gone already
        const char *reason; // the batch system's text that begins the line after
    } cases[] = {
        {"the service does not answer", true, "Batch service is not answering"},
        {"the reservation is gone", false, "No such reservation"},
    };
    LsfTestGrid grid(twoHosts);
    loadedPlugin plugin("lsfplug9");
    ASSERT_EQ(plugin.initResult, 0);
    pluginConnectionHandle conn(plugin, "");
    ASSERT_EQ(lsb_init(const_cast<char *>("test")), 0);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        reservation r = reserve(conn);
        ASSERT_EQ(r.result, 0) << plugin.dump();
        std::string id(static_cast<const char *>(r.handle));
        // Either the next removal is refused, or the reservation is removed first so that the
        // plug-in's own removal finds nothing.
        if (c.injected)
            ASSERT_EQ(lsflocal_fail_next("unreserve", 1, LSBE_CONN_REFUSED), 0);
        else
            ASSERT_EQ(lsb_removereservation(id.data()), 0);
        // Clearing the lines makes the counts below see only this release.
        plugin.lines.clear();
        conn.plugin.context->freeResvHost(plugin.context, conn.connection, r.handle);
        EXPECT_EQ(plugin.count(3, "didededa.freeResvHost: cannot remove reservation \"" + id + "\""), 1u)
            << plugin.dump();
        EXPECT_EQ(plugin.countPrefix(c.reason), 1u) << plugin.dump();
        if (c.injected) {
            // After the refused release the reservation still exists, so this removal both proves
            // that and keeps it from carrying into the next case.
            EXPECT_EQ(lsb_removereservation(id.data()), 0) << "the refused release left the reservation held";
        }
    }
}

TEST(Reservation, RefusedNineteenTimesMovesToTheNextHost) {
    LsfTestGrid grid(twoHosts);
    loadedPlugin plugin("lsfplug9");
    ASSERT_EQ(plugin.initResult, 0);
    pluginConnectionHandle conn(plugin, "");
    // With 19 refusals queued, hostA uses all 19 of its attempts and hostB succeeds on its first;
    // the next test shows that 18 refusals still end on hostA.
    ASSERT_EQ(lsflocal_fail_next("reserve", 19, LSBE_BEGIN_TIME_INVALID), 0);
    reservation r = reserve(conn, {"hostA", "hostB"});
    ASSERT_EQ(r.result, 0) << plugin.dump();
    EXPECT_EQ(r.host, "hostB");
    EXPECT_EQ(attemptsOn(plugin, "hostA"), 19u);
    EXPECT_EQ(attemptsOn(plugin, "hostB"), 1u);
    conn.plugin.context->freeResvHost(plugin.context, conn.connection, r.handle);
}

TEST(Reservation, RefusedEighteenTimesIsMadeOnTheNineteenthAttempt) {
    LsfTestGrid grid(twoHosts);
    loadedPlugin plugin("lsfplug9");
    ASSERT_EQ(plugin.initResult, 0);
    pluginConnectionHandle conn(plugin, "");
    // 18 refusals and then a success: the 19th attempt on hostA is the one that is made.
    ASSERT_EQ(lsflocal_fail_next("reserve", 18, LSBE_BEGIN_TIME_INVALID), 0);
    reservation r = reserve(conn);
    ASSERT_EQ(r.result, 0) << plugin.dump();
    EXPECT_EQ(r.host, "hostA");
    EXPECT_EQ(attemptsOn(plugin, "hostA"), 19u);
    conn.plugin.context->freeResvHost(plugin.context, conn.connection, r.handle);
}

TEST(Reservation, AnyOtherRefusalMovesOnAtOnce) {
    LsfTestGrid grid(twoHosts);
    loadedPlugin plugin("lsfplug9");
    ASSERT_EQ(plugin.initResult, 0);
    pluginConnectionHandle conn(plugin, "");
    // A single refusal with a different error leaves hostA after one attempt.
    ASSERT_EQ(lsflocal_fail_next("reserve", 1, LSBE_FEWER_PROCS), 0);
    reservation r = reserve(conn);
    ASSERT_EQ(r.result, 0);
    EXPECT_EQ(r.host, "hostB");
    EXPECT_EQ(attemptsOn(plugin, "hostA"), 1u);
    conn.plugin.context->freeResvHost(plugin.context, conn.connection, r.handle);
}

TEST(Reservation, NoUsableHostGivesNine) {
    LsfTestGrid grid(twoHosts);
    loadedPlugin plugin("lsfplug9");
    ASSERT_EQ(plugin.initResult, 0);
    pluginConnectionHandle conn(plugin, "");

    // Every attempt refused: hostA 19 times, then hostB 19 times, never a 20th.
    ASSERT_EQ(lsflocal_fail_next("reserve", 40, LSBE_BEGIN_TIME_INVALID), 0);
    // Only 38 of the 40 queued refusals are used, 19 for each host.
    reservation r = reserve(conn);
    EXPECT_EQ(r.result, PROVIDER_E_NO_OPEN_HOST);
    EXPECT_EQ(r.handle, nullptr);
    EXPECT_EQ(attemptsOn(plugin, "hostA"), 19u);
    EXPECT_EQ(attemptsOn(plugin, "hostB"), 19u);
    // A count of 0 clears the 2 refusals left over, so they cannot reach the next reservation.
    ASSERT_EQ(lsflocal_fail_next("reserve", 0, 0), 0);

    // No host usable at all.
    ASSERT_EQ(lsflocal_set_host_status("hostA", 0x8), 0);
    ASSERT_EQ(lsflocal_set_host_limits("hostB", 0, -1), 0); // full: no IGNOREFULL for reservations
    r = reserve(conn);
    EXPECT_EQ(r.result, PROVIDER_E_NO_OPEN_HOST);
    EXPECT_EQ(r.handle, nullptr);
    EXPECT_EQ(plugin.count(0, "didededa.resvHost: no host found with open job slots"), 1u) << plugin.dump();
}

TEST(Reservation, OnlyTheAnsweredHostsOfTheRequestAreTried) {
    LsfTestGrid grid(twoHosts);
    loadedPlugin plugin("lsfplug9");
    ASSERT_EQ(plugin.initResult, 0);
    pluginConnectionHandle conn(plugin, "");
    // Asked for hostA and hostB with a resource only hostB has: the query answers hostB alone.
    reservation r = reserve(conn, {"hostA", "hostB"}, {"gpu"});
    ASSERT_EQ(r.result, 0) << plugin.dump();
    EXPECT_EQ(r.host, "hostB");
    EXPECT_EQ(attemptsOn(plugin, "hostA"), 0u);
    // The log reports one host from the query, so hostA was never among the candidates.
    EXPECT_EQ(plugin.count(0, "didededa.resvHost: numHosts=1"), 1u);
    conn.plugin.context->freeResvHost(plugin.context, conn.connection, r.handle);
}

TEST(Reservation, HostNameIsCutToTheBuffer) {
    LsfTestGrid grid(twoHosts);
    loadedPlugin plugin("lsfplug9");
    ASSERT_EQ(plugin.initResult, 0);
    pluginConnectionHandle conn(plugin, "");
    // A capacity of 4 holds three characters and the terminator; hostSize then counts the 3
    // characters written.
    reservation r = reserve(conn, {}, {}, 4);
    ASSERT_EQ(r.result, 0);
    EXPECT_EQ(r.host, "hos");
    EXPECT_EQ(r.hostSize, 3);
    conn.plugin.context->freeResvHost(plugin.context, conn.connection, r.handle);
}

TEST(Reservation, FailedHostQueries) {
    LsfTestGrid grid(twoHosts);
    loadedPlugin plugin("lsfplug9");
    ASSERT_EQ(plugin.initResult, 0);
    pluginConnectionHandle conn(plugin, "");
    reservation r = reserve(conn, {}, {"nosuchresource"});
    // A resource that no host has is reported as a resource error, with no handle.
    EXPECT_EQ(r.result, PROVIDER_E_RESOURCE);
    EXPECT_EQ(r.handle, nullptr);
    // A failed host query of another kind returns 0 yet reserves nothing, so the handle comes back
    // null.
    ASSERT_EQ(lsflocal_fail_next("hostinfo", 1, LSBE_SYS_CALL), 0);
    r = reserve(conn);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.handle, nullptr);
    // Each of the two failed queries logs this same line once.
    EXPECT_EQ(plugin.count(0, "didededa.resvHost: no host info returned"), 2u);
}

} // namespace
