// GetMetadataObjects requests: the searches and templates the grid lookups send, and every other request
// refused.
#include <vector>

#include "metaq_fixture.h"

namespace {

// Fixture that builds GetMetadataObjects request texts and runs them through metaDoRequest into an
// answer buffer it owns, keeping the last request record so tests can read its length, text and
// object list afterwards.
class RequestTest : public MetaqTest {
protected:
    // The search is spliced into the attribute as given, so any double quote inside it must
    // already be escaped by the caller; templates go inside Options after the XMLSelect, and repos
    // defaults to the repository the fixture's data answers for.
    std::u16string request(const std::u16string &type, const std::u16string &search,
                           const std::u16string &templates = u"", const std::u16string &repos = u"A0000001.A5META01")
    {
        return u"<GetMetadataObjects><Reposid>" + repos + u"</Reposid><Type>" + type +
               u"</Type><NS>ZOL</NS><Flags>128</Flags><Options><XMLSelect search=\"" + search + u"\"/>" +
               templates + u"</Options><Objects/></GetMetadataObjects>";
    }

    vxStatus send(const std::u16string &text, int32_t capacity = 1024, int32_t flags = META_REQUEST_OBJECTS)
    {
        // Filling with '#' lets a test tell whether anything was written: a refused or too-small
        // answer leaves answer[0] as '#'.
        answer.assign(static_cast<size_t>(capacity), u'#');
        // Resetting the record drops the objects and lengths of the previous send, so a case never
        // sees an earlier case's results.
        req = metaRequest{};
        req.request = text.data();
        req.requestLength = static_cast<int32_t>(text.size());
        // Set after assign, because assign may move the buffer and leave an older pointer
        // dangling.
        req.answer = answer.data();
        // On return this holds the full answer length, even when that is larger than the capacity.
        req.answerLength = capacity;
        req.answerCapacity = capacity;
        // With META_REQUEST_OBJECTS the matches also come back as a linked list in req.objects;
        // with 0 only the text is given and objects stays null.
        req.flags = flags;
        return metaDoRequest(conn, &req);
    }

    // Walks req.objects through next in list order; an empty vector when no objects were returned.
    std::vector<std::u16string> ids()
    {
        std::vector<std::u16string> out;
        for (vxMetaObject *o = req.objects; o; o = o->next)
            out.push_back(idOf(o));
        return out;
    }
    // Only the first answerLength units, so a trailing terminator is never part of the text.
    std::u16string text() const { return answer.substr(0, static_cast<size_t>(req.answerLength)); }

