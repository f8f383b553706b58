// The metadata lookups of a user who is not root: the user's own and its group's login and grid applications,
// PUBLIC's, and nothing of another user's; another user's identity only for root.
#include <memory>

#include "meta_fixture.h"
#include "unix_user.h"

namespace {

class MetaAccessTest : public MetaTest {
protected:
    void SetUp() override
    {
        MetaTest::SetUp();
        if (HasFatalFailure())
            return;
        REQUIRE_USER(m);   // making a user and acting as it need root
        useRepository("access.xml", {{"<Property Name=\"USER_M\">", "<Property Name=\"" + m.name() + "\">"},
                                     {"<Person Id=\"PM\" Name=\"USER_M\"", "<Person Id=\"PM\" Name=\"" + m.name() + "\""}});
    }

    // The login user getMetaInfo chooses (empty on a failure, whose status goes to `status`).
    std::u16string loginUser(vxStatus &status)
    {
        metaInfo info{};
        info.size = META_INFO_FULL_SIZE;
        status = gp->table.getMetaInfo(gp, u"App1", 4, &info, errors);
        std::u16string user = field(info.user);
        freeMeta(gp, &info);
        return user;
    }

    // getGridApps with no user, else getGridAppsForUser for that user.
    std::vector<std::u16string> apps(vxStatus &status, const std::u16string &user = u"")
    {
        uint64_t count = 0;
        char16_t **array = nullptr;
        status = user.empty() ? gp->table.getGridApps(gp, u"App1", 4, u"ClientApp", 9, 0, &count, &array, errors)
                              : gp->table.getGridAppsForUser(gp, nullptr, u"App1", 4, u"ClientApp", 9, user.data(),
                                                             static_cast<int32_t>(user.size()), 0, &count, &array,
                                                             errors);
        std::vector<std::u16string> names;
        for (uint64_t i = 0; i < count; ++i)
            names.push_back(text(array[i]));
        gp->table.freeGridApps(gp, count, array);
        return names;
    }

    UnixUser m{'m', "mq29-password", "mq29"};
};

TEST_F(MetaAccessTest, AUserSeesItsOwnItsGroupsAndPublicsButNothingOfAnothers)
{
    using Names = std::vector<std::u16string>;
    vxStatus status = 0;
    {
        AsUser as(m);
        ASSERT_TRUE(as.ok());
        // alice's login is not handed out: the first login m may read is its group's.
        EXPECT_EQ(loginUser(status), u"crew-login");
        EXPECT_EQ(status, VX_OK);
        EXPECT_EQ(apps(status), (Names{u"M Opts", u"Crew Opts", u"Public Opts"}));
        EXPECT_EQ(status, VX_OK);
        // alice's own grant names a grid application m may not read: it is passed over.
        EXPECT_EQ(apps(status, u"alice"), (Names{u"Public Opts"}));
        EXPECT_EQ(status, VX_OK);
        // m cannot take alice's identity.
        setenv("VX_META_USER", "alice", 1);
        EXPECT_EQ(apps(status), Names{});
        EXPECT_EQ(status, GRID_E_NOT_AUTHORIZED);
        EXPECT_EQ(loginUser(status), u"");
        EXPECT_EQ(status, GRID_E_NOT_AUTHORIZED);
    }
    // Root may act for alice, and then sees what alice sees.
    EXPECT_EQ(loginUser(status), u"a-login");
    EXPECT_EQ(status, VX_OK);
    EXPECT_EQ(apps(status), (Names{u"A Opts", u"Public Opts"}));
    EXPECT_EQ(status, VX_OK);
    errors->ops->clear(errors);
    EXPECT_EQ(live(), baseline);
}

}  // namespace
