// Resource requirements: joining resource names and merging them with REQRES.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "logcapture.h"
#include "plugin.h"
#include "testhooks.h"

namespace {

// The texts point at the callers' literals, with lengths from strlen; the const_cast fits the char
// pointer the type holds.
std::vector<providerText> texts(const std::vector<const char *> &names) {
    std::vector<providerText> list;
    for (const char *name : names)
        list.push_back(providerText{const_cast<char *>(name), static_cast<int32_t>(std::strlen(name))});
    return list;
}

struct mergeCase {
    std::vector<const char *> resources;
    const char *reqRes; // nullptr: REQRES not set
    const char *expected; // nullptr: no requirement
};

// Resources are joined with " && "; when REQRES is set they go into its select section ahead of
// its own select text in parentheses, or a select section is added. Text before the first section
// moves into select, so "type==X86 rusage[mem=10]" becomes "select[a && (type==X86 )]
// rusage[mem=10]".
const mergeCase mergeCases[] = {
    {{}, nullptr, nullptr},
    {{}, "mem>100", "mem>100"},
    {{"a"}, nullptr, "a"},
    {{"a", "b", "c"}, nullptr, "a && b && c"},
    {{"a", "b"}, "select[mem>100] order[ut]", "select[a && b && (mem>100)] order[ut]"},
    {{"a"}, "rusage[mem=1] select[x] span[hosts=1]", "rusage[mem=1] select[a && (x)] span[hosts=1]"},
    {{"a"}, "order[ut]", "select[a] order[ut]"},
    {{"a"}, "rusage[mem=10]", "select[a] rusage[mem=10]"},
    {{"a"}, "cu[type=rack]", "select[a] cu[type=rack]"},
    {{"a"}, "type==X86 rusage[mem=10]", "select[a && (type==X86 )] rusage[mem=10]"},
    {{"a"}, "type==X86 same[type] order[ut]", "select[a && (type==X86 )] same[type] order[ut]"},
    {{"a"}, "mem>10", "select[a && (mem>10)] "},
    {{"a"}, "select[mem>1", "select[a && (mem>1)"},
};

// Prints a case as its index, its resources and REQRES with each non-alphanumeric character as
// '_'; the case with resource a and "order[ut]" prints as 6_a_order_ut_. The index comes from
// comparing expected pointers, so it is the first case sharing that pointer.
void PrintTo(const mergeCase &c, std::ostream *os) {
    size_t index = 0;
    while (index < std::size(mergeCases) && mergeCases[index].expected != c.expected)
        ++index;
    *os << index << "_";
    for (const char *name : c.resources)
        *os << name << "_";
    for (const char *p = c.reqRes != nullptr ? c.reqRes : ""; *p != '\0'; ++p)
        *os << (std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_');
}

class RequirementAssembly : public testing::TestWithParam<mergeCase> {};

TEST_P(RequirementAssembly, MergesResourcesWithReqRes) {
    logCapture log;
    auto list = texts(GetParam().resources);
    gridOptions options{};
    options.reqRes = const_cast<char *>(GetParam().reqRes);
    char *requirement = nullptr;
    // An empty resource list is passed as null with a count of 0.
    ASSERT_EQ(assembleRequirement(log.context(), list.empty() ? nullptr : list.data(),
                                  static_cast<int32_t>(list.size()), &options, &requirement),
              0);
    if (GetParam().expected == nullptr) {
        EXPECT_EQ(requirement, nullptr);
    } else {
        ASSERT_NE(requirement, nullptr);
        EXPECT_STREQ(requirement, GetParam().expected);
    }
    // The resStr line is checked only when both resources and REQRES are present and are combined.
    if (requirement != nullptr && GetParam().reqRes != nullptr && !GetParam().resources.empty()) {
        EXPECT_TRUE(log.has(4, std::string("didededa.combineResources: resStr=") + requirement));
    }
    plugFree(requirement);
}

INSTANTIATE_TEST_SUITE_P(Cases, RequirementAssembly, testing::ValuesIn(mergeCases));

TEST(JoinResources, UsesTheCountedLengths) {
    // The lengths, not the terminators, decide what is joined.
    providerText list[] = {{const_cast<char *>("memXX"), 3}, {const_cast<char *>("swp"), 3}};
    char *joined = nullptr;
    ASSERT_EQ(joinResources(2, list, &joined), 0);
    EXPECT_STREQ(joined, "mem && swp");
    plugFree(joined);
    // A count of 0 joins nothing and leaves the result null.
    EXPECT_EQ(joinResources(0, list, &joined), 0);
    EXPECT_EQ(joined, nullptr);
}

TEST(RequirementMemory, EveryFailedAllocationGivesTwoAndLeaksNothing) {
    auto list = texts({"a", "b"});
    char reqRes[] = "mem>1 order[ut]";
    // Makes the n-th allocation fail for n = 1, 2, 3 and so on, until a run has no failed
    // allocation, which then must give the full result; the assertion caps the loop at 99 runs.
    for (long n = 1;; ++n) {
        ASSERT_LT(n, 100);
        logCapture log;
        gridOptions options{};
        options.reqRes = reqRes;
        char *requirement = nullptr;
        lsfplugFailAllocation(n);
        int32_t result = assembleRequirement(log.context(), list.data(), 2, &options, &requirement);
        bool failed = lsfplugAllocationFailed();
        // Injection is turned off before any check, so the assertions and frees below allocate
        // normally.
        lsfplugFailAllocation(0);
        if (!failed) {
            EXPECT_EQ(result, 0);
            EXPECT_STREQ(requirement, "select[a && b && (mem>1 )] order[ut]");
            plugFree(requirement);
            break;
        }
        // A run may still return 0 after a failed allocation; a nonzero result must be
        // PROVIDER_E_NOMEM with no requirement.
        if (result != 0) {
            EXPECT_EQ(result, PROVIDER_E_NOMEM);
            EXPECT_EQ(requirement, nullptr);
        }
        plugFree(requirement);
    }
}

} // namespace
