// Java providers made for module names "java:CLASS": the instance's one VM, the count of its Java providers, the
// end of the VM with the last one, and classes the bridge cannot make.
#include "java_fixture.h"

namespace {

using JavaLoadTest = JavaTest;

TEST_F(JavaLoadTest, JavaProvidersShareTheInstancesVM)
{
    setLevel(u"App.vx.clustex.init", VX_LOG_ALL);
    setLevel(u"App.vx.clustex.unld", VX_LOG_ALL);
    initTexts first = javaTexts(u""), second = javaTexts(u""), same = javaTexts(u"");
    first.provider = u"First";
    second.provider = u"Second";
    same.provider = u"FIRST";
    providerConn *a = nullptr, *b = nullptr, *c = nullptr;
    ASSERT_EQ(initWith(first, &a), VX_OK);
    ASSERT_EQ(initWith(second, &b), VX_OK);
    ASSERT_EQ(initWith(same, &c), VX_OK);
    EXPECT_EQ(a, c) << "the key is the provider name and the module name in any case";
    EXPECT_NE(a->provider, b->provider);
    // Each provider has a reference of its own: its class name, '#' and a number, so that the bridge keeps an
    // object for each.
    std::u16string references[2];
    for (int i = 0; i < 2; ++i) {
        provider *prov = (i == 0 ? a : b)->provider;
        EXPECT_EQ(prov->module, nullptr);
        references[i].assign(prov->provRef, static_cast<size_t>(prov->provRefLength));
        EXPECT_TRUE(references[i].starts_with(u"com.zol.grid.provider.test.TestProvider#")) << narrow(references[i]);
    }
    EXPECT_NE(references[0], references[1]);
    EXPECT_EQ(gp->jvmRefCnt, 2);
    EXPECT_TRUE(logged(u"loadClass: provider reference=\"" + references[1] + u"\", jvmRefCnt=2"));
    void *vm = gp->javaVM;
    ASSERT_NE(vm, nullptr);
    ASSERT_NE(gp->classLoaderRef, nullptr);

    gp->table.term(gp, a);
    gp->table.term(gp, c);
    EXPECT_EQ(gp->jvmRefCnt, 1);
    EXPECT_EQ(gp->javaVM, vm);
    EXPECT_FALSE(logged(u"unloadClass: killing jvm"));
    gp->table.term(gp, b);
    EXPECT_EQ(gp->jvmRefCnt, 0);
    EXPECT_EQ(gp->javaVM, nullptr);
    EXPECT_EQ(gp->javaExt, nullptr);
    EXPECT_EQ(gp->classLoaderRef, nullptr);
    for (const char16_t *line : {u"unloadClass: deleting class loader reference", u"unloadClass: killing jvm",
                                 u"unloadClass: unloading vxjava"})
        EXPECT_TRUE(logged(line)) << narrow(line);
    EXPECT_EQ(live(), instanceBaseline);

    // A later Java provider sets all of it up again.
    EXPECT_NE(connect(), nullptr);
    EXPECT_NE(gp->javaVM, nullptr);
    EXPECT_EQ(gp->jvmRefCnt, 1);
}

TEST_F(JavaLoadTest, UnloadWithACountOfZeroKeepsTheVM)
{
    providerConn *conn = connect();
    ASSERT_NE(conn, nullptr);
    provider *prov = conn->provider;
    gp->jvmRefCnt = 0;
    unloadClass(prov, errors);
    EXPECT_EQ(prov->provRef, nullptr);
    EXPECT_EQ(gp->jvmRefCnt, 0);
    EXPECT_NE(gp->javaVM, nullptr);
    EXPECT_NE(gp->javaExt, nullptr);
    // With a count of 1 the next unload, even of a provider without reference, ends the VM.
    gp->jvmRefCnt = 1;
    setLevel(u"App.vx.clustex.unld", VX_LOG_ALL);
    unloadClass(prov, errors);
    EXPECT_TRUE(logged(u"unloadClass: no provider"));
    EXPECT_EQ(gp->javaVM, nullptr);
    EXPECT_EQ(gp->javaExt, nullptr);
    EXPECT_EQ(gp->classLoaderRef, nullptr);
}

TEST_F(JavaLoadTest, AClassTheBridgeCannotMakeFailsTheFirstCall)
{
    const struct {
        const char16_t *module;
        vxStatus status;
        std::u16string message;
    } cases[] = {
        {u"java:java.lang.String", GRID_E_BAD_PROVIDER_CLASS, u"Java: class java.lang.String is not a grid provider"},
        {u"java:com.zol.none.Missing", GRID_E_BAD_PROVIDER_CLASS,
         u"Java: cannot make provider class com.zol.none.Missing: java.lang.ClassNotFoundException: "
         u"com.zol.none.Missing"},
        {u"java:", GRID_E_BAD_PROVIDER_CLASS, u""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(narrow(c.module));
        providerConn *conn = nullptr;
        EXPECT_EQ(initWith(javaTexts(u"", c.module), &conn), c.status);
        EXPECT_EQ(conn, nullptr);
        std::vector<report> reports = takeRecords();
        ASSERT_FALSE(reports.empty());
        if (!c.message.empty()) {
            EXPECT_EQ(reports.front().text, c.message);
        }
        EXPECT_EQ(reports.back().status, c.status);
        EXPECT_EQ(gp->javaVM, nullptr);
        EXPECT_EQ(gp->jvmRefCnt, 0);
        EXPECT_EQ(live(), instanceBaseline);
    }
}

}  // namespace
