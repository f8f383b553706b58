// An allocation failure at each step of init leaves nothing behind: no provider, no connection, no
// plug-in table, no kernel object and no pool memory.
#include <gtest/gtest.h>

#include "providers_fixture.h"

namespace {

using AllocationTest = ProvidersTest;

TEST_F(AllocationTest, InitFailsCleanlyAtEveryStep)
{
    // The site key must be set for the password to be sealed here and unsealed by init.
    setenv("VX_SITE_KEY", testSiteKey, 1);
    char16_t *sealed = nullptr;
    int32_t sealedLength = 0;
    ASSERT_EQ(securityEncodePassword(gp->security, gp->pool, 6, u"pw-1", 4, &sealed, &sealedLength, nullptr), VX_OK);
    initTexts texts;
    texts.password.assign(sealed, static_cast<size_t>(sealedLength));
    // The option text holds a non-ASCII character, so init handles more than plain ASCII.
    texts.options = u"QUEUE=\u03a9";
    poolFree(gp->pool, sealed);

    int64_t n = 1;
    // n grows until init succeeds. Each earlier pass failed at one allocation and must leave every
    // counter at its starting value.
    for (;; ++n) {
        SCOPED_TRACE(n);
        providerConn *conn = nullptr;
        kernel->ops->failAllocation(kernel, n);
        vxStatus status = initWith(texts, &conn);
        kernel->ops->failAllocation(kernel, 0);
        if (status == VX_OK) {
            EXPECT_STREQ(fake->lastPassword, "pw-1") << "the plug-in never gets the encoded text";
            gp->table.term(gp, conn);
            break;
        }
        EXPECT_TRUE(status == VX_E_NOMEM || status == VX_E_OS_ERROR || status == GRID_E_THREAD) << std::hex << status;
        // A refused track or event was reported by the kernel, which was given errObj, before init's own report.
        auto expected = status == VX_E_OS_ERROR ? std::vector<vxStatus>{VX_E_NOMEM, status} : std::vector<vxStatus>{status};
        EXPECT_EQ(takeReports(), expected);
        EXPECT_EQ(conn, nullptr);
        EXPECT_EQ(providerCount(), 0);
        EXPECT_EQ(fake->liveContexts, 0);
        EXPECT_EQ(fake->liveConnections, 0);
        EXPECT_EQ(live(), instanceBaseline);
        // This caps the loop in case init never succeeds.
        ASSERT_LT(n, 500);
    }
    // Needing more than ten passes shows that many distinct failure points were tested.
    EXPECT_GT(n, 10);
    EXPECT_EQ(live(), instanceBaseline);
}

TEST_F(AllocationTest, ANewConnectionOfAKeptProviderFailsCleanly)
{
    providerConn *kept = nullptr;
    ASSERT_EQ(initWith(initTexts{}, &kept), VX_OK);
    // This baseline includes the kept connection, which must survive every failed attempt.
    int64_t withKept = live();
    initTexts other;
    other.options = u"QUEUE=b";
    other.password = u"plain";
    for (int64_t n = 1;; ++n) {
        SCOPED_TRACE(n);
        providerConn *conn = nullptr;
        kernel->ops->failAllocation(kernel, n);
        vxStatus status = initWith(other, &conn);
        kernel->ops->failAllocation(kernel, 0);
        if (status == VX_OK) {
            gp->table.term(gp, conn);
            break;
        }
        EXPECT_EQ(conn, nullptr);
        // A failed second connection leaves the kept provider's count and connections as they
        // were.
        EXPECT_EQ(kept->provider->cnt, 1u);
        EXPECT_EQ(trackCount(kept->provider->connections), 1);
        EXPECT_EQ(fake->liveConnections, 1);
        EXPECT_EQ(live(), withKept);
        ASSERT_LT(n, 500);
    }
    // Reports from the failed passes are discarded.
    takeReports();
    EXPECT_EQ(live(), withKept);
    // Ending the kept connection brings live() back to the instance baseline.
    gp->table.term(gp, kept);
    EXPECT_EQ(live(), instanceBaseline);
}

}  // namespace
