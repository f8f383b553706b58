// The host's job parameters in provider form (jobDesc), and the comma-list splitter.
#include <cstring>

#include "clustex.h"
#include "providers.h"

namespace {

// One item as a span of the text: its first UTF-16 unit and how many units it has. A length of 0
// means the list has ended.
struct listItem {
    int32_t start;
    int32_t length;
};

// The item at or after pos: blanks and commas before it are skipped; it ends before the first ',' or ';'
// outside quotes and parentheses, or at the end of the text. Quotes and parentheses stay in the item.
listItem nextItem(const char16_t *text, int32_t length, int32_t pos)
{
    // Only spaces and commas are skipped, so "a,,b" gives "a" and then "b", and empty items
    // between commas never appear. Blanks before the next separator stay in the item, so "a , b"
    // gives "a " and then "b".
    while (pos < length && (text[pos] == u' ' || text[pos] == u','))
        ++pos;
    int32_t start = pos;
    bool inApostrophes = false, inQuotes = false;
    int32_t depth = 0;
    for (; pos < length; ++pos) {
        char16_t c = text[pos];
        // Apostrophes and quotes toggle separately, so a '"' inside apostrophes still flips
        // inQuotes. Commas and semicolons split the text only when both flags are off and depth is
        // 0. For example, "a, (b,c), 'd;e'" yields the items "a", "(b,c)" and "'d;e'".
        if (c == u'\'')
            inApostrophes = !inApostrophes;
        else if (c == u'"')
            inQuotes = !inQuotes;
        else if (c == u'(')
            ++depth;
        else if (c == u')')
            --depth;
        else if ((c == u',' || c == u';') && !inApostrophes && !inQuotes && depth == 0)
            break;
    }
    // The separator is not consumed. The next call skips a ',' but not a ';', so in "x;y" the
    // second call starts on ';', breaks at once and returns length 0. The list therefore ends and
    // "y" is never seen.
    return {start, pos - start};
}

// Calls visit for each item in order; an empty item (a ';' or the end) ends the list.
template <class Visit> vxStatus forEachItem(const char16_t *text, int32_t length, Visit visit)
{
    int32_t pos = 0;
    while (pos < length) {
        listItem item = nextItem(text, length, pos);
        // Trailing blanks or commas, as in "a, ", also produce a zero-length item, which stops the
        // walk without reaching visit.
        if (item.length == 0)
            break;
        // The first non-zero status from visit stops the walk and is returned unchanged.
        if (vxStatus status = visit(item))
            return status;
        // The walk resumes at the separator, and nextItem skips it if it is a comma.
        pos = item.start + item.length;
    }
    return 0;
}

// One text in either form: provider text, or a UTF-16 copy of length + 1 units ending with 0. An absent
// text leaves out empty.
vxStatus convertText(gridParms *gp, bool providerForm, const char16_t *text, int32_t length, bool escape,
                     providerText *out)
{
    // When the text is absent or empty, *out is left as it was. The callers pass zero-filled pool
    // records, so the field stays empty.
    if (!text || length <= 0)
        return 0;
    if (providerForm)
        return convertToOsText(gp, text, length, out, escape);
    // The buffer holds 2 bytes per unit plus one extra unit. memcpy fills only length units, and
    // VX_POOL_ZERO supplies the trailing 0. For length 3 this allocates 8 bytes.
    auto *copy = static_cast<char16_t *>(poolAlloc(gp->pool, 2 * (static_cast<size_t>(length) + 1), VX_POOL_ZERO));
    if (!copy)
        return VX_E_NOMEM;
    std::memcpy(copy, text, 2 * static_cast<size_t>(length));
    // In the copy form, length counts UTF-16 units, not bytes.
    out->text = reinterpret_cast<char *>(copy);
    out->length = length;
    return 0;
}

void freeText(gridParms *gp, providerText &text)
{
    if (text.text)
        poolFree(gp->pool, text.text);
    // The pointer and length are reset, so a later freeText on the same record finds nothing to
    // free.
    text = {};
}

// Frees each of the first count items, then the array itself. It then resets both referenced
// variables so the owner's fields read as empty.
void freeList(gridParms *gp, providerText *&items, int32_t &count)
{
    if (items) {
        for (int32_t i = 0; i < count; ++i)
            freeText(gp, items[i]);
        poolFree(gp->pool, items);
    }
    items = nullptr;
    count = 0;
}

}  // namespace

