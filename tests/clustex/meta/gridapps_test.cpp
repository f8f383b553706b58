// getGridAppsForUser, getGridApps and freeGridApps: which set properties grant, the order of the names,
// the array's growth, the identity of the connection, and failures.
#include "meta_fixture.h"

namespace {

class GridAppsTest : public MetaTest {
protected:
    void SetUp() override
    {
        MetaTest::SetUp();
        if (!HasFatalFailure())
            useRepository("apps.xml");
    }

    vxStatus appsFor(const std::u16string &user, std::vector<std::u16string> &names, uint64_t *capacityNull = nullptr,
                     const std::u16string &client = u"ClientApp")
    {
        uint64_t count = 99;
        char16_t **array = reinterpret_cast<char16_t **>(this);
        vxStatus status = gp->table.getGridAppsForUser(gp, nullptr, u"App1", 4, client.data(),
                                                       static_cast<int32_t>(client.size()), user.data(),
                                                       static_cast<int32_t>(user.size()), 0, &count, &array, errors);
        collect(count, array, names, capacityNull);
        return status;
    }

    // getAppName's answer for each kind of client.
    void checkAppNames();

    // A metadata connection whose requests are checked against the log: the last line written before a request
    // arrives must show the request's text.
    static inline GridAppsTest *current = nullptr;
    static inline const vxMetaConnectionOps *realOps = nullptr;
    static inline vxMetaConnectionOps spyOps{};
    static inline std::vector<bool> loggedBeforeSent;
    static vxStatus spyRequest(vxMetaConnection *conn, metaRequest *request)
    {
        std::u16string sent(request->request, static_cast<size_t>(request->requestLength));
        {
            std::lock_guard guard(current->mutex);
            const std::u16string &last = current->lines.empty() ? std::u16string() : current->lines.back().text;
            size_t at = last.find(u"XML=");
            loggedBeforeSent.push_back(last.rfind(u"getAppName: ", 0) == 0 && at != std::u16string::npos &&
                                       last.substr(at + 4) == sent);
        }
        return realOps->doRequest(conn, request);
    }

