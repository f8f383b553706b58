// Objects, attributes, properties and associations of the repository; logins; the connection's identity;
// repository files that cannot be used.
#include <vector>

#include "metaq_fixture.h"

namespace {

TEST_F(MetaqTest, ObjectsAttributesAndAssociations)
{
    // The connection acts as alice, the default.
    connect();
    // The name holds an ampersand and double quotes, and the lookup must match them as written.
    vxMetaObject *sc = object(u"mdqobj:ServerContext?@Name='App & \"Co\"'");
    ASSERT_NE(sc, nullptr);
    EXPECT_EQ(idOf(sc), u"SC1");
    EXPECT_EQ(std::u16string(sc->type), u"ServerContext");
    metaValue v{};
    // An attribute that is present but empty gives VX_OK with length 0, while an absent one gives
    // VX_E_NOT_FOUND.
    ASSERT_EQ(metaAttribute(sc, u"Empty", 5, &v), VX_OK);
    EXPECT_EQ(v.length, 0);
    EXPECT_EQ(metaAttribute(sc, u"Missing", 7, &v), VX_E_NOT_FOUND);

    vxMetaObject *first = nullptr;
    // The association lists C1 by reference, then one component defined in place: two entries in
    // all.
    ASSERT_EQ(metaAssociation(sc, u"UsingComponents", 15, &first, 0), VX_OK);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(idOf(first), u"C1");
    ASSERT_NE(first->next, nullptr);
    EXPECT_EQ(std::u16string(first->next->type), u"Component");   // defined in place
    EXPECT_EQ(first->next->next, nullptr);
    // An association that is present but empty gives VX_OK and a null list, while an absent one
    // gives VX_E_NOT_FOUND.
    ASSERT_EQ(metaAssociation(sc, u"Nothing", 7, &first, 0), VX_OK);   // empty
    EXPECT_EQ(first, nullptr);
    EXPECT_EQ(metaAssociation(sc, u"Absent", 6, &first, 0), VX_E_NOT_FOUND);

    ASSERT_EQ(metaProperty(sc, u"p.one", 5, &v, 1), VX_OK);
    EXPECT_EQ(value(v), u"one");
    ASSERT_EQ(metaProperty(sc, u"p.empty", 7, &v, 1), VX_OK);
    EXPECT_EQ(v.length, 0);
    EXPECT_EQ(metaProperty(sc, u"p.none", 6, &v, 1), VX_E_NOT_FOUND);
    // The property belongs to the ServerContext and is not found on an object that lacks it.
    EXPECT_EQ(metaProperty(object(u"mdqobj:ServerComponent?@Name='first'"), u"p.one", 5, &v, 1), VX_E_NOT_FOUND);

    // Identity covers persons and groups.
    EXPECT_EQ(std::u16string(object(u"mdqobj:Identity?@Name='bob'")->type), u"Person");
    // Asking for type Identity also finds groups.
    EXPECT_EQ(std::u16string(object(u"mdqobj:Identity?@Name='Team'")->type), u"IdentityGroup");
}

TEST_F(MetaqTest, ObjectUrisThatNameNothingOrAreMalformed)
{
    connect();
    struct Case {
        std::u16string uri;
        vxStatus status;
    } cases[] = {
        {u"mdqobj:Person?@Name='nobody'", VX_E_NOT_FOUND},
        {u"mdqobj:Tree?@Name='alice'", VX_E_NOT_FOUND},   // right name, other type
        {u"mdqobj:Person?@Name='x' or @Name='alice'", VX_E_BAD_FORMAT},
        {u"mdqobj:Person?@Name='alice", VX_E_BAD_FORMAT},
        {u"mdqobj:Person?@Id='P1'", VX_E_BAD_FORMAT},
        {u"omsobj:Person?@Name='alice'", VX_E_BAD_FORMAT},
        {u"mdqobj:Per son?@Name='alice'", VX_E_BAD_FORMAT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.uri.begin(), c.uri.end()));
        // o starts out as a non-null value so the check below proves that metaGetObject clears the
        // output on failure.
        vxMetaObject *o = reinterpret_cast<vxMetaObject *>(this);
        EXPECT_EQ(metaGetObject(conn, u"Foundation", 10, c.uri.data(), static_cast<int32_t>(c.uri.size()), 0, &o),
                  c.status);
        EXPECT_EQ(o, nullptr);
    }
    vxMetaObject *o = nullptr;
    // An unknown repository name gives VX_E_NOT_FOUND, not VX_E_BAD_FORMAT.
    EXPECT_EQ(metaGetObject(conn, u"Other", 5, u"mdqobj:Person?@Name='alice'", 27, 0, &o), VX_E_NOT_FOUND);
    metaRepositoryInfo info{};
    ASSERT_EQ(metaRepository(conn, u"Foundation", 10, &info), VX_OK);
    EXPECT_EQ(std::u16string(info.id), u"A0000001.A5META01");
    EXPECT_EQ(metaRepository(conn, u"Other", 5, &info), VX_E_NOT_FOUND);
}

