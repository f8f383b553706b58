// The host's job parameters as a provider job description, and the comma-list grammar.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "providers_fixture.h"

namespace {

// Each test starts with one connection and uses its provider; the fixture's TearDown ends that
// connection.
class JobDescTest : public ProvidersTest {
protected:
    void SetUp() override
    {
        ProvidersTest::SetUp();
        ASSERT_EQ(initWith(initTexts{}, &conn), VX_OK);   // the test plug-in escapes Unicode
        prov = conn->provider;
        // The snapshot is taken after the init, so leak checks leave out the connection's own
        // allocations.
        before = live();
    }
    void TearDown() override
    {
        // Guarded because gp or conn may be null here.
        if (gp && conn)
            gp->table.term(gp, conn);
        ProvidersTest::TearDown();
    }

    // Reads the item as UTF-16 units, with its length counted in units; a null text gives an empty
    // string.
    static std::u16string unitsOf(const providerText &t)
    {
        return t.text ? std::u16string(reinterpret_cast<const char16_t *>(t.text), static_cast<size_t>(t.length))
                      : std::u16string();
    }
    // Runs splitList in either form and returns the items as UTF-16; each item must end in a
    // terminator, and every item and the array are freed. Provider-form bytes are widened one by
    // one, so both forms compare against the same ASCII expectations.
    std::vector<std::u16string> split(const std::u16string &list, bool providerForm)
    {
        // Both out-parameters start with values splitList must overwrite, so a call that leaves
        // them unset shows up.
        providerText *items = reinterpret_cast<providerText *>(1);
        int32_t count = -1;
        EXPECT_EQ(splitList(gp, providerForm, list.data(), static_cast<int32_t>(list.size()), false, &items, &count),
                  VX_OK);
        std::vector<std::u16string> out;
        for (int32_t i = 0; i < count; ++i) {
            if (providerForm) {
                std::string b = bytes(items[i]);
                EXPECT_EQ(items[i].text[items[i].length], '\0');
                out.emplace_back(b.begin(), b.end());
            } else {
                out.push_back(unitsOf(items[i]));
                EXPECT_EQ(reinterpret_cast<const char16_t *>(items[i].text)[items[i].length], u'\0');
            }
            poolFree(gp->pool, items[i].text);
        }
        // An empty result must give a null array, not an empty allocation.
        if (count == 0) {
            EXPECT_EQ(items, nullptr);
        }
        if (items)
            poolFree(gp->pool, items);
        return out;
    }

