// Option strings: KEY=value items of a connection or a job, parsed into a gridOptions record.
#include <climits>
#include <cstdlib>
#include <cstring>

#include "plugin.h"

namespace {

// One row of the keyword table. Exactly one of text and number is non-null, and isSet and
// storeValue pick their branch by which one it is.
struct keyword {
    const char *name;
    char *gridOptions::*text;     // set for text options
    int32_t gridOptions::*number; // set for number options
};

// In the order in which keys are tested: a key selects the first keyword it begins with.
constexpr keyword keywords[] = {
    {"QUEUE", &gridOptions::queue, nullptr},
    {"JOBGROUP", &gridOptions::jobGroup, nullptr},
    {"SLA", &gridOptions::sla, nullptr},
    {"PROJECT", &gridOptions::project, nullptr},
    {"HOST", &gridOptions::host, nullptr},
    {"USERGROUP", &gridOptions::userGroup, nullptr},
    {"REQRES", &gridOptions::reqRes, nullptr},
    {"MPIESUB", &gridOptions::mpiEsub, nullptr},
    {"MPIMASTER", &gridOptions::mpiMaster, nullptr},
    {"APP", &gridOptions::app, nullptr},
    {"JOBNAME", &gridOptions::jobName, nullptr},
    {"STDOUTPUT", nullptr, &gridOptions::stdOutput},
    {"EXCLUSIVE", nullptr, &gridOptions::exclusive},
    {"PRIORITY", nullptr, &gridOptions::priority},
    {"RUNLIMIT", nullptr, &gridOptions::runLimit},
    {"JOBSLOTS", nullptr, &gridOptions::jobSlots},
    {"IGNOREFULL", nullptr, &gridOptions::ignoreFull},
    {"MAXPENDINGTIME", nullptr, &gridOptions::maxPendingTime},
};

// Matches by prefix, not equality. "QUEUE " (a blank before the equals sign) and "QUEUENAME" both
// select QUEUE, and an earlier row claims every longer key that begins with its name. A null
// result means the key is ignored.
const keyword *selectKeyword(const char *key) {
    for (const keyword &k : keywords)
        if (std::strncmp(key, k.name, std::strlen(k.name)) == 0)
            return &k;
    return nullptr;
}

// A number of 0 counts as unset, so a connection value of 0 never locks the job's value.
bool isSet(const gridOptions &options, const keyword &k) {
    return k.text != nullptr ? options.*k.text != nullptr : options.*k.number != 0;
}

// Decimal conversion as atoi does it, held to the 32-bit range: text that is no number gives 0.
int32_t toNumber(const char *value) {
    // Leading blanks and a sign are accepted, and conversion stops at the first non-digit. "12abc"
    // gives 12, and "99999999999" gives INT32_MAX when long is wider than 32 bits.
    long v = std::strtol(value, nullptr, 10);
    if (v > INT32_MAX)
        return INT32_MAX;
    if (v < INT32_MIN)
        return INT32_MIN;
    return static_cast<int32_t>(v);
}

// Upper-cases ASCII letters in place, which makes key matching case-insensitive.
void upperCase(char *text) {
    for (; *text != '\0'; ++text)
        if (*text >= 'a' && *text <= 'z')
            *text = static_cast<char>(*text - 'a' + 'A');
}

// Scans the text, editing it in place, and hands each key and value to store.
template <typename Store> void scanOptions(char *text, Store store) {
    if (text == nullptr)
        return;
    char *p = text;
    while (*p != '\0') {
        // Stray quote marks before a key are skipped, so 'QUEUE=night' still yields the key QUEUE.
        while (*p == '\t' || *p == ' ' || *p == '"' || *p == '\'')
            ++p;
        char *key = p;
        char *equals = std::strchr(key, '=');
        if (equals == nullptr)
            return;
        *equals = '\0';
        char *value = equals + 1;
        while (*value == '\t' || *value == ' ')
            ++value;
        // An empty value also ends the scan, so later items are not read.
        if (*value == '\0')
            return; // the key is dropped
        char *end;
        // A quoted value may hold blanks and semicolons; without a closing quote it runs to the
        // end. QUEUE="a b" PRIORITY=5 stores "a b", and p then moves past the quote to the blank.
        if (*value == '\'' || *value == '"') {
            char quote = *value++;
            end = std::strchr(value, quote);
            if (end == nullptr)
                end = value + std::strlen(value);
        } else {
            end = value + std::strcspn(value, " \t;'\"");
        }
        // Tested before the NUL is written, since afterwards every end would look like the end of
        // the text.
        bool lastValue = *end == '\0';
        *end = '\0';
        // Only the key is upper-cased; the value keeps its case.
        upperCase(key);
        if (const keyword *k = selectKeyword(key))
            store(*k, value);
        if (lastValue)
            return;
        p = end + 1;
    }
}

void storeValue(providerContext *context, gridOptions &options, const keyword &k, const char *value) {
    if (k.text != nullptr) {
        // A repeated key replaces the earlier value, and the old copy is released first.
        plugFree(options.*k.text);
        options.*k.text = dupString(context, value);
    } else {
        options.*k.number = toNumber(value);
        // A slot count below 0 is malformed: it counts as text that is no number.
        if (k.number == &gridOptions::jobSlots && options.jobSlots < 0)
            options.jobSlots = 0;
    }
}

const char *shown(const char *text) { return text != nullptr ? text : "<null>"; }

// Derives mpiMasterFirst, logs the values and ends both forms.
int32_t finishOptions(providerContext *context, gridOptions &options) {
    // MPIMASTER=hostA gives "hostA!" in 7 bytes. If the allocation fails, mpiMasterFirst stays
    // NULL and parsing still returns 0.
    if (options.mpiMaster != nullptr) {
        size_t length = std::strlen(options.mpiMaster);
        auto *first = static_cast<char *>(plugAlloc(length + 2));
        if (first != nullptr) {
            std::memcpy(first, options.mpiMaster, length);
            first[length] = '!';
            first[length + 1] = '\0';
        }
        options.mpiMasterFirst = first;
    }
    for (const keyword &k : keywords)
        if (k.text != nullptr)
            logMessage(context, lsfplug::logTrace, "didededa.parseOpts: option %-14s value is %s", k.name,
                       shown(options.*k.text));
    for (const keyword &k : keywords)
        if (k.number != nullptr)
            logMessage(context, lsfplug::logTrace, "didededa.parseOpts: option %-14s value is %d", k.name,
                       options.*k.number);
    return 0;
}

void logText(providerContext *context, const char *text) {
    logMessage(context, lsfplug::logTrace, "didededa.parseOpts: opt str=>%s<", shown(text));
}

} // namespace

