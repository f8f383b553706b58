// findMatchingLogin through getMetaInfo2: the current user's own login, "domain\user" IDs, and the first
// login when none matches. The current user name comes from a kernel whose user-name service the test sets.
#include "meta_fixture.h"

namespace {

vxKernel *realKernel = nullptr;
std::u16string currentUser;

// Calls the real kernel with the real kernel object.
template <auto Member> struct Forward;
template <typename R, typename... A, R (*vxKernelOps::*Member)(vxKernel *, A...)> struct Forward<Member> {
    static R call(vxKernel *, A... args) { return (realKernel->ops->*Member)(realKernel, args...); }
};

vxStatus userService(vxKernel *, int32_t code, uint32_t flags, void *request)
{
    if (code != VX_SERVICE_USER_NAME)
        return realKernel->ops->service(realKernel, code, flags, request);
    auto *record = static_cast<vxUserName *>(request);
    std::copy(currentUser.begin(), currentUser.end(), record->name);
    record->name[currentUser.size()] = 0;
    record->length = static_cast<int32_t>(currentUser.size());
    return VX_OK;
}

class LoginTest : public MetaTest {
protected:
    void SetUp() override
    {
        MetaTest::SetUp();
        if (HasFatalFailure())
            return;
        realKernel = kernel;
        ops = *kernel->ops;
        ops.service = userService;
        ops.format = Forward<&vxKernelOps::format>::call;
        ops.defaultErrorContext = Forward<&vxKernelOps::defaultErrorContext>::call;
        ops.logService = Forward<&vxKernelOps::logService>::call;
        ops.currentThread = Forward<&vxKernelOps::currentThread>::call;
        ops.loadExtension = Forward<&vxKernelOps::loadExtension>::call;
        ops.getOption = Forward<&vxKernelOps::getOption>::call;
        proxy.ops = &ops;
        setModuleKernel(&proxy);
        useRepository("grid.xml");
    }
    void TearDown() override
    {
        setModuleKernel(kernel);
        MetaTest::TearDown();
    }

    vxKernelOps ops{};
    vxKernel proxy{};
};

TEST_F(LoginTest, ChoosesTheCurrentUsersLogin)
{
    struct Case {
        std::u16string current;
        std::u16string user, password;
    } cases[] = {
        {u"me@DOM", u"me@DOM", u"{enc}me"},     // "DOM\me" rewritten and matched
        {u"ME@dom", u"me@DOM", u"{enc}me"},     // ignoring case; the field holds the rewritten form
        {u"FIRST", u"first", u"{enc}first"},    // a plain ID, ignoring case
        {u"zz@xyz", u"first", u"{enc}first"},   // no match: the first login
        {u"me", u"first", u"{enc}first"},       // other lengths are never compared
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.current.begin(), c.current.end()));
        currentUser = c.current;
        metaInfo info{};
        info.size = META_INFO_FULL_SIZE;
        ASSERT_EQ(gp->table.getMetaInfo(gp, u"App1", 4, &info, errors), VX_OK);
        EXPECT_EQ(field(info.user), c.user);
        EXPECT_EQ(field(info.password), c.password);
        freeMeta(gp, &info);
    }
    EXPECT_EQ(live(), baseline);
}

TEST_F(LoginTest, OnlyLoginsOfTheUsersLengthAreCompared)
{
    setLevel(u"App.vx.clustex.meta", VX_LOG_DEBUG);
    currentUser = u"me";
    metaInfo info{};
    info.size = META_INFO_BASE_SIZE;
    ASSERT_EQ(gp->table.getMetaInfo(gp, u"App1", 4, &info, errors), VX_OK);
    EXPECT_TRUE(logged(u"findMatchingLogin: Checking first"));
    EXPECT_TRUE(logged(u"findMatchingLogin: Checking DOM\\me"));
    for (const auto &line : linesOf(u"App.vx.clustex.meta"))
        EXPECT_EQ(line.text.find(u"Comparing"), std::u16string::npos) << std::string(line.text.begin(), line.text.end());
    freeMeta(gp, &info);
}

}  // namespace
