// Loading a provider plug-in: the module-name rule, the checks of its table and version, and what a
// failed load leaves behind (nothing).
#include <gtest/gtest.h>

#include "providers_fixture.h"

namespace {

// A provider name, the module name given and the name expected to be loaded.
struct moduleCase {
    const char16_t *provider;
    const char16_t *module;
    const char16_t *loads;
};

// The given module is used, in its own case, when it has at most 8 characters before a single
// optional dot that is not first; any suffix is dropped. Otherwise the name is "grid" plus the
// provider's first four characters in lower case: "MyGrid" gives "gridmygr" and "Ab" gives
// "gridab".
TEST(ModuleName, FollowsTheEightCharacterRule)
{
    const moduleCase cases[] = {
        {u"LSF", u"lsfplug9", u"lsfplug9"},
        {u"LSF", u"LsfPlug9", u"LsfPlug9"},            // the letter case given
        {u"LSF", u"lsfplug9.so", u"lsfplug9"},         // one dot at index 8
        {u"LSF", u"a.dll", u"a"},                      // one dot at index 1
        {u"LSF", u"lsfplug10", u"gridlsf"},            // 9 characters, no dot
        {u"LSF", u"lsf.plug.so", u"gridlsf"},          // two dots
        {u"LSF", u".lsfplug", u"gridlsf"},             // starts with a dot
        {u"LSF", u"lsfplug99.so", u"gridlsf"},         // the dot at index 9
        {u"MyGrid", u"", u"gridmygr"},
        {u"MyGrid", nullptr, u"gridmygr"},
        {u"Ab", nullptr, u"gridab"},                   // fewer than four characters
    };
    for (const auto &c : cases) {
        std::u16string provider = c.provider;
        std::u16string module = c.module ? c.module : u"";
        // The null case passes a null pointer with length 0, which must act like an empty name.
        std::u16string loads = moduleToLoad(provider.data(), static_cast<int32_t>(provider.size()),
                                            c.module ? module.data() : nullptr, static_cast<int32_t>(module.size()));
        EXPECT_EQ(loads, std::u16string(c.loads)) << std::string(module.begin(), module.end());
    }
}

using LoadTest = ProvidersTest;

// Each refusal starts from a freshly reset fake. It must return its status, leave the out-pointer
// null, file exactly one report with that status, and end the plug-in's table, with instance
// memory back at the baseline.
TEST_F(LoadTest, RefusedPluginsLeaveNothingBehind)
{
    struct refusal {
        const char *what;
        void (*arrange)(fakeplugState *, initTexts &);
        vxStatus status;
    };
    const refusal refusals[] = {
        {"initGrid fails", [](fakeplugState *f, initTexts &) { f->initResult = 1; }, GRID_E_MODULE_INIT},
        {"version 1.5.0", [](fakeplugState *f, initTexts &) { f->minor = 5; }, GRID_E_PLUGIN_VERSION},
        {"version 2.4.0", [](fakeplugState *f, initTexts &) { f->major = 2; }, GRID_E_PLUGIN_VERSION},
        {"no such module", [](fakeplugState *, initTexts &t) { t.module = u"nosuchpl"; }, GRID_E_NO_MODULE},
        {"connectGrid fails", [](fakeplugState *f, initTexts &) { f->connectResult = 2; }, GRID_E_MODULE_INIT},
    };
    for (const auto &r : refusals) {
        SCOPED_TRACE(r.what);
        fakeplugReset(fake);
        initTexts texts;
        // A refusal may change the fake's behaviour or the texts, as the unknown module does.
        r.arrange(fake, texts);
        providerConn *conn = reinterpret_cast<providerConn *>(1);
        EXPECT_EQ(initWith(texts, &conn), r.status);
        EXPECT_EQ(conn, nullptr);
        EXPECT_EQ(takeReports(), std::vector<vxStatus>{r.status});
        EXPECT_EQ(providerCount(), 0);
        EXPECT_EQ(fake->liveContexts, 0) << "the plug-in's table was ended";
        EXPECT_EQ(fake->liveConnections, 0);
        EXPECT_EQ(live(), instanceBaseline);
    }
}

// With any one required slot null, init fails before connectGrid is called and the plug-in's table
// is ended.
TEST_F(LoadTest, EveryRequiredSlotIsChecked)
{
    // termGrid, connectGrid, disconnectGrid, getNumNodes, startJob, destroyJob, getVersion.
    for (int32_t slot : {1, 2, 3, 4, 7, 9, 10}) {
        SCOPED_TRACE(slot);
        fakeplugReset(fake);
        fake->nullSlot = slot;
        providerConn *conn = nullptr;
        EXPECT_EQ(initWith(initTexts{}, &conn), GRID_E_MODULE_INIT);
        EXPECT_EQ(conn, nullptr);
        EXPECT_EQ(fake->connectCalls, 0);
        EXPECT_EQ(fake->liveContexts, 0);
        EXPECT_EQ(providerCount(), 0);
        EXPECT_EQ(live(), instanceBaseline);
    }
    // Drains the reports left by the seven refusals.
    takeReports();
}

// A null slot 8 and a different patch level are both accepted.
TEST_F(LoadTest, OptionalSlotsMayBeMissingAndThePatchLevelIsNotLookedAt)
{
    // The test plug-in has no getHostList, freeHostList, resvHost or later slots, nor jobStatusCheck here.
    fake->nullSlot = 8;
    fake->patch = 7;
    providerConn *conn = nullptr;
    ASSERT_EQ(initWith(initTexts{}, &conn), VX_OK);
    ASSERT_NE(conn, nullptr);
    EXPECT_EQ(conn->provider->table->getHostList, nullptr);
    EXPECT_EQ(fake->lastUserData, conn->provider) << "initGrid receives the provider record";
    EXPECT_EQ(gp->table.term(gp, conn), 0);
    EXPECT_EQ(fake->liveContexts, 0);
    EXPECT_EQ(live(), instanceBaseline);
}

// An empty name and a null pointer given a nonzero length are each refused with one report, and
// initGrid is never reached.
TEST_F(LoadTest, MissingProviderNameIsRefused)
{
    initTexts texts;
    texts.provider = u"";
    providerConn *conn = nullptr;
    EXPECT_EQ(initWith(texts, &conn), GRID_E_PROVIDER_NAME);
    initParms parms = texts.record();
    parms.providerName = nullptr;
    parms.providerNameLength = 4;
    EXPECT_EQ(gp->table.init(gp, &parms, &conn, errors), GRID_E_PROVIDER_NAME);
    EXPECT_EQ(takeReports(), (std::vector<vxStatus>{GRID_E_PROVIDER_NAME, GRID_E_PROVIDER_NAME}));
    EXPECT_EQ(fake->initCalls, 0);
    EXPECT_EQ(conn, nullptr);
}

// The provider key is the name and the module, both lower-cased, so only "Fake2" loads a second
// time. The plug-in's context ends only when a provider's count reaches zero.
TEST_F(LoadTest, ProvidersAreSharedByNameAndModuleInAnyCase)
{
    initTexts first, second, other;
    second.provider = u"FAKE";
    second.module = u"FAKEPLUG";   // the key is lower-cased: no second load
    other.provider = u"Fake2";
    providerConn *a = nullptr, *b = nullptr, *c = nullptr;
    ASSERT_EQ(initWith(first, &a), VX_OK);
    ASSERT_EQ(initWith(second, &b), VX_OK);
    EXPECT_EQ(a->provider, b->provider);
    EXPECT_EQ(a->provider->cnt, 2u);
    EXPECT_EQ(fake->initCalls, 1);
    ASSERT_EQ(initWith(other, &c), VX_OK);
    EXPECT_NE(c->provider, a->provider);
    EXPECT_EQ(fake->initCalls, 2);
    EXPECT_EQ(providerCount(), 2);

    gp->table.term(gp, a);
    EXPECT_EQ(b->provider->cnt, 1u);
    EXPECT_EQ(fake->liveContexts, 2) << "one term of two leaves the provider loaded";
    gp->table.term(gp, b);
    EXPECT_EQ(fake->liveContexts, 1);
    gp->table.term(gp, c);
    EXPECT_EQ(fake->liveContexts, 0);
    EXPECT_EQ(providerCount(), 0);
    EXPECT_EQ(live(), instanceBaseline);
}

// a has a count of 2 and b a count of 1, yet destroy disconnects both and ends the provider;
// memory returns to the baseline from before the instance, not just the instance's own.
TEST_F(LoadTest, DestroyEndsEveryProviderAndConnectionWhateverTheirCounts)
{
    initTexts texts, other;
    other.options = u"QUEUE=b";
    providerConn *a = nullptr, *b = nullptr;
    ASSERT_EQ(initWith(texts, &a), VX_OK);
    ASSERT_EQ(initWith(texts, &a), VX_OK);
    ASSERT_EQ(initWith(other, &b), VX_OK);
    EXPECT_EQ(fake->liveConnections, 2);
    destroy(gp);
    // Cleared because destroy has ended the instance.
    gp = nullptr;
    EXPECT_EQ(fake->liveConnections, 0);
    EXPECT_EQ(fake->disconnectCalls, 2);
    EXPECT_EQ(fake->liveContexts, 0);
    EXPECT_EQ(live(), baseline);
}

}  // namespace
