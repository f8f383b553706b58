// The texts of the "[INIT]", "[STARTJOB]" and "[KILLJOB]" commands, built into the runner thread's shared
// buffer.
//
// Each value goes between its field's usual delimiters when it holds no closer of them; otherwise between
// the first other delimiters (double quotes, single quotes, "<" and ">", or none) that read it back exactly.
// A value that no form carries, or that holds the tag of a field of the same command (a reader would take the
// field from inside the value), is refused: nothing is built, and the command's error context gets a line that
// names the field and the characters that stand in the way.
#include <cstring>
#include <string>
#include <string_view>

#include "clustex.h"
#include "javaclass.h"
#include "runner.h"

namespace {

// The keyless password form that jobrun, running as the user without the site key, can decode.
constexpr int32_t passwordMethodKeyless = 5;
constexpr int32_t numberChars = 12;   // "%d" of any int32, with room for its NUL

struct fieldSpec {
    std::u16string_view tag;
    char16_t open;            // the field's usual opening delimiter: '"' or '<'
    std::u16string_view value;
};

char16_t closerOf(char16_t open) { return open == u'<' ? u'>' : open; }

// Whether a reader gets value back exactly from between open and its closer: every closer in it follows a
// backslash, and it does not end with a backslash (that would take the closer into the value).
bool quotedReadsBack(std::u16string_view value, char16_t open)
{
    char16_t closer = closerOf(open);
    for (size_t i = 0; i < value.size(); ++i)
        if (value[i] == closer && (i == 0 || value[i - 1] != u'\\'))
            return false;
    return value.empty() || value.back() != u'\\';
}

// A bare value runs to the next blank, and its first character must not open a quoted one.
bool bareReadsBack(std::u16string_view value)
{
    return !value.empty() && value.find(u' ') == std::u16string_view::npos && value[0] != u'"' &&
           value[0] != u'\'' && value[0] != u'<';
}

// The opening delimiter that carries the value (0: bare), or -1 when none does.
int32_t delimiterFor(std::u16string_view value, char16_t usual)
{
    if (quotedReadsBack(value, usual))
        return usual;
    for (char16_t open : {u'"', u'\'', u'<'})
        if (open != usual && quotedReadsBack(value, open))
            return open;
    return bareReadsBack(value) ? 0 : -1;
}

std::u16string_view viewOf(const char16_t *text, int32_t length)
{
    return text != nullptr && length > 0 ? std::u16string_view(text, static_cast<size_t>(length))
                                         : std::u16string_view();
}

// What keeps a value out of every form: the closers in it (each ends a quoted form), or a backslash at its
// end (it would take any closer into the value), and what ends a bare value early.
std::u16string whyNoFormCarries(std::u16string_view value)
{
    auto named = [](char16_t c) {
        return c == u'\'' ? std::u16string(u"\"'\"") : u"'" + std::u16string(1, c) + u"'";
    };
    std::u16string why;
    auto add = [&why](const std::u16string &piece) {
        why += why.empty() ? u"it holds " : u" and ";
        why += piece;
    };
    if (!value.empty() && value.back() == u'\\') {
        add(u"a backslash at its end");
    } else {
        for (char16_t open : {u'"', u'\'', u'<'})
            if (!quotedReadsBack(value, open))
                add(named(closerOf(open)));
    }
    if (value.find(u' ') != std::u16string_view::npos)
        add(u"a blank");
    else if (!value.empty())
        add(named(value[0]) + u" at its start");
    return why;
}

// Where the secret value lies in a built text, for lines that must not show it.
struct secretSpan {
    int32_t from = 0;
    int32_t length = 0;
};

// Why a value was refused: the tag of its field, and the reason.
struct refusal {
    std::u16string_view tag;
    std::u16string why;
};

// Lays the command word and its fields out into the buffer, growing it when it is too small. *asked gets
// the bytes a failed growth asked for, *refused the field of a value that cannot be carried.
vxStatus layOut(gridParms *gp, std::u16string_view word, const fieldSpec *fields, size_t count, int32_t secretField,
                char16_t **buffer, uint32_t *capacity, uint32_t *length, size_t *asked, refusal *refused,
                secretSpan *secret)
{
    int32_t opens[16] = {};
    size_t characters = word.size() + 1;   // and a NUL that is not sent
    for (size_t i = 0; i < count; ++i) {
        refused->tag = fields[i].tag;
        for (size_t j = 0; j < count; ++j)
            if (fields[i].value.find(fields[j].tag) != std::u16string_view::npos)
                refused->why = u"it holds the tag " + std::u16string(fields[j].tag);
        opens[i] = delimiterFor(fields[i].value, fields[i].open);
        if (opens[i] < 0 && refused->why.empty())
            refused->why = whyNoFormCarries(fields[i].value);
        if (!refused->why.empty()) {
            if (static_cast<int32_t>(i) == secretField)
                refused->why = u"no form carries it";   // nothing of a secret is told
            return VX_E_INVALID_PARM;
        }
        characters += 2 + fields[i].tag.size() + fields[i].value.size() + (opens[i] ? 2 : 0);
    }
    size_t needed = 2 * characters;
    if (*capacity < needed) {
        *asked = needed + 2048;
        // The old block is wiped: the buffer holds "[INIT]" with the password in its turn.
        void *grown = poolRealloc(gp->pool, *buffer, *asked, VX_POOL_WIPE);
        if (grown == nullptr)
            return VX_E_NOMEM;
        *buffer = static_cast<char16_t *>(grown);
        *capacity = static_cast<uint32_t>(*asked);
    }
    char16_t *out = *buffer;
    auto put = [&out](std::u16string_view text) {
        if (!text.empty())
            std::memcpy(out, text.data(), 2 * text.size());
        out += text.size();
    };
    put(word);
    for (size_t i = 0; i < count; ++i) {
        *out++ = u' ';
        put(fields[i].tag);
        *out++ = u':';
        if (opens[i])
            *out++ = static_cast<char16_t>(opens[i]);
        if (static_cast<int32_t>(i) == secretField) {
            secret->from = static_cast<int32_t>(out - *buffer);
            secret->length = static_cast<int32_t>(fields[i].value.size());
        }
        put(fields[i].value);
        if (opens[i])
            *out++ = closerOf(static_cast<char16_t>(opens[i]));
    }
    *out = 0;
    *length = static_cast<uint32_t>(2 * (out - *buffer));
    return 0;
}

// The line of a refused value or a failed growth, after layOut failed. A refused value is also told to the
// error context of the command's caller, whose host shows it.
void logLayOutFailure(gridParms *gp, const char *builder, vxStatus status, size_t asked, const refusal &refused,
                      vxErrorContext *errObj)
{
    if (status == VX_E_NOMEM) {
        CLX_LOG(gp, AREA_GRUN, VX_LOG_DEBUG, "%hs: realloc of read buf failed for %ld bytes", builder,
                static_cast<long>(asked / 2));
        return;
    }
    CLX_LOG(gp, AREA_GRUN, VX_LOG_DEBUG, "%hs: the value of %.*s cannot be carried in the command: %s", builder,
            static_cast<int32_t>(refused.tag.size()), refused.tag.data(), refused.why.c_str());
    static constexpr char16_t line[] = u"the value of %.*s cannot be sent to jobrun: %s";
    errorWrite(errObj ? errObj : defaultErrorContext(), 0, line, textLength(line),
               static_cast<int32_t>(refused.tag.size()), refused.tag.data(), refused.why.c_str());
}

}  // namespace