    void collect(uint64_t count, char16_t **array, std::vector<std::u16string> &names, uint64_t *firstNull)
    {
        names.clear();
        if (array == nullptr) {
            EXPECT_EQ(count, 0u);
            return;
        }
        for (uint64_t i = 0; i < count; ++i)
            names.push_back(text(array[i]));
        if (firstNull)
            *firstNull = array[count] == nullptr ? count : UINT64_MAX;
        EXPECT_EQ(gp->table.freeGridApps(gp, count, array), VX_OK);
    }
};

TEST_F(GridAppsTest, GrantsInOrderWithTheUsersOwnSetFirst)
{
    setLevel(u"App.vx.clustex.meta", VX_LOG_DEBUG);
    std::vector<std::u16string> names;
    // alice: her group, PUBLIC, her own property (moved to entry 0), ZOLUSERS; bob's never. Granting
    // properties without a readable or non-empty "SourceTransformations" are passed over.
    ASSERT_EQ(appsFor(u"alice", names), VX_OK);
    EXPECT_EQ(names, (std::vector<std::u16string>{u"Alice Opts", u"Public Opts", u"Analyst Opts", u"Users Opts"}));
    EXPECT_TRUE(logged(u"getGridAppsForUser: swapping user option set into first slot from slot 2"));

    // bob: not in Analysts (only his group is); three names grow the array from 2 to 4, entry 3 stays NULL.
    uint64_t firstNull = 0;
    ASSERT_EQ(appsFor(u"bob", names, &firstNull), VX_OK);
    EXPECT_EQ(names, (std::vector<std::u16string>{u"Bob Opts", u"Public Opts", u"Users Opts"}));
    EXPECT_EQ(firstNull, 3u);

    // Someone unknown to the repository: PUBLIC and ZOLUSERS only, no swap.
    ASSERT_EQ(appsFor(u"carol", names), VX_OK);
    EXPECT_EQ(names, (std::vector<std::u16string>{u"Public Opts", u"Users Opts"}));

    // The user's own property already first: nothing is swapped, nothing is logged.
    useRepository("apps.xml", {{"<Property Name=\"Analysts\">", "<Property Name=\"zed\">"},
                               {"<Property Name=\"PUBLIC\"><SourceTransformations><Ref Id=\"TRP\"/>",
                                "<Property Name=\"dan\"><SourceTransformations><Ref Id=\"TRP\"/>"}});
    lines.clear();
    ASSERT_EQ(appsFor(u"dan", names), VX_OK);
    EXPECT_EQ(names, (std::vector<std::u16string>{u"Public Opts", u"Users Opts"}));
    for (const auto &line : linesOf(u"App.vx.clustex.meta"))
        EXPECT_EQ(line.text.find(u"swapping"), std::u16string::npos);
    EXPECT_TRUE(takeReports().empty());
    EXPECT_EQ(live(), baseline);
}

TEST_F(GridAppsTest, UserMatchesIdentity)
{
    meta::Session session;
    ASSERT_TRUE(session.load(gp, errors));
    ASSERT_EQ(session.connect(0, errors), VX_OK);
    vxMetaConnection *conn = session.connection();
    struct Case {
        std::u16string identity, user;
        int32_t expected;
    } cases[] = {
        {u"alice", u"alice", 1},    {u"ZOLUSERS", u"anyone", 2}, {u"PUBLIC", u"anyone", 2},
        {u"bob", u"alice", 0},      // a Person never grants to another user
        {u"Analysts", u"alice", 2}, // a group, through the membership answer
        {u"Analysts", u"bob", 0},   // bob is only in a member group
        {u"Others", u"bob", 2},     {u"Analysts", u"carol", 0}, {u"Nobody", u"alice", 0},
        {u"Analysts", u"al'ice", 0}, // refused before any request
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.identity.begin(), c.identity.end()) + "/" + std::string(c.user.begin(), c.user.end()));
        EXPECT_EQ(userMatchesIdentity(gp, conn, u"Foundation", 10, c.identity.data(),
                                      static_cast<int32_t>(c.identity.size()), c.user.data(),
                                      static_cast<int32_t>(c.user.size())),
                  c.expected);
    }
    EXPECT_TRUE(takeReports().empty());
}

TEST_F(GridAppsTest, AppNameFromTreesKeywordsAndComponents)
{
    // The same answers when so many application trees exist that the answer listing them all is longer than
    // the lookup's answer buffer: the lookup works on the answer's objects.
    const std::string applications = "<Tree Id=\"T1\" Name=\"Applications\"><ParentTree><Ref Id=\"T0\"/></ParentTree></Tree>";
    std::string manyTrees = applications;
    for (int i = 0; i < 40; ++i)
        manyTrees += "\n  <Tree Id=\"F" + std::to_string(i) + "\" Name=\"Filler Application Tree " + std::to_string(i) +
                     "\"><ParentTree><Ref Id=\"T1\"/></ParentTree></Tree>";
    for (bool many : {false, true}) {
        SCOPED_TRACE(many ? "with 40 more trees" : "as it is");
        if (many)
            useRepository("apps.xml", {{applications, manyTrees}});
        checkAppNames();
    }
}

TEST_F(GridAppsTest, EachAppNameRequestIsLoggedBeforeItIsSent)
{
    setLevel(u"App.vx.clustex.meta", VX_LOG_TRACE);
    meta::Session session;
    ASSERT_TRUE(session.load(gp, errors));
    ASSERT_EQ(session.connect(0, errors), VX_OK);
    vxMetaConnection *conn = session.connection();
    current = this;
    realOps = conn->ops;
    spyOps = *realOps;
    spyOps.doRequest = spyRequest;
    loggedBeforeSent.clear();
    conn->ops = &spyOps;
    const char16_t *name = nullptr;
    int32_t length = 0;
    // A client that nothing matches goes through all four requests.
    EXPECT_EQ(getAppName(gp, conn, u"Foundation", 10, u"Nothing", 7, &name, &length, errors), VX_OK);
    conn->ops = realOps;
    EXPECT_EQ(loggedBeforeSent, std::vector<bool>(4, true));
}