    std::u16string answer;
    metaRequest req{};
};

// Each search shape the grid lookups send, with its expected ids; keyword names compare
// case-sensitively, so 'isGridCapable:client' finds nothing.
TEST_F(RequestTest, SearchesOfTheGridLookups)
{
    connect();
    struct Case {
        std::u16string type, search;
        std::vector<std::u16string> ids;
    } cases[] = {
        {u"Tree",
         u"Tree[@Name='Client'][ParentTree/Tree[@Name='Applications']/ParentTree/Tree[@Name='System']]", {u"T2"}},
        {u"Tree", u"Tree[@Name='Loose'][ParentTree/Tree[@Name='Applications']/ParentTree/Tree[@Name='System']]", {}},
        {u"Tree", u"Tree[Keywords/Keyword[@Name='isGridCapable:Client']]", {u"T2"}},
        {u"Tree", u"Tree[Keywords/Keyword[@Name='isGridCapable:client']]", {}},
        {u"Tree", u"Tree[ParentTree/Tree[@Name='Applications']/ParentTree/Tree[@Name='System']]", {u"T2"}},
        {u"Tree", u"Tree[ParentTree/Tree[@Name='System']]", {u"T1"}},
        {u"SoftwareComponent", u"SoftwareComponent[Properties/Property[@Name='IsGridCapable']]", {u"S1"}},
        {u"Identity", u"IdentityGroup[@Name='Team' and @PublicType='UserGroup']", {u"G1"}},
        {u"Identity", u"Person[@Name='bob' or (@Name='alice' and @PublicType='User')]", {u"P1", u"P2"}},
    };
    for (const Case &c : cases) {
        // Narrows each UTF-16 unit to char, which is enough for these ASCII searches.
        SCOPED_TRACE(std::string(c.search.begin(), c.search.end()));
        ASSERT_EQ(send(request(c.type, c.search)), VX_OK);
        EXPECT_EQ(ids(), c.ids);
        // With a 1024-unit buffer the text fits with room left, so a terminator must follow it.
        EXPECT_EQ(answer[static_cast<size_t>(req.answerLength)], u'\0');
    }
}

TEST_F(RequestTest, MembershipTemplateListsMatchingMembersById)
{
    connect();
    std::u16string templates =
        u"<Templates><IdentityGroup><MemberIdentities search=\"@PublicType='UserGroup' or (@PublicType='User' and "
        u"@Name='bob')\"/></IdentityGroup></Templates>";
    // Capacity 4096 with flags 0 asks for the text alone.
    ASSERT_EQ(send(request(u"Identity", u"IdentityGroup[@Name='Team' and @PublicType='UserGroup']", templates), 4096,
                   0),
              VX_OK);
    EXPECT_EQ(req.objects, nullptr);   // the text answer only
    EXPECT_EQ(text(), u"<GetMetadataObjects><Reposid>A0000001.A5META01</Reposid><Type>Identity</Type><Objects>"
                      u"<IdentityGroup Id=\"G1\" Name=\"Team\"><MemberIdentities><Person Id=\"P2\"/>"
                      u"<IdentityGroup Id=\"G2\"/></MemberIdentities></IdentityGroup></Objects></GetMetadataObjects>");
}

TEST_F(RequestTest, AnswerTextsAreEscaped)
{
    connect();
    // An unescaped double quote ends the search attribute early, so the request is not valid XML;
    // the escaped form is accepted and echoed back escaped in the answer.
    ASSERT_EQ(send(request(u"ServerContext", u"ServerContext[@Name='App &amp; \"Co\"']")), VX_E_BAD_FORMAT);
    ASSERT_EQ(send(request(u"ServerContext", u"ServerContext[@Name='App &amp; &quot;Co&quot;']")), VX_OK);
    EXPECT_NE(text().find(u"Name=\"App &amp; &quot;Co&quot;\""), std::u16string::npos);
    EXPECT_EQ(ids(), std::vector<std::u16string>{u"SC1"});
}

TEST_F(RequestTest, OtherRequestsAreRefused)
{
    connect();
    struct Case {
        const char *what;
        std::u16string text;
        vxStatus status;
    } cases[] = {
        {"descendants", request(u"Tree", u"//Tree"), VX_E_BAD_FORMAT},
        {"a function", request(u"Tree", u"Tree[contains(@Name,'C')]"), VX_E_BAD_FORMAT},
        {"another operator", request(u"Tree", u"Tree[@Name!='C']"), VX_E_BAD_FORMAT},
        {"a wildcard", request(u"Tree", u"*[@Name='C']"), VX_E_BAD_FORMAT},
        {"a quote inside a literal", request(u"Tree", u"Tree[@Name='a'b']"), VX_E_BAD_FORMAT},
        {"a type outside the request's type", request(u"Tree", u"Person[@Name='bob']"), VX_E_BAD_FORMAT},
        {"no search", u"<GetMetadataObjects><Reposid>A0000001.A5META01</Reposid><Type>Tree</Type></GetMetadataObjects>",
         VX_E_BAD_FORMAT},
        {"another request", u"<DeleteMetadata><Reposid>A0000001.A5META01</Reposid></DeleteMetadata>", VX_E_BAD_FORMAT},
        {"not XML", u"<GetMetadataObjects>", VX_E_BAD_FORMAT},
        {"another repository", request(u"Tree", u"Tree[@Name='Client']", u"", u"A0000001.OTHER"), VX_E_NOT_FOUND},
    };
    // Each refused request must leave no text length and no objects behind.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(send(c.text), c.status);
        EXPECT_EQ(req.answerLength, 0);
        EXPECT_EQ(req.objects, nullptr);
    }
}

// The answer's length is reported whether or not it fits; text that does not fit is left out, and only a
// request for the objects still succeeds, with every object.
TEST_F(RequestTest, AnAnswerLongerThanTheBufferStillGivesItsObjects)
{
    connect();
    std::u16string all = request(u"Tree", u"Tree[ParentTree/Tree[@Name='System']]");
    ASSERT_EQ(send(all), VX_OK);
    // Measured with the default 1024-unit buffer, which holds the whole answer.
    const int32_t needed = req.answerLength;
    const std::u16string full = text();
    struct Case {
        int32_t capacity, flags;
        vxStatus status;
        bool textGiven;
    } cases[] = {
        {needed - 1, 0, VX_E_BUFFER_TOO_SMALL, false},
        {needed - 1, META_REQUEST_OBJECTS, VX_OK, false},
        {1, META_REQUEST_OBJECTS, VX_OK, false},
        {needed, 0, VX_OK, true},   // exactly fits, without a terminator
        {needed, META_REQUEST_OBJECTS, VX_OK, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "capacity " << c.capacity << ", flags " << c.flags);
        // For example, capacity needed-1 with flags 0 fails as too small and leaves answer[0] as
        // '#', while the same capacity with the objects flag succeeds and writes only a terminator
        // at answer[0].
        EXPECT_EQ(send(all, c.capacity, c.flags), c.status);
        EXPECT_EQ(req.answerLength, needed);
        if (c.textGiven)
            EXPECT_EQ(text(), full);
        else
            EXPECT_EQ(answer[0], c.status == VX_OK ? u'\0' : u'#') << "no text cut short";
        // Objects come back whenever they are asked for, whatever the buffer size.
        EXPECT_EQ(ids(), c.flags ? std::vector<std::u16string>{u"T1"} : std::vector<std::u16string>{});
    }
}

}  // namespace