vxStatus jobRunnerCreateInitParms(jobRunner *runner, char16_t **buffer, uint32_t *capacity, uint32_t *length)
{
    providerConn *conn = runner->providerConn;
    gridParms *gp = conn->gridParms;
    provider *prov = conn->provider;
    CLX_LOG(gp, AREA_GRUN, VX_LOG_TRACE, "jobRunnerCreateInitParms: Enter");
    *length = 0;

    // jobrun runs as the job's user, who can read what it is sent: the grid login's password goes only to a
    // provider that takes one (a Java provider), in the keyless form; a plug-in gets an empty field.
    vxStatus status = 0;
    char16_t *plain = nullptr, *keyless = nullptr;
    int32_t plainLength = 0, keylessLength = 0;
    if (conn->password != nullptr && conn->passwordLength > 0 &&
        isJavaModuleName(prov->moduleName, prov->moduleNameLength)) {
        status = gp->security ? securityDecodePassword(gp->security, gp->pool, conn->password, conn->passwordLength,
                                                       &plain, &plainLength, nullptr)
                              : VX_E_METHOD_UNAVAILABLE;
        if (status == 0)
            status = securityEncodePassword(gp->security, gp->pool, passwordMethodKeyless, plain, plainLength,
                                            &keyless, &keylessLength, nullptr);
        freeSecret(gp->pool, plain, 2 * static_cast<size_t>(plainLength));
        if (status != 0)
            CLX_LOG(gp, AREA_GRUN, VX_LOG_DEBUG, "jobRunnerCreateInitParms: cannot encode the password, status=0x%x",
                    status);
    }

    secretSpan secret;
    if (status == 0) {
        char16_t port[numberChars] = {}, timeout[numberChars] = {};
        int32_t portLength = 0, timeoutLength = 0;
        formatText(nullptr, u"%d", 2, port, numberChars, &portLength, conn->port);
        formatText(nullptr, u"%d", 2, timeout, numberChars, &timeoutLength, conn->timeout);
        const fieldSpec fields[] = {
            {u"[PROVNAME]", u'"', viewOf(prov->name, prov->nameLength)},
            {u"[MODNAME]", u'"', viewOf(prov->moduleName, prov->moduleNameLength)},
            {u"[SRVHOST]", u'"', viewOf(conn->host, conn->hostLength)},
            {u"[SRVPORT]", u'"', viewOf(port, portLength)},
            {u"[USERNAME]", u'"', viewOf(conn->user, conn->userLength)},
            {u"[PASSWORD]", u'"', viewOf(keyless, keylessLength)},
            {u"[TIMEOUT]", u'"', viewOf(timeout, timeoutLength)},
            {u"[OPTIONS]", u'<', viewOf(conn->options, conn->optionsLength)},
        };
        size_t asked = 0;
        refusal refused;
        status = layOut(gp, u"[INIT]", fields, std::size(fields), 5, buffer, capacity, length, &asked, &refused,
                        &secret);
        if (status != 0)
            logLayOutFailure(gp, "jobRunnerCreateInitParms", status, asked, refused, runner->errorContext);
    }
    freeSecret(gp->pool, keyless, 2 * static_cast<size_t>(keylessLength));

    // The line shows the password's place, never its text.
    const char16_t *text = status == 0 ? *buffer : u"";
    int32_t after = secret.from + secret.length;
    CLX_LOG(gp, AREA_GRUN, VX_LOG_TRACE, "jobRunnerCreateInitParms: Exit, data=>%.*s%hs%.*s<", secret.from, text,
            status == 0 ? "********" : "", status == 0 ? static_cast<int32_t>(*length / 2) - after : 0, text + after);
    return status;
}