// Resets the record without releasing what it held, so a filled record must go through freeOpts
// first. The scan cuts text into pieces.
int32_t parseOpts(providerContext *context, char *text, gridOptions *options) {
    logText(context, text);
    *options = gridOptions{};
    scanOptions(text, [&](const keyword &k, const char *value) { storeValue(context, *options, k, value); });
    return finishOptions(context, *options);
}

int32_t parseOpts(providerContext *context, char *text, pluginConnection *connection, gridOptions *options) {
    logText(context, text);
    *options = gridOptions{};
    // The connection's set options are copied first and then locked. With QUEUE set on the
    // connection, a job's QUEUE=other is skipped, but PRIORITY=5 is taken when the connection's
    // priority is 0.
    const gridOptions *fixed = connection != nullptr ? &connection->options : nullptr;
    if (fixed != nullptr) {
        for (const keyword &k : keywords) {
            if (!isSet(*fixed, k))
                continue;
            if (k.text != nullptr)
                options->*k.text = dupString(context, fixed->*k.text);
            else
                options->*k.number = fixed->*k.number;
        }
    }
    scanOptions(text, [&](const keyword &k, const char *value) {
        if (fixed != nullptr && isSet(*fixed, k))
            return; // the connection's value wins
        storeValue(context, *options, k, value);
    });
    return finishOptions(context, *options);
}

// Releases the twelve strings, mpiMasterFirst included, and leaves each NULL; numbers are left
// unchanged.
void freeOpts(gridOptions *options) {
    if (options == nullptr)
        return;
    char *gridOptions::*strings[] = {&gridOptions::queue,      &gridOptions::jobGroup,  &gridOptions::sla,
                                     &gridOptions::project,    &gridOptions::host,      &gridOptions::userGroup,
                                     &gridOptions::reqRes,     &gridOptions::mpiEsub,   &gridOptions::mpiMaster,
                                     &gridOptions::mpiMasterFirst, &gridOptions::app, &gridOptions::jobName};
    for (auto field : strings) {
        plugFree(options->*field);
        options->*field = nullptr;
    }
}