    providerConn *conn = nullptr;
    provider *prov = nullptr;
    int64_t before = 0;
};

struct splitCase {
    const char16_t *list;
    std::vector<std::u16string> items;
};

TEST_F(JobDescTest, SplitListGrammar)
{
    // Leading blanks are dropped but trailing ones kept, and empty or blank-only items vanish: "
    // a,,b" gives "a" and "b", and " ,, ," gives nothing.
    const splitCase cases[] = {
        {u"hostA, hostB", {u"hostA", u"hostB"}},
        {u"a ,b", {u"a ", u"b"}},                    // blanks at an item's end stay
        {u"'x,y',z", {u"'x,y'", u"z"}},
        {u"f(a,b),d", {u"f(a,b)", u"d"}},
        {u"a;b,d", {u"a"}},                          // ';' ends the list
        {u"'a;b',d", {u"'a;b'", u"d"}},
        {u"(a,b", {u"(a,b"}},                        // unbalanced: the rest is one item
        {u"a),b,c", {u"a),b,c"}},                    // depth below 0: no later separator counts
        {u"\"x'y\",z", {u"\"x'y\",z"}},              // the apostrophe inside quotes still toggles
        {u" ,, ,", {}},
        {u";a,b", {}},
        {u"  a,,b", {u"a", u"b"}},
        {u"", {}},
    };
    for (const auto &c : cases) {
        std::u16string list = c.list;
        // Each unit is narrowed to a char for the trace, which is enough for these ASCII lists.
        SCOPED_TRACE(std::string(list.begin(), list.end()));
        EXPECT_EQ(split(list, false), c.items);
        EXPECT_EQ(split(list, true), c.items);
    }
    // Every item and array has been freed, so the count is back at the snapshot.
    EXPECT_EQ(live(), before);
}

// With the base-form size, only fields inside the base form may be read; fields past it are set to
// nonzero values here, so any that were read would show up in the description.
TEST_F(JobDescTest, BaseFormRecordGivesNoFlagsListsOrCounts)
{
    std::u16string hosts = u"h1,h2";
    hostJobParms parms{};
    parms.size = HOSTJOB_PARMS_BASE_SIZE;
    parms.command = u"/bin/true";
    parms.commandLength = 9;
    // Fields after the base form hold values in memory, which a base-form reader must not take.
    parms.flags = 15;
    parms.stageInFiles = hosts.data();
    parms.stageInFilesLength = 5;
    parms.stageOutFiles = hosts.data();
    parms.stageOutFilesLength = 5;
    parms.hosts = hosts.data();
    parms.hostsLength = 5;
    parms.mpiProcesses = 4;
    parms.processesPerHost = 2;
    jobDesc *desc = nullptr;
    ASSERT_EQ(createJobDesc(prov, &parms, true, &desc), VX_OK);
    EXPECT_EQ(desc->size, static_cast<int32_t>(sizeof(jobDesc)));
    EXPECT_EQ(bytes(desc->command), "/bin/true");
    EXPECT_EQ(desc->flags, 0u);
    EXPECT_EQ(desc->stageIn, nullptr);
    EXPECT_EQ(desc->stageInCount, 0);
    EXPECT_EQ(desc->stageOut, nullptr);
    EXPECT_EQ(desc->hosts, nullptr);
    EXPECT_EQ(desc->hostCount, 0);
    EXPECT_EQ(desc->mpiProcesses, 0);
    EXPECT_EQ(desc->processesPerHost, 0);
    // freeJobDesc clears the caller's pointer.
    freeJobDesc(gp, &desc);
    EXPECT_EQ(desc, nullptr);
    EXPECT_EQ(live(), before);
}

// A full record with every field set.
struct fullJob {
    std::u16string name = u"job1", resources = u"mem>100, swp>10", command = u"run\u03a9",
                   arguments = u"-a,'b c',d", options = u"QUEUE=normal", arm = u"QUJD", stageIn = u"in1",
                   stageOut = u"out1,out2", hosts = u"hostA,hostB;ignored";
    hostJobParms parms{};
    fullJob()
    {
        parms.size = HOSTJOB_PARMS_FULL_SIZE;
        // Points a field at a string's units and sets its length in units.
        auto set = [](const std::u16string &s, const char16_t *&text, int32_t &length) {
            text = s.data();
            length = static_cast<int32_t>(s.size());
        };
        set(name, parms.jobName, parms.jobNameLength);
        set(resources, parms.resources, parms.resourcesLength);
        set(command, parms.command, parms.commandLength);
        set(arguments, parms.arguments, parms.argumentsLength);
        set(options, parms.jobOptions, parms.jobOptionsLength);
        set(arm, parms.armCorrelator, parms.armCorrelatorLength);
        set(stageIn, parms.stageInFiles, parms.stageInFilesLength);
        set(stageOut, parms.stageOutFiles, parms.stageOutFilesLength);
        set(hosts, parms.hosts, parms.hostsLength);
        // 15 sets the four lowest bits; the expected 7 in provider form is 15 with the bit of
        // value 8 removed.
        parms.flags = 15;
        parms.mpiProcesses = 8;
        parms.processesPerHost = 2;
    }
};

TEST_F(JobDescTest, FullRecordInProviderForm)
{
    fullJob job;
    job.parms.jobOptions = job.options.data();
    job.parms.jobOptionsLength = 0;   // a pointer without a length is absent
    jobDesc *desc = nullptr;
    ASSERT_EQ(createJobDesc(prov, &job.parms, true, &desc), VX_OK);
    EXPECT_EQ(desc->flags, 7u) << "the run-as-user bit is never copied";
    EXPECT_EQ(bytes(desc->command), "run\\u03A9");
    EXPECT_EQ(desc->command.text[desc->command.length], '\0');
    EXPECT_EQ(bytes(desc->jobName), "job1");
    EXPECT_EQ(desc->jobOptions.text, nullptr);
    EXPECT_EQ(desc->jobOptions.length, 0);
    EXPECT_EQ(bytes(desc->armCorrelator), "QUJD");
    ASSERT_EQ(desc->resourceCount, 2);
    EXPECT_EQ(bytes(desc->resources[0]), "mem>100");
    EXPECT_EQ(bytes(desc->resources[1]), "swp>10");
    ASSERT_EQ(desc->argumentCount, 3);
    EXPECT_EQ(bytes(desc->arguments[1]), "'b c'");
    ASSERT_EQ(desc->stageInCount, 1);
    ASSERT_EQ(desc->stageOutCount, 2);
    ASSERT_EQ(desc->hostCount, 2);
    EXPECT_EQ(bytes(desc->hosts[1]), "hostB");
    EXPECT_EQ(desc->mpiProcesses, 8);
    EXPECT_EQ(desc->processesPerHost, 2);
    freeJobDesc(gp, &desc);
    // A cleared pointer and a null pointer-to-pointer are both accepted without effect.
    freeJobDesc(gp, &desc);   // an emptied pointer is left alone
    freeJobDesc(gp, nullptr);
    EXPECT_EQ(live(), before);
}

// Here jobOptions keeps its full length, so it is present, and the command stays 4 UTF-16 units
// with a terminating unit.
TEST_F(JobDescTest, FullRecordInUtf16Form)
{
    fullJob job;
    jobDesc *desc = nullptr;
    ASSERT_EQ(createJobDesc(prov, &job.parms, false, &desc), VX_OK);
    EXPECT_EQ(unitsOf(desc->command), u"run\u03a9") << "no escaping in UTF-16 form";
    EXPECT_EQ(desc->command.length, 4);
    EXPECT_EQ(reinterpret_cast<const char16_t *>(desc->command.text)[4], u'\0');
    ASSERT_EQ(desc->argumentCount, 3);
    EXPECT_EQ(unitsOf(desc->arguments[2]), u"d");
    EXPECT_EQ(unitsOf(desc->jobOptions), u"QUEUE=normal");
    freeJobDesc(gp, &desc);
    EXPECT_EQ(live(), before);
}

// The kernel's allocation fault is set before the call and cleared right after, so only
// createJobDesc's allocations are affected. Each failure must return VX_E_NOMEM with desc null and
// no leaked memory; n grows until creation succeeds, and 500 caps the loop.
TEST_F(JobDescTest, AllocationFailureAtEachStepLeavesNothing)
{
    for (bool providerForm : {true, false}) {
        fullJob job;
        int64_t n = 1;
        for (;; ++n) {
            SCOPED_TRACE(n);
            // Starts non-null, so the test shows that a failure resets it.
            jobDesc *desc = reinterpret_cast<jobDesc *>(1);
            kernel->ops->failAllocation(kernel, n);
            vxStatus status = createJobDesc(prov, &job.parms, providerForm, &desc);
            kernel->ops->failAllocation(kernel, 0);
            if (status == VX_OK) {
                freeJobDesc(gp, &desc);
                break;
            }
            EXPECT_EQ(status, VX_E_NOMEM);
            EXPECT_EQ(desc, nullptr);
            EXPECT_EQ(live(), before);
            ASSERT_LT(n, 500);
        }
        EXPECT_GT(n, 10) << "every text and list takes allocations";
        EXPECT_EQ(live(), before);
    }
}

}  // namespace