vxStatus splitList(gridParms *gp, bool providerForm, const char16_t *text, int32_t length, bool escape,
                   providerText **items, int32_t *count)
{
    *items = nullptr;
    *count = 0;
    if (!text || length <= 0)
        return 0;

    // The first pass only counts items, to size the array. This counting visitor never fails, so
    // its status is ignored.
    int32_t counted = 0;
    forEachItem(text, length, [&](listItem) -> vxStatus {
        ++counted;
        return 0;
    });
    // Text made only of blanks and commas, or text that starts with ';', gives no array, and
    // *items stays nullptr.
    if (counted == 0)
        return 0;

    auto *array = static_cast<providerText *>(
        poolAlloc(gp->pool, sizeof(providerText) * static_cast<size_t>(counted), VX_POOL_ZERO));
    if (!array)
        return VX_E_NOMEM;
    // filled counts only items whose conversion succeeded. On a failure, freeList releases exactly
    // those items and the array.
    int32_t filled = 0;
    // The second pass runs the same walk, so it visits the same items in the same order as the
    // count.
    vxStatus status = forEachItem(text, length, [&](listItem item) -> vxStatus {
        vxStatus converted = convertText(gp, providerForm, text + item.start, item.length, escape, &array[filled]);
        if (converted == 0)
            ++filled;
        return converted;
    });
    if (status != 0) {
        freeList(gp, array, filled);
        return status;
    }
    *items = array;
    *count = filled;
    return 0;
}

vxStatus createJobDesc(provider *prov, const hostJobParms *parms, bool providerForm, jobDesc **out)
{
    gridParms *gp = prov->gridParms;
    *out = nullptr;
    // Text is escaped only when the provider has both a module and a table, and the table's flags
    // include EscapesUnicode.
    bool escape = prov->module && prov->table && (prov->table->flags & EscapesUnicode);

    auto *desc = static_cast<jobDesc *>(poolAlloc(gp->pool, sizeof(jobDesc), VX_POOL_ZERO));
    if (!desc)
        return VX_E_NOMEM;
    // *out is published before any field is filled, so on a failure freeJobDesc can release
    // whatever was converted so far.
    desc->size = sizeof(jobDesc);
    *out = desc;

    // Fields are converted in a fixed order, and each conversion runs only if every earlier one
    // returned 0.
    vxStatus status = splitList(gp, providerForm, parms->resources, parms->resourcesLength, escape,
                                &desc->resources, &desc->resourceCount);
    if (status == 0)
        status = convertText(gp, providerForm, parms->command, parms->commandLength, escape, &desc->command);
    if (status == 0)
        status = splitList(gp, providerForm, parms->arguments, parms->argumentsLength, escape, &desc->arguments,
                           &desc->argumentCount);
    if (status == 0)
        status = convertText(gp, providerForm, parms->jobName, parms->jobNameLength, escape, &desc->jobName);
    if (status == 0)
        status = convertText(gp, providerForm, parms->jobOptions, parms->jobOptionsLength, escape, &desc->jobOptions);
    if (status == 0)
        status = convertText(gp, providerForm, parms->armCorrelator, parms->armCorrelatorLength, escape,
                             &desc->armCorrelator);

    // The fields after the base form exist only in a larger record.
    if (status == 0 && static_cast<uint32_t>(parms->size) > static_cast<uint32_t>(HOSTJOB_PARMS_BASE_SIZE)) {
        // Only the batch, MPI and restart bits are copied into the description; any other bits in
        // parms->flags are dropped.
        desc->flags = parms->flags & (JOBDESC_BATCH | JOBDESC_MPI | JOBDESC_RESTART);
        status = splitList(gp, providerForm, parms->stageInFiles, parms->stageInFilesLength, escape, &desc->stageIn,
                           &desc->stageInCount);
        if (status == 0)
            status = splitList(gp, providerForm, parms->stageOutFiles, parms->stageOutFilesLength, escape,
                               &desc->stageOut, &desc->stageOutCount);
        if (status == 0)
            status = splitList(gp, providerForm, parms->hosts, parms->hostsLength, escape, &desc->hosts,
                               &desc->hostCount);
        if (status == 0) {
            // The process counts are copied only after all three lists have been split.
            desc->mpiProcesses = parms->mpiProcesses;
            desc->processesPerHost = parms->processesPerHost;
        }
    }

    // On a failure, freeJobDesc releases the partial record and sets *out back to nullptr.
    if (status != 0)
        freeJobDesc(gp, out);
    return status;
}

void freeJobDesc(gridParms *gp, jobDesc **desc)
{
    // A null handle, or one already freed (and so set to nullptr), does nothing.
    if (!desc || !*desc)
        return;
    jobDesc *d = *desc;
    freeText(gp, d->jobName);
    freeText(gp, d->command);
    freeText(gp, d->jobOptions);
    freeText(gp, d->armCorrelator);
    freeList(gp, d->resources, d->resourceCount);
    freeList(gp, d->arguments, d->argumentCount);
    freeList(gp, d->stageIn, d->stageInCount);
    freeList(gp, d->stageOut, d->stageOutCount);
    freeList(gp, d->hosts, d->hostCount);
    // The record itself is freed last, after every text and list it owns.
    poolFree(gp->pool, d);
    *desc = nullptr;
}
