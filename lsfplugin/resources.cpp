// Resource requirements: the names a job or request asks for, merged with the REQRES option.
#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <string_view>

#include "plugin.h"

namespace {

// The sections of a requirement other than select; the earliest one found marks where the select
// part of REQRES ends.
constexpr const char *sectionNames[] = {"order[", "rusage[", "rspan[", "same[", "cu["};

// Concatenates the parts into one heap text.
char *concat(std::initializer_list<std::string_view> parts) {
    // One byte for the terminator.
    size_t size = 1;
    for (std::string_view part : parts)
        size += part.size();
    auto *text = static_cast<char *>(plugAlloc(size));
    if (text == nullptr)
        return nullptr;
    char *p = text;
    for (std::string_view part : parts) {
        std::memcpy(p, part.data(), part.size());
        p += part.size();
    }
    *p = '\0';
    return text;
}

} // namespace

// Joins the texts with " && ": {"mem>1", "swp>2"} needs 5+5+4+1 = 15 bytes and gives "mem>1 &&
// swp>2". A NULL list or a count of zero leaves *joined NULL and still returns PROVIDER_OK.
int32_t joinResources(int32_t count, const providerText *list, char **joined) {
    *joined = nullptr;
    if (list == nullptr || count <= 0)
        return PROVIDER_OK;
    size_t size = 1;
    for (int32_t i = 0; i < count; ++i)
        size += (list[i].length > 0 ? static_cast<size_t>(list[i].length) : 0) + (i > 0 ? 4 : 0);
    auto *text = static_cast<char *>(plugAlloc(size));
    if (text == nullptr)
        return PROVIDER_E_NOMEM;
    char *p = text;
    for (int32_t i = 0; i < count; ++i) {
        if (i > 0) {
            std::memcpy(p, " && ", 4);
            p += 4;
        }
        if (list[i].text != nullptr && list[i].length > 0) {
            std::memcpy(p, list[i].text, static_cast<size_t>(list[i].length));
            p += list[i].length;
        }
    }
    *p = '\0';
    *joined = text;
    return PROVIDER_OK;
}

int32_t combineResources(providerContext *context, const gridOptions *options, char **resStr) {
    std::string_view base = *resStr;
    std::string_view r = options->reqRes;
    char *result = nullptr;
    // With a select section, the base goes first inside it: REQRES "select[linux] order[mem]" and
    // base "mem>1" give open 7, close 12 and "select[mem>1 && (linux)] order[mem]".
    if (size_t select = r.find("select["); select != std::string_view::npos) {
        size_t open = select + 7;
        size_t close = r.find(']', open);
        if (close == std::string_view::npos)
            close = r.size(); // an unclosed section runs to the end
        result = concat({r.substr(0, open), base, " && (", r.substr(open, close - open), ")", r.substr(close)});
    } else {
        // Without select: "order[mem]" gives "select[mem>1] order[mem]"; "linux rusage[mem=2]" has
        // cut 6 and gives "select[mem>1 && (linux )] rusage[mem=2]". A missing section's npos
        // leaves cut unchanged.
        bool startsWithSection = false;
        size_t cut = r.size();
        for (const char *name : sectionNames) {
            if (r.starts_with(name))
                startsWithSection = true;
            cut = std::min(cut, r.find(name));
        }
        if (startsWithSection)
            result = concat({"select[", base, "] ", r});
        else
            result = concat({"select[", base, " && (", r.substr(0, cut), ")] ", r.substr(cut)});
    }
    if (result == nullptr) {
        logMessage(context, lsfplug::logError, "Cannot allocate memory for combined resource string");
        return PROVIDER_E_NOMEM;
    }
    // *resStr is replaced only on success; on failure it keeps its old text.
    plugFree(*resStr);
    *resStr = result;
    logMessage(context, lsfplug::logTrace, "didededa.combineResources: resStr=%s", result);
    return PROVIDER_OK;
}

// Without resources the result is a copy of REQRES; with resources and no REQRES it is the joined
// text alone. The caller frees it with plugFree.
int32_t assembleRequirement(providerContext *context, const providerText *resources, int32_t resourceCount,
                            const gridOptions *options, char **requirement) {
    *requirement = nullptr;
    char *joined = nullptr;
    if (joinResources(resourceCount, resources, &joined) != PROVIDER_OK)
        return PROVIDER_E_NOMEM;
    if (joined == nullptr) {
        *requirement = dupString(context, options->reqRes);
        return PROVIDER_OK;
    }
    if (options->reqRes != nullptr && combineResources(context, options, &joined) != PROVIDER_OK) {
        // The joined text is freed here, so a failure leaves nothing for the caller to free.
        plugFree(joined);
        return PROVIDER_E_NOMEM;
    }
    *requirement = joined;
    return PROVIDER_OK;
}