vxStatus jobRunnerCreateJobParms(jobRunner *runner, char16_t **buffer, uint32_t *capacity, uint32_t *length)
{
    gridParms *gp = runner->providerConn->gridParms;
    const hostJobParms *p = runner->hostJobParms;
    CLX_LOG(gp, AREA_GRUN, VX_LOG_TRACE, "jobRunnerCreateJobParms: Enter");
    *length = 0;
    // The run-as-user bit is not sent: jobrun already runs as the user.
    char16_t flags[numberChars] = {}, mpi[numberChars] = {}, perHost[numberChars] = {};
    int32_t flagsLength = 0, mpiLength = 0, perHostLength = 0;
    formatText(nullptr, u"%d", 2, flags, numberChars, &flagsLength, static_cast<int32_t>(p->flags & ~HOSTJOB_RUN_AS_USER));
    formatText(nullptr, u"%d", 2, mpi, numberChars, &mpiLength, p->mpiProcesses);
    formatText(nullptr, u"%d", 2, perHost, numberChars, &perHostLength, p->processesPerHost);
    const fieldSpec fields[] = {
        {u"[JOBNAME]", u'"', viewOf(p->jobName, p->jobNameLength)},
        {u"[RESOURCES]", u'"', viewOf(p->resources, p->resourcesLength)},
        {u"[COMMAND]", u'<', viewOf(p->command, p->commandLength)},
        {u"[ARGUMENTS]", u'<', viewOf(p->arguments, p->argumentsLength)},
        {u"[OPTIONS]", u'<', viewOf(p->jobOptions, p->jobOptionsLength)},
        {u"[ARMCORR]", u'"', viewOf(p->armCorrelator, p->armCorrelatorLength)},
        {u"[FLAGS]", u'"', viewOf(flags, flagsLength)},
        {u"[INFILES]", u'"', viewOf(p->stageInFiles, p->stageInFilesLength)},
        {u"[OUTFILES]", u'"', viewOf(p->stageOutFiles, p->stageOutFilesLength)},
        {u"[HOSTS]", u'"', viewOf(p->hosts, p->hostsLength)},
        {u"[MPIPROCS]", u'"', viewOf(mpi, mpiLength)},
        {u"[PROCSHOST]", u'"', viewOf(perHost, perHostLength)},
    };
    size_t asked = 0;
    refusal refused;
    secretSpan none;
    vxStatus status = layOut(gp, u"[STARTJOB]", fields, std::size(fields), -1, buffer, capacity, length, &asked,
                             &refused, &none);
    if (status != 0)
        logLayOutFailure(gp, "jobRunnerCreateJobParms", status, asked, refused,
                         runner->job ? runner->job->errorContext : runner->errorContext);
    CLX_LOG(gp, AREA_GRUN, VX_LOG_TRACE, "jobRunnerCreateJobParms: Exit, data=>%.*s<", static_cast<int32_t>(*length / 2),
            *buffer ? *buffer : u"");
    return status;
}

vxStatus jobRunnerCreateKillJobParms(jobRunner *runner, char16_t **buffer, uint32_t *capacity, uint32_t *length)
{
    gridParms *gp = runner->providerConn->gridParms;
    const job *jb = runner->job;
    CLX_LOG(gp, AREA_GRUN, VX_LOG_TRACE, "jobRunnerCreateKillJobParms: Enter, job=%.*s", jb->jobIDLength, jb->jobID);
    *length = 0;
    const fieldSpec fields[] = {{u"[JOBID]", u'"', viewOf(jb->jobID, jb->jobIDLength)}};
    size_t asked = 0;
    refusal refused;
    secretSpan none;
    vxStatus status = layOut(gp, u"[KILLJOB]", fields, std::size(fields), -1, buffer, capacity, length, &asked,
                             &refused, &none);
    if (status != 0)
        logLayOutFailure(gp, "jobRunnerCreateKillJobParms", status, asked, refused, jb->errorContext);
    CLX_LOG(gp, AREA_GRUN, VX_LOG_TRACE, "jobRunnerCreateKillJobParms: Exit, data=>%.*s<",
            static_cast<int32_t>(*length / 2), *buffer ? *buffer : u"");
    return status;
}
