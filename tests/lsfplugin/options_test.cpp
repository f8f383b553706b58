// The option grammar: keys, values, quotes and separators, and how job options meet connection options.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <ostream>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "logcapture.h"
#include "plugin.h"
#include "testhooks.h"

namespace {

// The set options in keyword order, as "KEY=value" words separated by blanks.
std::string render(const gridOptions &o) {
    // Null text options and zero numbers are left out. A number set to 0 therefore renders like an
    // unset one, and the order is fixed whatever order the text used.
    std::string out;
    auto text = [&](const char *key, const char *value) {
        if (value != nullptr)
            out += std::string(out.empty() ? "" : " ") + key + "=" + value;
    };
    auto number = [&](const char *key, int32_t value) {
        if (value != 0)
            out += std::string(out.empty() ? "" : " ") + key + "=" + std::to_string(value);
    };
    text("QUEUE", o.queue);
    text("JOBGROUP", o.jobGroup);
    text("SLA", o.sla);
    text("PROJECT", o.project);
    text("HOST", o.host);
    text("USERGROUP", o.userGroup);
    text("REQRES", o.reqRes);
    text("MPIESUB", o.mpiEsub);
    text("MPIMASTER", o.mpiMaster);
    text("MPIMASTERFIRST", o.mpiMasterFirst);
    text("APP", o.app);
    text("JOBNAME", o.jobName);
    number("STDOUTPUT", o.stdOutput);
    number("EXCLUSIVE", o.exclusive);
    number("PRIORITY", o.priority);
    number("RUNLIMIT", o.runLimit);
    number("JOBSLOTS", o.jobSlots);
    number("IGNOREFULL", o.ignoreFull);
    number("MAXPENDINGTIME", o.maxPendingTime);
    return out;
}

// Test names carry the case's text with every character but letters and digits as '_'.
std::string printable(const char *text) {
    std::string out;
    for (const char *p = text; *p != '\0'; ++p)
        out += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return out;
}

struct grammarCase {
    const char *text;
    const char *expected;
};

// Keys match case-insensitively and values keep their case. HOSTS and APPLICATION become HOST and
// APP, and a repeated key keeps the last value. A ';' right after an unquoted value separates
// options; after a blank or a closing quote it ends the text. An unknown first word ends parsing.
// Quotes may hold blanks and the other quote, and an unclosed quote runs to the end. '' sets an
// empty value while nothing after '=' leaves it unset. Numbers stop at the first non-digit and are
// clamped to 32 bits. MPIMASTER also sets MPIMASTERFIRST to the host with '!'.
const grammarCase grammarCases[] = {
    {"queue=night", "QUEUE=night"},
    {"Queue=Night;sla=Gold", "QUEUE=Night SLA=Gold"},
    {"QUEUE=a ;SLA=b", "QUEUE=a"},
    {"QUEUE=a;SLA=b", "QUEUE=a SLA=b"},
    {"QUEUE=a\tSLA=b", "QUEUE=a SLA=b"},
    {"QUEUE='a b\"c' SLA=d", "QUEUE=a b\"c SLA=d"},
    {"QUEUE=\"a b'c\" SLA=d", "QUEUE=a b'c SLA=d"},
    {"QUEUE='x';SLA=d", "QUEUE=x"},
    {"QUEUE='never closed SLA=x", "QUEUE=never closed SLA=x"},
    {"QUEUE=a'SLA=b", "QUEUE=a SLA=b"},
    {"QUEUE=", ""},
    {"QUEUE= \t", ""},
    {"QUEUE=''", "QUEUE="},
    {"QUEUE=\t b", "QUEUE=b"},
    {"QUEUE=a QUEUE=b", "QUEUE=b"},
    {"FOO QUEUE=a", ""},
    {"QUEUE=a FOO", "QUEUE=a"},
    {"FOO", ""},
    {"QUEUE =a", "QUEUE=a"},
    {"HOSTS=h1 APPLICATION=web", "HOST=h1 APP=web"},
    {"=x SLA=y", "SLA=y"},
    {" \t'\"PRIORITY=7", "PRIORITY=7"},
    {"PRIORITY=abc RUNLIMIT=12x", "RUNLIMIT=12"},
    {"RUNLIMIT=99999999999 PRIORITY=-99999999999", "PRIORITY=-2147483648 RUNLIMIT=2147483647"},
    {"JOBSLOTS=-3 QUEUE=a", "QUEUE=a"},   // no slot count: as text that is no number
    {"STDOUTPUT=1 EXCLUSIVE=2 JOBSLOTS=16 IGNOREFULL=1 MAXPENDINGTIME=60",
     "STDOUTPUT=1 EXCLUSIVE=2 JOBSLOTS=16 IGNOREFULL=1 MAXPENDINGTIME=60"},
    {"JOBGROUP=/g PROJECT=p USERGROUP=ug REQRES=mem>10 MPIESUB=e JOBNAME=n",
     "JOBGROUP=/g PROJECT=p USERGROUP=ug REQRES=mem>10 MPIESUB=e JOBNAME=n"},
    {"MPIMASTER=hostA", "MPIMASTER=hostA MPIMASTERFIRST=hostA!"},
    {"QUEUE=a;", "QUEUE=a"},
    {"", ""},
};

// Cases are found by pointer, not string. This works because a parameter copy carries the same
// text pointer, and the index keeps two texts with the same printable form apart.
void PrintTo(const grammarCase &c, std::ostream *os) {
    size_t index = 0;
    while (index < std::size(grammarCases) && grammarCases[index].text != c.text)
        ++index;
    *os << index << "_" << printable(c.text);
}

class OptionGrammar : public testing::TestWithParam<grammarCase> {};

TEST_P(OptionGrammar, ConnectionFormSetsTheExpectedOptions) {
    logCapture log;
    // A writable copy with its terminator, since the parser edits the text in place.
    std::vector<char> text(GetParam().text, GetParam().text + std::strlen(GetParam().text) + 1);
    gridOptions options;
    std::memset(&options, 0x5a, sizeof options); // the parser clears the record itself
    // Every case, malformed or not, must parse with result 0.
    EXPECT_EQ(parseOpts(log.context(), text.data(), &options), 0);
    EXPECT_EQ(render(options), GetParam().expected) << "text: " << GetParam().text;
    freeOpts(&options);
}

INSTANTIATE_TEST_SUITE_P(Cases, OptionGrammar, testing::ValuesIn(grammarCases));

// Keys are upper-cased, and each '=' and separating blank becomes '\0'. Both sides are 18 bytes,
// terminator included.
TEST(OptionText, IsEditedInPlaceAndNullIsNoOptions) {
    logCapture log;
    char text[] = "queue=night sla=x";
    gridOptions options{};
    parseOpts(log.context(), text, &options);
    EXPECT_EQ(std::memcmp(text, "QUEUE\0night\0SLA\0x", sizeof text), 0);
    freeOpts(&options);

    // The record is reused after freeOpts. A null text sets nothing and is logged as <null>.
    parseOpts(log.context(), nullptr, &options);
    EXPECT_EQ(render(options), "");
    EXPECT_TRUE(log.has(4, "didededa.parseOpts: opt str=><null><"));
}

TEST(OptionText, LogsEveryValueInAFixedLayout) {
    logCapture log;
    char text[] = "QUEUE=night MAXPENDINGTIME=60";
    gridOptions options{};
    parseOpts(log.context(), text, &options);
    freeOpts(&options);
    EXPECT_TRUE(log.has(4, "didededa.parseOpts: opt str=>QUEUE=night MAXPENDINGTIME=60<"));
    EXPECT_TRUE(log.has(4, "didededa.parseOpts: option QUEUE          value is night"));
    EXPECT_TRUE(log.has(4, "didededa.parseOpts: option JOBNAME        value is <null>"));
    EXPECT_TRUE(log.has(4, "didededa.parseOpts: option MAXPENDINGTIME value is 60"));
    EXPECT_TRUE(log.has(4, "didededa.parseOpts: option STDOUTPUT      value is 0"));
    // One line echoes the text, then 11 text options and 7 numbers give 18 lines. Index 11 is
    // therefore the last text option, and index 13 is the second number.
    EXPECT_EQ(log.lines.size(), 1u + 18u);
    // The eleven text options come first, then the seven numbers, in keyword order.
    EXPECT_EQ(log.lines[11].second, "didededa.parseOpts: option JOBNAME        value is <null>");
    EXPECT_EQ(log.lines[13].second, "didededa.parseOpts: option EXCLUSIVE      value is 0");
}

struct jobCase {
    const char *connection;
    const char *job;
    const char *expected;
};

// A value set on the connection overrides the job's, even an empty one from ''. PRIORITY=0 counts
// as unset, so the job's 7 wins. Job options the connection lacks, like PROJECT=p, are kept.
const jobCase jobCases[] = {
    {"QUEUE=day", "QUEUE=night", "QUEUE=day"},
    {"PRIORITY=0", "PRIORITY=7", "PRIORITY=7"},
    {"PRIORITY=3", "PRIORITY=7", "PRIORITY=3"},
    {"JOBSLOTS=4 SLA=x", "SLA=y PROJECT=p JOBSLOTS=9", "SLA=x PROJECT=p JOBSLOTS=4"},
    {"MPIMASTER=m", "MPIMASTER=other", "MPIMASTER=m MPIMASTERFIRST=m!"},
    {"", "PROJECT=a PROJECT=b", "PROJECT=b"},
    {"QUEUE=''", "QUEUE=night", "QUEUE="},
};

void PrintTo(const jobCase &c, std::ostream *os) {
    size_t index = 0;
    while (index < std::size(jobCases) && jobCases[index].job != c.job)
        ++index;
    *os << index << "_" << printable(c.connection) << "__" << printable(c.job);
}

class JobOptions : public testing::TestWithParam<jobCase> {};

TEST_P(JobOptions, ConnectionValuesWin) {
    logCapture log;
    std::vector<char> connText(GetParam().connection, GetParam().connection + std::strlen(GetParam().connection) + 1);
    std::vector<char> jobText(GetParam().job, GetParam().job + std::strlen(GetParam().job) + 1);
    // The connection's own options are parsed first; the four-argument parse then merges the job
    // text against them.
    pluginConnection connection{};
    parseOpts(log.context(), connText.data(), &connection.options);
    gridOptions job{};
    EXPECT_EQ(parseOpts(log.context(), jobText.data(), &connection, &job), 0);
    EXPECT_EQ(render(job), GetParam().expected);
    freeOpts(&job);
    freeOpts(&connection.options);
}

INSTANTIATE_TEST_SUITE_P(Cases, JobOptions, testing::ValuesIn(jobCases));

TEST(JobOptionsAlone, WithoutConnectionTheJobTextDecides) {
    logCapture log;
    char text[] = "queue=a MPIMASTER=h";
    gridOptions job{};
    parseOpts(log.context(), text, nullptr, &job);
    EXPECT_EQ(render(job), "QUEUE=a MPIMASTER=h MPIMASTERFIRST=h!");
    freeOpts(&job);
}

// Every allocation of the parser may fail: the parse still answers 0, only the option whose copy failed stays
// unset, and nothing leaks (the sanitizer build checks the leaks).
TEST(OptionMemory, FailedCopiesLeaveOnlyThatOptionUnset) {
    // Each allowed result lacks one copy. Without MPIMASTER, MPIMASTERFIRST is missing too, and a
    // failed MPIMASTERFIRST copy leaves only MPIMASTER.
    const std::string full = "QUEUE=a SLA=s MPIMASTER=m MPIMASTERFIRST=m!";
    const std::vector<std::string> allowed = {full, "SLA=s MPIMASTER=m MPIMASTERFIRST=m!",
                                              "QUEUE=a MPIMASTER=m MPIMASTERFIRST=m!", "QUEUE=a SLA=s",
                                              "QUEUE=a SLA=s MPIMASTER=m"};
    bool sawMissingCopy = false;
    // Each attempt gets a fresh log and text, because a parse edits the text in place.
    for (long n = 1;; ++n) {
        ASSERT_LT(n, 200) << "the parse never completed";
        logCapture log;
        char text[] = "QUEUE=a MPIMASTER=m SLA=s";
        gridOptions options{};
        lsfplugFailAllocation(n);
        EXPECT_EQ(parseOpts(log.context(), text, &options), 0);
        bool failed = lsfplugAllocationFailed();
        lsfplugFailAllocation(0);
        std::string got = render(options);
        freeOpts(&options);
        if (!failed) {
            EXPECT_EQ(got, full);
            break;
        }
        EXPECT_NE(std::find(allowed.begin(), allowed.end(), got), allowed.end()) << got;
        if (got == "QUEUE=a SLA=s") {
            sawMissingCopy = true;
            EXPECT_TRUE(log.has(0, "Cannot allocate memory for string m"));
        }
    }
    // At least one attempt must have failed the copy of MPIMASTER's value m itself.
    EXPECT_TRUE(sawMissingCopy);
}

} // namespace