TEST_F(MetaqTest, LoginsOfADomain)
{
    connect(nullptr);   // root, who reads every login
    metaLogin *logins = nullptr;
    ASSERT_EQ(metaGetLogins(conn, 0, nullptr, u"GridAuth", 8, &logins), VX_OK);
    ASSERT_NE(logins, nullptr);
    // The double backslash is the C++ escape for one backslash, so the user id is the text dom, a
    // backslash and u1.
    EXPECT_EQ(std::u16string(logins->userId), u"dom\\u1");
    EXPECT_EQ(std::u16string(logins->password, static_cast<size_t>(logins->passwordLength)), u"{enc}p1");
    ASSERT_NE(logins->next, nullptr);
    EXPECT_EQ(std::u16string(logins->next->userId), u"u2");
    EXPECT_EQ(logins->next->next, nullptr);
    EXPECT_EQ(metaFreeLogins(conn, logins), VX_OK);

    // Again a non-null start value, so the null afterwards shows the output was cleared.
    logins = reinterpret_cast<metaLogin *>(this);
    EXPECT_EQ(metaGetLogins(conn, 0, nullptr, u"Bare", 0, &logins), VX_E_NO_LOGINS);
    EXPECT_EQ(logins, nullptr);
    // A domain name that matches nothing gives VX_E_NOT_FOUND rather than VX_E_NO_LOGINS.
    EXPECT_EQ(metaGetLogins(conn, 0, nullptr, u"Nope", 4, &logins), VX_E_NOT_FOUND);
}

TEST_F(MetaqTest, IdentityOfTheConnection)
{
    struct Case {
        const char *user;
        const char16_t *name, *type;
    } cases[] = {
        {"bob", u"bob", u"Person"},
        {"U2", u"alice", u"Person"},       // through alice's login
        {"stranger", u"PUBLIC", u"Public"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.user);
        connect(c.user);
        identityInfoTable *table = nullptr;
        ASSERT_EQ(metaGetInfo(conn, u"GetIdentityInfo", 0, nullptr, nullptr, &table, 0), VX_OK);
        // With two columns the cells are row by row: cells[0] and cells[1] are the name row, and
        // cells[3] holds the type from the second row.
        ASSERT_EQ(table->columns, 2);
        ASSERT_GE(table->rows, 2);
        EXPECT_EQ(std::u16string(table->cells[0]), u"IdentityName");
        EXPECT_EQ(std::u16string(table->cells[1]), c.name);
        EXPECT_EQ(std::u16string(table->cells[3]), c.type);
        // conn is cleared so the next connect and TearDown do not use a closed connection.
        metaClose(conn);
        conn = nullptr;
    }
    // A person without a name gives the row without a value.
    repositoryText("<Repository Name='Foundation' Id='R'><Person Id='P' PublicType='User'><Logins>"
                   "<Login UserID='anon'/></Logins></Person></Repository>");
    connect("anon");
    identityInfoTable *table = nullptr;
    // 15 is the length of "GetIdentityInfo".
    ASSERT_EQ(metaGetInfo(conn, u"GetIdentityInfo", 15, nullptr, nullptr, &table, 0), VX_OK);
    // The name cell is null, not an empty string.
    EXPECT_EQ(table->cells[1], nullptr);
    EXPECT_EQ(metaGetInfo(conn, u"GetOtherInfo", 0, nullptr, nullptr, &table, 0), VX_E_NOT_FOUND);
}

TEST_F(MetaqTest, AlternativeConnectionNeedsItsUser)
{
    // SetUp unset VX_META_ALT_USER, so this connection fails with one error record and conn left
    // null.
    EXPECT_EQ(metaConnectAlt(ext, errors, &conn, 0), VX_E_NOT_FOUND);
    EXPECT_EQ(conn, nullptr);
    EXPECT_EQ(errors->ops->count(errors), 1);
    setenv("VX_META_ALT_USER", "bob", 1);
    ASSERT_EQ(metaConnectAlt(ext, errors, &conn, 0), VX_OK);
    identityInfoTable *table = nullptr;
    ASSERT_EQ(metaGetInfo(conn, u"GetIdentityInfo", 0, nullptr, nullptr, &table, 0), VX_OK);
    EXPECT_EQ(std::u16string(table->cells[1]), u"bob");
}

// Each level wraps the next one in Tree and Members. nested(2) gives Tree, Members, Tree, Members,
// then the four closing tags.
std::string nested(int levels)
{
    std::string open, close;
    for (int i = 0; i < levels; ++i) {
        open += "<Tree><Members>";
        close += "</Members></Tree>";
    }
    return "<Repository Name='F' Id='R'>" + open + close + "</Repository>";
}

TEST_F(MetaqTest, UnusableRepositoryFiles)
{
    struct Case {
        const char *what;
        std::string content;
        vxStatus status;
    } cases[] = {
        {"not XML", "<Repository", VX_E_BAD_FORMAT},
        {"another root", "<Objects Name='Foundation' Id='R'/>", VX_E_BAD_FORMAT},
        {"no Id", "<Repository Name='Foundation'/>", VX_E_BAD_FORMAT},
        {"duplicate Id", "<Repository Name='F' Id='R'><Tree Id='A'/><Tree Id='A'/></Repository>", VX_E_BAD_FORMAT},
        {"unresolved reference", "<Repository Name='F' Id='R'><Tree Id='A'><P><Ref Id='B'/></P></Tree></Repository>",
         VX_E_BAD_FORMAT},
        {"objects nested 30,000 levels", nested(30000), VX_E_BAD_FORMAT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        repositoryText(c.content);
        // Every bad file must fail with conn left null and at least one error, which is cleared
        // before the next case.
        EXPECT_EQ(metaConnect(ext, errors, &conn, 0), c.status);
        EXPECT_EQ(conn, nullptr);
        EXPECT_GE(errors->ops->count(errors), 1);
        errors->ops->clear(errors);
    }
    // A path that does not exist gives VX_E_NOT_FOUND, not VX_E_BAD_FORMAT.
    setenv("VX_META_REPOSITORY", "/nonexistent/repository.xml", 1);
    EXPECT_EQ(metaConnect(ext, errors, &conn, 0), VX_E_NOT_FOUND);
    // Nesting up to the limit is read.
    repositoryText(nested(100));
    // This connection is left open for TearDown to close.
    EXPECT_EQ(metaConnect(ext, errors, &conn, 0), VX_OK);
}

}  // namespace
