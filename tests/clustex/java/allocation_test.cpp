// An allocation failure at each step of a Java provider's operations gives a clean status and leaves nothing
// behind: no provider, no connection, no VM held for nothing, no pool memory.
#include <functional>

#include "java_fixture.h"
#include "jobs.h"

namespace {

using JavaAllocationTest = JavaTest;

// These are the statuses that count as a clean failure when an allocation is made to fail.
bool cleanFailure(vxStatus status)
{
    return status == VX_E_NOMEM || status == VX_E_OS_ERROR || status == GRID_E_THREAD || status == VX_E_JAVA_NOMEM;
}

// Raising n from 1 fails each allocation in turn until initWith succeeds. After every failure
// there must be no connection, no tracked provider, no VM and no VM reference, and the live count
// must be back at instanceBaseline.
TEST_F(JavaAllocationTest, TheFirstJavaProviderFailsCleanlyAtEveryStep)
{
    initTexts texts = javaTexts(u"");
    texts.host = u"gridhost";
    texts.user = u"alice";
    // Host, user and password are filled in so that their handling is among the steps that get
    // failed.
    texts.password = u"secret";
    for (int64_t n = 1;; ++n) {
        SCOPED_TRACE(n);
        providerConn *conn = nullptr;
        kernel->ops->failAllocation(kernel, n);
        vxStatus status = initWith(texts, &conn);
        // Injection is switched off before the checks, so they allocate normally.
        kernel->ops->failAllocation(kernel, 0);
        if (status == VX_OK) {
            EXPECT_NE(conn->connRef, nullptr);
            // A successful connection is ended at once, so the final live check can expect
            // instanceBaseline.
            gp->table.term(gp, conn);
            break;
        }
        EXPECT_TRUE(cleanFailure(status)) << std::hex << status;
        EXPECT_EQ(conn, nullptr);
        EXPECT_EQ(trackCount(gp->providers), 0);
        EXPECT_EQ(gp->javaVM, nullptr);
        EXPECT_EQ(gp->jvmRefCnt, 0);
        EXPECT_EQ(live(), instanceBaseline);
        // The error records from this pass are drained, so the next pass starts with none.
        takeRecords();
        // The cap ends the loop if initialization never succeeds.
        ASSERT_LT(n, 200);
    }
    EXPECT_EQ(live(), instanceBaseline);
}

TEST_F(JavaAllocationTest, EachOperationFailsCleanlyAtEveryStep)
{
    providerConn *conn = connect();
    ASSERT_NE(conn, nullptr);
    stopStatusThread(conn);   // its passes would take allocations of their own
    std::u16string command = u"true", arguments = u"a,b", resources = u"mem";
    hostJobParms parms{};
    parms.size = HOSTJOB_PARMS_BASE_SIZE;
    parms.command = command.data();
    parms.commandLength = 4;
    parms.arguments = arguments.data();
    parms.argumentsLength = 3;
    hostQuery query{0, resources.data(), 3, nullptr, 0};
    struct operation {
        const char *name;
        std::function<vxStatus()> run;
    };
    // Each operation frees whatever it received and returns a status. getNumNodes returns no
    // status, so the first status reported to errors stands for its result.
    const operation operations[] = {
        {"getNumNodes",
         [&] {
             gp->table.getNumNodes(gp, conn, &parms, errors);
             std::vector<vxStatus> reports = takeReports();
             return reports.empty() ? VX_OK : reports.front();
         }},
        {"getHostList",
         [&] {
             char16_t *list = nullptr;
             int32_t length = 0;
             vxStatus status = gp->table.getHostList(gp, conn, &query, &list, &length, errors);
             // freeHostList is called whatever the status, including when list is still null.
             gp->table.freeHostList(gp, conn, list);
             return status;
         }},
        {"resvHost",
         [&] {
             void *reservation = nullptr;
             char16_t host[16];
             int32_t length = 16;
             vxStatus status = gp->table.resvHost(gp, conn, &query, &reservation, host, &length, errors);
             if (reservation)
                 gp->table.freeResvHost(gp, conn, reservation, errors);
             return status;
         }},
        {"launchJob",
         [&] {
             char16_t id[16];
             int32_t length = 16;
             return gp->table.launchJob(gp, conn, &parms, id, &length, errors);
         }},
        {"startJobCB",
         [&] {
             job *jb = nullptr;
             vxStatus status = gp->table.startJobCB(gp, conn, &parms, [](int32_t, jobCallbackInfo *) {}, nullptr,
                                                    &jb, errors);
             // A job is destroyed only when one was created.
             if (jb)
                 destroyJobInternal(gp, jb, false, nullptr);
             return status;
         }},
        {"getJobStatus",
         [&] {
             hostJobStatus record{};
             vxStatus status = gp->table.getJobStatus(gp, conn, u"job-1", 5, &record, errors);
             gp->table.freeJobStatus(gp, &record);
             return status;
         }},
    };
    // This is the live count with the connection open. Every pass must return to it, so each
    // failed or successful operation has to free everything it took.
    int64_t connected = live();
    for (const operation &op : operations) {
        SCOPED_TRACE(op.name);
        for (int64_t n = 1;; ++n) {
            SCOPED_TRACE(n);
            kernel->ops->failAllocation(kernel, n);
            vxStatus status = op.run();
            kernel->ops->failAllocation(kernel, 0);
            takeRecords();
            EXPECT_EQ(live(), connected);
            if (status == VX_OK)
                break;
            // resvHost answers "cannot reserve hosts" when it cannot read the capabilities, whatever stopped it.
            EXPECT_TRUE(cleanFailure(status) || (op.name == std::string("resvHost") && status == GRID_E_NOT_SUPPORTED))
                << std::hex << status;
            // The cap ends the loop for an operation that never reaches VX_OK.
            ASSERT_LT(n, 100);
        }
    }
}

}  // namespace