void GridAppsTest::checkAppNames()
{
    meta::Session session;
    ASSERT_TRUE(session.load(gp, errors));
    ASSERT_EQ(session.connect(0, errors), VX_OK);
    struct Case {
        std::u16string client, appName;
    } cases[] = {
        {u"Exact Client", u"Exact Client"},      // a tree named like the client
        {u"Keyword Client", u"Keyword Tree"},    // an exact keyword
        {u"Prefix thing", u"Prefix Tree"},       // "Pre*": the client begins with it
        {u"my Suf", u"Suffix Tree"},             // "*Suf": the client ends with it ...
        {u"Suf and Suf", u"Suf and Suf"},        // ... and holds it nowhere before
        {u"aMidb", u"Middle Tree"},              // "*Mid*": anywhere
        {u"Cased Client", u"Cased Client"},      // "IsGridCapable:" differs in case; "isGridCapable:*" is too short
        {u"The Comp Name 9", u"Comp Tree"},      // a grid-capable component, its tree below Applications
        {u"Nothing", u"Nothing"},                // no match: the client itself
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.client.begin(), c.client.end()));
        const char16_t *name = nullptr;
        int32_t length = 0;
        EXPECT_EQ(getAppName(gp, session.connection(), u"Foundation", 10, c.client.data(),
                             static_cast<int32_t>(c.client.size()), &name, &length, errors),
                  VX_OK);
        EXPECT_EQ(std::u16string(name, static_cast<size_t>(length)), c.appName);
    }
    EXPECT_TRUE(takeReports().empty());
}

TEST_F(GridAppsTest, ClientResolvedThroughItsTree)
{
    std::vector<std::u16string> names;
    ASSERT_EQ(appsFor(u"alice", names, nullptr, u"The Comp Name 9"), VX_OK);
    EXPECT_EQ(names, (std::vector<std::u16string>{u"Public Opts"}));
    // No property set named after the client's application.
    ASSERT_EQ(appsFor(u"alice", names, nullptr, u"Exact Client"), GRID_E_NO_PROPERTY_SET);
    EXPECT_TRUE(names.empty());
    EXPECT_EQ(takeSeverities(), (std::vector<std::pair<int32_t, vxStatus>>{{2, GRID_E_NO_PROPERTY_SET}}));
    // A client name carrying a quote is refused: reported, and the name stands for itself.
    ASSERT_EQ(appsFor(u"alice", names, nullptr, u"Client' or @Name='Exact Client"), GRID_E_NO_PROPERTY_SET);
    EXPECT_EQ(takeSeverities(),
              (std::vector<std::pair<int32_t, vxStatus>>{{4, VX_E_INVALID_PARM}, {2, GRID_E_NO_PROPERTY_SET}}));
    EXPECT_EQ(live(), baseline);
}

TEST_F(GridAppsTest, NoGrantsAndOldMetadata)
{
    std::vector<std::u16string> names;
    useRepository("apps.xml", {{"<Property Name=\"PUBLIC\"><SourceTransformations><Ref Id=\"TRP\"/>", "<Property Name=\"x\"><SourceTransformations><Ref Id=\"TRP\"/>"},
                               {"<Property Name=\"ZOLUSERS\">", "<Property Name=\"y\">"}});
    ASSERT_EQ(appsFor(u"carol", names), GRID_E_NO_GRID_APPS);
    EXPECT_TRUE(names.empty());
    EXPECT_EQ(takeSeverities(), (std::vector<std::pair<int32_t, vxStatus>>{{2, GRID_E_NO_GRID_APPS}}));

    useRepository("apps.xml", {{"UsageVersion=\"2000000\"", "UsageVersion=\"1999999\""}});
    ASSERT_EQ(appsFor(u"alice", names), GRID_E_META_VERSION);
    EXPECT_TRUE(names.empty());
    EXPECT_EQ(takeSeverities(), (std::vector<std::pair<int32_t, vxStatus>>{{3, GRID_E_META_VERSION}}));

    uint64_t count = 5;
    char16_t **array = nullptr;
    EXPECT_EQ(gp->table.getGridAppsForUser(gp, nullptr, u"App1", 4, u"ClientApp", 9, nullptr, 0, 0, &count, &array,
                                           errors),
              GRID_E_NO_USER_NAME);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(array, nullptr);
    EXPECT_EQ(gp->table.freeGridApps(gp, 0, nullptr), VX_OK);
    EXPECT_EQ(live(), baseline);
}

