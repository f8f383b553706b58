// Who a connection runs as, and what its identity may read: the process's user, other identities only for
// root and trusted users; logins of the identity, its groups and PUBLIC; objects with readers.
#include <memory>
#include <vector>

#include "metaq_fixture.h"
#include "unix_user.h"

namespace {

class MetaqAccessTest : public MetaqTest {
protected:
    void SetUp() override
    {
        MetaqTest::SetUp();
        // MetaqTest::SetUp may stop early; returning here keeps REQUIRE_USER from running after a
        // fatal failure.
        if (HasFatalFailure())
            return;
        REQUIRE_USER(m);   // making a user and acting as it need root
    }

    // m's Person is named after m's login name; m is in Crew through Subcrew. alice is no member of Crew.
    std::string repository(const std::string &trusted = "")
    {
        // TrustedUsers appears only when trusted is non-empty. In this repository, LN belongs to
        // no identity, and ZOLUSERS has no members but is a reader of TU. TO has no Readers
        // element, while TN has an empty one. Alice Opts defines the property secret in place, and
        // Grants points to both TA and TO.
        return "<Repository Name='Foundation' Id='R1'" + (trusted.empty() ? "" : " TrustedUsers='" + trusted + "'") +
               ">"
               "<AuthenticationDomain Id='D1' Name='GridAuth'><Logins>"
               "<Login Id='LA' UserID='a-login' Password='{enc}a'/><Login Id='LC' UserID='crew-login' Password='{enc}c'/>"
               "<Login Id='LP' UserID='public-login' Password='{enc}p'/><Login Id='LN' UserID='nobodys-login'/>"
               "</Logins></AuthenticationDomain>"
               "<Person Id='PA' Name='alice'><Logins><Ref Id='LA'/></Logins></Person>"
               "<Person Id='PM' Name='" + m.name() + "'/>"
               "<IdentityGroup Id='GC' Name='Crew'><MemberIdentities><Ref Id='GS'/></MemberIdentities>"
               "<Logins><Ref Id='LC'/></Logins></IdentityGroup>"
               "<IdentityGroup Id='GS' Name='Subcrew'><MemberIdentities><Ref Id='PM'/></MemberIdentities></IdentityGroup>"
               "<IdentityGroup Id='GP' Name='PUBLIC'><Logins><Ref Id='LP'/></Logins></IdentityGroup>"
               "<IdentityGroup Id='GZ' Name='ZOLUSERS'/>"
               "<Transformation Id='TA' Name='Alice Opts'><Readers><Ref Id='PA'/></Readers>"
               "<Properties><Property Name='secret' DefaultValue='a'/></Properties></Transformation>"
               "<Transformation Id='TC' Name='Crew Opts'><Readers><Ref Id='GC'/></Readers></Transformation>"
               "<Transformation Id='TP' Name='Public Opts'><Readers><Ref Id='GP'/></Readers></Transformation>"
               "<Transformation Id='TU' Name='Users Opts'><Readers><Ref Id='GZ'/></Readers></Transformation>"
               "<Transformation Id='TO' Name='Open Opts'/>"
               "<Transformation Id='TN' Name='Nobody Opts'><Readers/></Transformation>"
               "<PropertySet Id='PS' Name='Grants'><SetProperties><Property Name='alice'><SourceTransformations>"
               "<Ref Id='TA'/><Ref Id='TO'/></SourceTransformations></Property></SetProperties></PropertySet>"
               "</Repository>";
    }

    std::u16string identityName()
    {
        identityInfoTable *table = nullptr;
        EXPECT_EQ(metaGetInfo(conn, u"GetIdentityInfo", 0, nullptr, nullptr, &table, 0), VX_OK);
        // A missing table and a missing name cell both give an empty string, so callers cannot
        // tell them apart.
        return table && table->cells[1] ? std::u16string(table->cells[1]) : std::u16string();
    }

    std::vector<std::u16string> loginIds()
    {
        std::vector<std::u16string> ids;
        metaLogin *logins = nullptr;
        // VX_E_NO_LOGINS is accepted as an empty result. 8 is the length of "GridAuth".
        vxStatus st = metaGetLogins(conn, 0, nullptr, u"GridAuth", 8, &logins);
        EXPECT_TRUE(st == VX_OK || st == VX_E_NO_LOGINS) << std::hex << st;
        // The ids are collected in list order, and the tests compare them in that order.
        for (metaLogin *l = logins; l; l = l->next)
            ids.emplace_back(l->userId, static_cast<size_t>(l->userIdLength));
        // The list is freed even when logins stayed null.
        metaFreeLogins(conn, logins);
        return ids;
    }

