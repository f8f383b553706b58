// Heap failures in the operations that talk to the cluster: each gives 2 or carries on, and hands out nothing
// that leaks (the sanitizer build checks the leaks).
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "lsftestgrid.h"
#include "plugin.h"
#include "testhooks.h"

namespace {

const char *const twoHosts = "host hostA slots=2 resources=gpu\nhost hostB slots=2 resources=gpu\nqueue normal\n";

void ignoreLine(void *, int32_t, const providerText *) {}

// direct sets up the plug-in and one connection for the whole test; the destructor disconnects
// before it ends the grid.
struct direct {
    providerContext *context = nullptr;
    pluginConnection *connection = nullptr;
    // The option text lives in a writable member array, so it outlives the connection that was
    // given it.
    char options[32] = "REQRES=mem>0";
    direct() {
        EXPECT_EQ(initGrid(nullptr, ignoreLine, nullptr, &context), 0);
        connectParms parms{};
        parms.options = providerText{options, static_cast<int32_t>(std::strlen(options))};
        EXPECT_EQ(connectGrid(context, nullptr, &parms, &connection), 0);
    }
    ~direct() {
        disconnectGrid(context, connection);
        termGrid(context);
    }
};

// Runs op with the nth allocation failing, n = 1, 2, ... until an attempt meets no failure.
template <typename Op> void failEachAllocation(Op op) {
    // Attempt n fails the nth allocation. If the operation made fewer than n allocations, nothing
    // failed, and it runs once more with no failure before stopping. The ASSERT returns from this
    // function after 499 tries.
    for (long n = 1;; ++n) {
        ASSERT_LT(n, 500) << "the operation never completed";
        lsfplugFailAllocation(n);
        op(true);
        bool failed = lsfplugAllocationFailed();
        lsfplugFailAllocation(0);
        if (!failed) {
            op(false);
            return;
        }
    }
}

// Writable arrays, because providerText holds a non-const char pointer.
char gpu[] = "gpu";
char hostA[] = "hostA";
char hostB[] = "hostB";

TEST(OperationMemory, HostList) {
    LsfTestGrid grid(twoHosts);
    direct d;
    // Each length counts only the characters: 3 for "gpu", 5 for a host name.
    providerText resources[] = {{gpu, 3}};
    providerText hosts[] = {{hostB, 5}, {hostA, 5}};
    hostRequest request{0, resources, 1, hosts, 2};
    failEachAllocation([&](bool) {
        providerText list{nullptr, 0};
        int32_t result = getHostList(d.context, d.connection, &request, &list);
        // On PROVIDER_E_NOMEM no list may be handed out. freeHostList is called in both cases, so
        // it must accept the untouched empty list.
        EXPECT_TRUE(result == 0 || result == PROVIDER_E_NOMEM) << result;
        if (result != 0) {
            EXPECT_EQ(list.text, nullptr);
        }
        freeHostList(d.context, d.connection, &list);
    });
    providerText list{nullptr, 0};
    ASSERT_EQ(getHostList(d.context, d.connection, &request, &list), 0);
    // The list follows the order the hosts were requested in, hostB before hostA.
    EXPECT_STREQ(list.text, "hostB,hostA");
    freeHostList(d.context, d.connection, &list);
}

TEST(OperationMemory, Reservation) {
    LsfTestGrid grid(twoHosts);
    direct d;
    providerText resources[] = {{gpu, 3}};
    providerText hosts[] = {{hostB, 5}};
    hostRequest request{0, resources, 1, hosts, 1};
    failEachAllocation([&](bool) {
        char name[256] = "";
        providerBuffer buffer{name, sizeof name};
        void *handle = nullptr;
        int32_t result = resvHost(d.context, d.connection, &request, &handle, &buffer);
        EXPECT_TRUE(result == 0 || result == PROVIDER_E_NOMEM) << result;
        if (result != 0) {
            EXPECT_EQ(handle, nullptr);
        } else {
            EXPECT_STREQ(name, "hostB");
        }
        // freeResvHost is also called with a null handle after a failure.
        freeResvHost(d.context, d.connection, handle);
    });
}

TEST(OperationMemory, SlotCountAndConnection) {
    LsfTestGrid grid(twoHosts);
    direct d;
    providerText resources[] = {{gpu, 3}};
    char jobOptions[32];
    failEachAllocation([&](bool) {
        // The text is restored on every attempt, because an earlier attempt may have edited it.
        std::strcpy(jobOptions, "QUEUE=normal");
        jobDesc job{};
        job.resources = resources;
        job.resourceCount = 1;
        job.jobOptions = providerText{jobOptions, static_cast<int32_t>(std::strlen(jobOptions))};
        int32_t count = -1;
        int32_t result = getNumNodes(d.context, d.connection, &job, &count);
        EXPECT_TRUE(result == 0 || result == PROVIDER_E_NOMEM) << result;
        // Both hosts carry gpu with 2 slots each, so 2 + 2 gives 4. After a failure the count is
        // reset to 0, not left at -1.
        EXPECT_EQ(count, result == 0 ? 4 : 0);
    });
    failEachAllocation([&](bool) {
        char options[] = "QUEUE=a SLA=b";
        connectParms parms{};
        // 13 is the length of "QUEUE=a SLA=b".
        parms.options = providerText{options, 13};
        // This sentinel is only compared, never used: a failed connect must leave the caller's
        // pointer untouched.
        pluginConnection *connection = reinterpret_cast<pluginConnection *>(1);
        int32_t result = connectGrid(d.context, nullptr, &parms, &connection);
        EXPECT_TRUE(result == 0 || result == PROVIDER_E_NOMEM) << result;
        if (result == 0) {
            disconnectGrid(d.context, connection);
        } else {
            EXPECT_EQ(connection, reinterpret_cast<pluginConnection *>(1));
        }
    });
}

} // namespace