TEST_F(GridAppsTest, ConnectionUserDecidesGetGridApps)
{
    struct Case {
        const char *user;
        vxStatus status;
        std::vector<std::u16string> names;
    } cases[] = {
        {"alice", VX_OK, {u"Alice Opts", u"Public Opts", u"Analyst Opts", u"Users Opts"}},
        {"nameless", GRID_E_NO_USER_NAME, {}},   // the connection's identity has no name
        {"stranger", VX_OK, {u"Public Opts", u"Users Opts"}},   // unknown users connect as PUBLIC
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.user);
        setenv("VX_META_USER", c.user, 1);
        uint64_t count = 0;
        char16_t **array = nullptr;
        EXPECT_EQ(gp->table.getGridApps(gp, u"App1", 4, u"ClientApp", 9, 0, &count, &array, errors), c.status);
        std::vector<std::u16string> names;
        collect(count, array, names, nullptr);
        EXPECT_EQ(names, c.names);
        errors->ops->clear(errors);
    }
    // The alternative connection runs as the identity VX_META_ALT_USER names, and fails without it.
    uint64_t count = 0;
    char16_t **array = nullptr;
    EXPECT_EQ(gp->table.getGridApps(gp, u"App1", 4, u"ClientApp", 9, META_FLAG_CONNECT_ALT, &count, &array, errors),
              VX_E_NOT_FOUND);
    setenv("VX_META_ALT_USER", "bob", 1);
    EXPECT_EQ(gp->table.getGridApps(gp, u"App1", 4, u"ClientApp", 9, META_FLAG_CONNECT_ALT, &count, &array, errors),
              VX_OK);
    std::vector<std::u16string> names;
    collect(count, array, names, nullptr);
    EXPECT_EQ(names, (std::vector<std::u16string>{u"Bob Opts", u"Public Opts", u"Users Opts"}));
    EXPECT_EQ(live(), baseline);
}

// Every allocation fails in turn: what was found is handed over, nothing leaks, and the "adding" line of a
// name comes before its copy is made, so a copy that fails still shows the name it was for.
TEST_F(GridAppsTest, AllocationFailuresHandOverWhatWasFound)
{
    setLevel(u"App.vx.clustex.meta", VX_LOG_DEBUG);
    bool complete = false;
    for (int64_t n = 1; n <= 40; ++n) {
        SCOPED_TRACE(n);
        std::vector<std::u16string> names;
        lines.clear();
        kernel->ops->failAllocation(kernel, n);
        vxStatus status = appsFor(u"alice", names);
        kernel->ops->failAllocation(kernel, 0);
        EXPECT_TRUE(status == VX_OK || status == VX_E_NOMEM || status == GRID_E_NO_GRID_APPS) << std::hex << status;
        size_t adding = 0;
        bool arrayFailed = false;
        for (const auto &line : linesOf(u"App.vx.clustex.meta")) {
            adding += line.text.rfind(u"getGridAppsForUser: adding ", 0) == 0;
            arrayFailed |= line.text.rfind(u"getGridAppsForUser: cannot allocate ", 0) == 0;
        }
        bool copyFailed = status != VX_OK && adding > 0 && !arrayFailed;
        EXPECT_EQ(adding, names.size() + (copyFailed ? 1 : 0));
        complete = status == VX_OK && names.size() == 4;
        errors->ops->clear(errors);
        ASSERT_EQ(live(), baseline);
    }
    EXPECT_TRUE(complete);
}

}  // namespace