    // The names of the objects a search finds.
    std::vector<std::u16string> found(const std::u16string &type, const std::u16string &search)
    {
        // type and search are pasted into the request text unchanged.
        std::u16string text = u"<GetMetadataObjects><Reposid>R1</Reposid><Type>" + type +
                              u"</Type><Options><XMLSelect search=\"" + search + u"\"/></Options></GetMetadataObjects>";
        char16_t answer[4096];
        metaRequest request{};
        request.request = text.data();
        request.requestLength = static_cast<int32_t>(text.size());
        request.answer = answer;
        request.answerLength = request.answerCapacity = 4096;
        // With META_REQUEST_OBJECTS set, the found objects come back as the linked list in
        // request.objects.
        request.flags = META_REQUEST_OBJECTS;
        EXPECT_EQ(metaDoRequest(conn, &request), VX_OK);
        std::vector<std::u16string> names;
        for (vxMetaObject *o = request.objects; o; o = o->next) {
            metaValue v{};
            EXPECT_EQ(metaAttribute(o, u"Name", 4, &v), VX_OK);
            names.push_back(value(v));
        }
        return names;
    }

    void close()
    {
        // conn is cleared so that the fixture's TearDown does not close the same connection a
        // second time.
        if (conn)
            metaClose(conn);
        conn = nullptr;
    }

    UnixUser m{'m', "mq29-password", "mq29"};
};

TEST_F(MetaqAccessTest, OnlyRootAndTrustedUsersActForOthers)
{
    struct Case {
        const char *what;
        bool asM, trusted, alt;
        std::string asked;   // empty: none
        vxStatus status;
        std::u16string identity;
    } cases[] = {
        {"m as itself", true, false, false, "", VX_OK, m.name16()},
        {"m naming itself", true, false, false, m.name(), VX_OK, m.name16()},
        {"m naming alice", true, false, false, "alice", GRID_E_NOT_AUTHORIZED, u""},
        {"m naming alice for the alternative connection", true, false, true, "alice", GRID_E_NOT_AUTHORIZED, u""},
        {"m trusted, naming alice", true, true, false, "alice", VX_OK, u"alice"},
        {"m trusted, naming alice for the alternative connection", true, true, true, "alice", VX_OK, u"alice"},
        {"root naming alice", false, false, false, "alice", VX_OK, u"alice"},
        {"root naming alice for the alternative connection", false, false, true, "alice", VX_OK, u"alice"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // m's name is among the TrustedUsers only for cases marked trusted.
        repositoryText(repository(c.trusted ? "someone, " + m.name() : "someone"));
        // Both variables are cleared on every pass, so a name set by an earlier case cannot leak
        // into this one.
        unsetenv("VX_META_USER");
        unsetenv("VX_META_ALT_USER");
        // An alternative connection reads its name from VX_META_ALT_USER, and a plain one from
        // VX_META_USER.
        if (!c.asked.empty())
            setenv(c.alt ? "VX_META_ALT_USER" : "VX_META_USER", c.asked.c_str(), 1);
        // Earlier cases' records are cleared, so the count of exactly 1 checked below belongs to
        // this case.
        errors->ops->clear(errors);
        {
            // A null pointer means the process's own user, which runs as root in the cases here.
            // The inner scope ends AsUser before the error checks, and close() runs while still
            // acting as m.
            std::unique_ptr<AsUser> as(c.asM ? new AsUser(m) : nullptr);
            ASSERT_TRUE(!as || as->ok());
            vxStatus st = c.alt ? metaConnectAlt(ext, errors, &conn, 0) : metaConnect(ext, errors, &conn, 0);
            ASSERT_EQ(st, c.status);
            if (st == VX_OK) {
                EXPECT_EQ(identityName(), c.identity);
            }
            close();
        }
        // A refusal leaves conn null and leaves exactly one error record, with one line of exact
        // wording.
        if (c.status == GRID_E_NOT_AUTHORIZED) {
            EXPECT_EQ(conn, nullptr);
            vxErrorRecord record{};
            ASSERT_EQ(errors->ops->count(errors), 1);
            ASSERT_TRUE(errors->ops->get(errors, 0, &record));
            EXPECT_EQ(record.status, GRID_E_NOT_AUTHORIZED);
            const char16_t *line = nullptr;
            int32_t length = 0;
            ASSERT_EQ(errors->ops->lineCount(errors), 1);
            errors->ops->getLine(errors, 0, &line, &length);
            EXPECT_EQ(std::u16string(line, static_cast<size_t>(length)),
                      u"vxmetaq: user " + m.name16() +
                          u" may not connect as alice: only root and the repository's trusted users may act for others");
        }
    }
}

TEST_F(MetaqAccessTest, EachIdentityReadsItsOwnItsGroupsAndPublics)
{
    struct Case {
        const char *what;
        bool asM;
        const char *asked;   // NULL: none
        std::vector<std::u16string> logins, transformations;
    } cases[] = {
        {"m", true, nullptr, {u"crew-login", u"public-login"}, {u"Crew Opts", u"Public Opts", u"Users Opts", u"Open Opts"}},
        {"alice", false, "alice", {u"a-login", u"public-login"}, {u"Alice Opts", u"Public Opts", u"Users Opts", u"Open Opts"}},
        {"someone the repository does not know", false, "stranger", {u"public-login"}, {u"Public Opts", u"Open Opts"}},
        {"root", false, nullptr, {u"a-login", u"crew-login", u"public-login", u"nobodys-login"},
         {u"Alice Opts", u"Crew Opts", u"Public Opts", u"Users Opts", u"Open Opts", u"Nobody Opts"}},
    };
    // The repository has no trusted users and is written once, for every case.
    repositoryText(repository());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<AsUser> as(c.asM ? new AsUser(m) : nullptr);
        ASSERT_TRUE(!as || as->ok());
        // A null name unsets VX_META_USER, so the connection runs as the process's user.
        connect(c.asked);
        EXPECT_EQ(loginIds(), c.logins);
        EXPECT_EQ(found(u"Transformation", u"Transformation"), c.transformations);
        close();
    }
}

// What m may not read is nowhere to be had: not by name, not through an association, not through a search,
// and neither is what is defined in place within it.
TEST_F(MetaqAccessTest, WhatAnIdentityMayNotReadIsNowhere)
{
    repositoryText(repository());
    AsUser as(m);
    ASSERT_TRUE(as.ok());
    connect(nullptr);
    vxMetaObject *o = nullptr;
    // 40 is the length of the URI. Only alice reads Alice Opts, so the lookup fails and leaves o
    // null.
    EXPECT_EQ(metaGetObject(conn, u"Foundation", 10, u"mdqobj:Transformation?@Name='Alice Opts'", 40, 0, &o),
              VX_E_NOT_FOUND);
    EXPECT_EQ(o, nullptr);
    vxMetaObject *first = nullptr;
    // alice's Person is readable, but its only login LA is not, so the association succeeds with
    // an empty list.
    ASSERT_EQ(metaAssociation(object(u"mdqobj:Person?@Name='alice'"), u"Logins", 6, &first, 0), VX_OK);
    EXPECT_EQ(first, nullptr);
    vxMetaObject *set = object(u"mdqobj:PropertySet?@Name='Grants'");
    ASSERT_EQ(metaAssociation(set, u"SetProperties", 13, &first, 0), VX_OK);
    ASSERT_NE(first, nullptr);
    // first serves as both the input and the output. Of TA and TO only TO is left, because only
    // alice reads TA.
    ASSERT_EQ(metaAssociation(first, u"SourceTransformations", 21, &first, 0), VX_OK);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(idOf(first), u"TO");
    EXPECT_EQ(first->next, nullptr);
    // secret is defined in place inside Alice Opts and is just as unreachable as Alice Opts is.
    EXPECT_TRUE(found(u"Property", u"Property[@Name='secret']").empty());
    EXPECT_TRUE(found(u"Person", u"Person[Logins/Login[@UserID='a-login']]").empty());
    // m reads crew-login through Subcrew and Crew, so this search does find Crew.
    EXPECT_EQ(found(u"IdentityGroup", u"IdentityGroup[Logins/Login[@UserID='crew-login']]"),
              std::vector<std::u16string>{u"Crew"});
}

}  // namespace
