// The command interpreter: [INIT], [STARTJOB], [KILLJOB] and [TERM] through jobrun's own clustex.
#include <cstring>

#include "jobrun.h"
#include "jobrun_impl.h"
#include "providers.h"
#include "vxtext.h"

using namespace jobrun;

namespace {

// TAG fills two arguments at once, the literal and its length without the terminator; for example,
// TAG("[INIT]") becomes u"[INIT]", 6.
#define TAG(text) u"" text, static_cast<int32_t>(sizeof(u"" text) / sizeof(char16_t) - 1)

// These are the eight asterisks that the debug log prints in place of the [PASSWORD] value.
constexpr char16_t hiddenText[] = u"********";

// The handlers get the caller's own pointers, so a buffer that setReturnMsg grows or frees is seen
// by processCommand's caller.
struct replyBuffer {
    char16_t **text;
    int32_t *capacity;
    int32_t *length;
};

// The value of a tag as a number (parseNumber upper-cases it in place); absent counts as 0.
int32_t numberParm(jobRunContext *context, const char16_t *tag, int32_t tagLength, char16_t *text, int32_t length)
{
    char16_t *value = nullptr;
    int32_t valueLength = 0;
    getParm(context, tag, tagLength, text, length, &value, &valueLength);
    // An absent tag and an explicit 0 give the same result.
    return value ? static_cast<int32_t>(parseNumber(value, valueLength)) : 0;
}

// The value is a pointer into the command text plus a length, with nothing copied, so it is valid
// only while that text is, and it must always be read with its length.
void textParm(jobRunContext *context, const char16_t *tag, int32_t tagLength, char16_t *text, int32_t length,
              const char16_t **value, int32_t *valueLength)
{
    char16_t *found = nullptr;
    getParm(context, tag, tagLength, text, length, &found, valueLength);
    *value = found;
}

vxStatus processInit(jobRunContext *context, char16_t *text, int32_t length, const replyBuffer &reply)
{
    if (jobRunLogEnabled(context->logger, VX_LOG_TRACE)) {
        maskedText shown = maskPassword(context, text, length);
        JR_LOG(context, VX_LOG_TRACE, "processInit: Enter, buffer=>%.*s<.", shown.length, shown.text);
        freeMasked(context, shown);
    }
    // Zero-initialisation leaves every absent field as NULL/0, and size records which layout of
    // initParms is being passed.
    initParms parms{};
    parms.size = static_cast<int32_t>(sizeof parms);
    textParm(context, TAG("[PROVNAME]"), text, length, &parms.providerName, &parms.providerNameLength);
    textParm(context, TAG("[SRVHOST]"), text, length, &parms.serverHost, &parms.serverHostLength);
    textParm(context, TAG("[USERNAME]"), text, length, &parms.userName, &parms.userNameLength);
    textParm(context, TAG("[PASSWORD]"), text, length, &parms.password, &parms.passwordLength);
    textParm(context, TAG("[MODNAME]"), text, length, &parms.moduleName, &parms.moduleNameLength);
    textParm(context, TAG("[OPTIONS]"), text, length, &parms.options, &parms.optionsLength);
    parms.serverPort = numberParm(context, TAG("[SRVPORT]"), text, length);
    parms.timeout = numberParm(context, TAG("[TIMEOUT]"), text, length);

    JR_LOG(context, VX_LOG_DEBUG, "processInit: provName  =>%.*s<", parms.providerNameLength, parms.providerName);
    JR_LOG(context, VX_LOG_DEBUG, "processInit: srvHost   =>%.*s<", parms.serverHostLength, parms.serverHost);
    JR_LOG(context, VX_LOG_DEBUG, "processInit: usrName   =>%.*s<", parms.userNameLength, parms.userName);
    // The password field is always logged masked, whatever its value.
    JR_LOG(context, VX_LOG_DEBUG, "processInit: password  =>%.*s<", 8, hiddenText);
    JR_LOG(context, VX_LOG_DEBUG, "processInit: modName   =>%.*s<", parms.moduleNameLength, parms.moduleName);
    JR_LOG(context, VX_LOG_DEBUG, "processInit: options   =>%.*s<", parms.optionsLength, parms.options);
    JR_LOG(context, VX_LOG_DEBUG, "processInit: srvPortNum=%ld", static_cast<long>(parms.serverPort));
    JR_LOG(context, VX_LOG_DEBUG, "processInit: timeout   =%ld", static_cast<long>(parms.timeout));

    vxStatus status = VX_OK;
    char16_t *decoded = nullptr;
    int32_t decodedLength = 0;
    // An absent or empty password is passed to init as it stands, without decoding.
    if (parms.password && parms.passwordLength > 0) {
        vxSecurity *security = context->kernel->ops->security(context->kernel);
        status = securityDecodePassword(security, context->pool, parms.password, parms.passwordLength, &decoded,
                                        &decodedLength, defaultErrors(context));
        // A decode failure sets the error reply and, through status, skips the init call below.
        if (status != VX_OK) {
            JR_LOG(context, VX_LOG_ERROR, "processInit: Cannot decode password, status=0x%x", status);
            setReturnMsg(context, reply.text, reply.capacity, reply.length,
                         u"[ERROR]:\"Cannot decode user's password\" [STATUS]:\"0x%x\"", status);
        } else {
            // From here parms holds the pool buffer with the clear password in place of the
            // encoded value from the command text.
            parms.password = decoded;
            parms.passwordLength = decodedLength;
        }
    }
    if (status == VX_OK) {
        // init fills context->conn, which [STARTJOB], [KILLJOB] and [TERM] then pass back to the
        // grid table.
        status = context->grid->table.init(context->grid, &parms, &context->conn, defaultErrors(context));
        if (status == VX_OK) {
            setReturnMsg(context, reply.text, reply.capacity, reply.length, u"[DONE]");
        } else {
            JR_LOG(context, VX_LOG_ERROR, "processInit: Error parsing command token, status=0x%x", status);
            setReturnMsg(context, reply.text, reply.capacity, reply.length,
                         u"[ERROR]:\"Error processing INIT command\" [STATUS]:\"0x%x\"", status);
        }
    }
    if (decoded) {
        // The clear password lives no longer than the call that needs it.
        volatile char16_t *wipe = decoded;
        for (int32_t i = 0; i < decodedLength; ++i)
            wipe[i] = 0;
        poolFree(context->pool, decoded);
    }
    JR_LOG(context, VX_LOG_TRACE, "processInit: Exit, status=0x%x, response=>%.*s<.", status, *reply.length,
           *reply.text);
    // processCommand ignores this status, so the master sees the outcome only in the reply text.
    return status;
}

vxStatus processStartJob(jobRunContext *context, char16_t *text, int32_t length, const replyBuffer &reply)
{
    JR_LOG(context, VX_LOG_TRACE, "processStartJob: Enter, buffer=>%.*s<.", length, text);
    vxStatus status = VX_OK;
    // VX_POOL_ZERO leaves next NULL and the ID empty in case the launch writes nothing.
    auto *record = static_cast<jobRunJob *>(poolAlloc(context->pool, sizeof(jobRunJob), VX_POOL_ZERO));
    if (!record) {
        JR_LOG(context, VX_LOG_ERROR, "processStartJob: cannot allocate a jobRunJob structure");
        status = VX_E_NOMEM;
        setReturnMsg(context, reply.text, reply.capacity, reply.length,
                     u"[ERROR]:\"Error processing STARTJOB command\" [STATUS]:\"0x%x\"", status);
    } else {
        // On input idLength is the capacity of id in characters, and launchJob is expected to
        // overwrite it with the ID's length.
        record->idLength = 1024;
        hostJobParms parms{};
        parms.size = HOSTJOB_PARMS_FULL_SIZE;
        textParm(context, TAG("[JOBNAME]"), text, length, &parms.jobName, &parms.jobNameLength);
        textParm(context, TAG("[RESOURCES]"), text, length, &parms.resources, &parms.resourcesLength);
        textParm(context, TAG("[COMMAND]"), text, length, &parms.command, &parms.commandLength);
        textParm(context, TAG("[ARGUMENTS]"), text, length, &parms.arguments, &parms.argumentsLength);
        textParm(context, TAG("[OPTIONS]"), text, length, &parms.jobOptions, &parms.jobOptionsLength);
        textParm(context, TAG("[ARMCORR]"), text, length, &parms.armCorrelator, &parms.armCorrelatorLength);
        textParm(context, TAG("[INFILES]"), text, length, &parms.stageInFiles, &parms.stageInFilesLength);
        textParm(context, TAG("[OUTFILES]"), text, length, &parms.stageOutFiles, &parms.stageOutFilesLength);
        textParm(context, TAG("[HOSTS]"), text, length, &parms.hosts, &parms.hostsLength);
        parms.flags = static_cast<uint32_t>(numberParm(context, TAG("[FLAGS]"), text, length));
        parms.mpiProcesses = numberParm(context, TAG("[MPIPROCS]"), text, length);
        parms.processesPerHost = numberParm(context, TAG("[PROCSHOST]"), text, length);

        JR_LOG(context, VX_LOG_DEBUG, "processStartJob: jobName        =>%.*s<", parms.jobNameLength, parms.jobName);
        JR_LOG(context, VX_LOG_DEBUG, "processStartJob: resources      =>%.*s<", parms.resourcesLength,
               parms.resources);
        JR_LOG(context, VX_LOG_DEBUG, "processStartJob: command        =>%.*s<", parms.commandLength, parms.command);
        JR_LOG(context, VX_LOG_DEBUG, "processStartJob: arguments      =>%.*s<", parms.argumentsLength,
               parms.arguments);
        JR_LOG(context, VX_LOG_DEBUG, "processStartJob: options        =>%.*s<", parms.jobOptionsLength,
               parms.jobOptions);
        JR_LOG(context, VX_LOG_DEBUG, "processStartJob: ARMcorr        =>%.*s<", parms.armCorrelatorLength,
               parms.armCorrelator);
        JR_LOG(context, VX_LOG_DEBUG, "processStartJob: inFileList     =>%.*s<", parms.stageInFilesLength,
               parms.stageInFiles);
        JR_LOG(context, VX_LOG_DEBUG, "processStartJob: outFileList    =>%.*s<", parms.stageOutFilesLength,
               parms.stageOutFiles);
        JR_LOG(context, VX_LOG_DEBUG, "processStartJob: hostList       =>%.*s<", parms.hostsLength, parms.hosts);
        JR_LOG(context, VX_LOG_DEBUG, "processStartJob: flags          =0x%08x", parms.flags);
        JR_LOG(context, VX_LOG_DEBUG, "processStartJob: numMpiProcesses= %ld", static_cast<long>(parms.mpiProcesses));
        JR_LOG(context, VX_LOG_DEBUG, "processStartJob: mpiProcsPerHost= %ld",
               static_cast<long>(parms.processesPerHost));

        status = context->grid->table.launchJob(context->grid, context->conn, &parms, record->id, &record->idLength,
                                                defaultErrors(context));
        // A length outside 0..1024 is treated as an empty ID; for example, -1 or 2000 both become
        // 0.
        if (record->idLength < 0 || record->idLength > 1024)
            record->idLength = 0;   // an ID the launch did not fill
        JR_LOG(context, VX_LOG_DEBUG, "processStartJob: gridLaunchJob returned status 0x%x, jobID=>%.*s<", status,
               record->idLength, record->id);
        if (status == VX_OK) {
            // A started job is put at the head of the list, which owns the record until [KILLJOB]
            // removes it. A failed launch frees the record instead.
            record->next = context->jobs;
            context->jobs = record;
            JR_LOG(context, VX_LOG_INFO, "processStartJob: starting job=%.*s", record->idLength, record->id);
            setReturnMsg(context, reply.text, reply.capacity, reply.length, u"[DONE] [JOBID]:\"%.*s\"",
                         record->idLength, record->id);
        } else {
            JR_LOG(context, VX_LOG_ERROR, "processStartJob: Error starting job, status=0x%x", status);
            setReturnMsg(context, reply.text, reply.capacity, reply.length,
                         u"[ERROR]:\"Error processing STARTJOB command\" [STATUS]:\"0x%x\"", status);
            poolFree(context->pool, record);
        }
    }
    JR_LOG(context, VX_LOG_TRACE, "processStartJob: Exit, status=0x%x, response=>%.*s<.", status, *reply.length,
           *reply.text);
    return status;
}

// The job is looked up in this process's list by its exact ID. An unknown ID still gets [DONE],
// and the grid is never asked to kill it.
void processKillJob(jobRunContext *context, char16_t *text, int32_t length, const replyBuffer &reply)
{
    JR_LOG(context, VX_LOG_TRACE, "processKillJob: Enter, buffer=>%.*s<.", length, text);
    char16_t *id = nullptr;
    int32_t idLength = 0;
    getParm(context, TAG("[JOBID]"), text, length, &id, &idLength);
    JR_LOG(context, VX_LOG_TRACE, "processKillJob: Killing job=>%.*s<.", idLength, id);
    vxStatus status = VX_OK;
    // Walking a pointer to the link lets the match be unlinked from the head or the middle of the
    // list with the same assignment.
    jobRunJob **link = &context->jobs;
    while (*link && !equalsText((*link)->id, (*link)->idLength, id, idLength))
        link = &(*link)->next;
    if (!*link) {
        setReturnMsg(context, reply.text, reply.capacity, reply.length, u"[DONE]");
    } else {
        jobRunJob *record = *link;
        JR_LOG(context, VX_LOG_TRACE, "processKillJob: found job >%.*s< in list.", record->idLength, record->id);
        status = context->grid->table.killJob(context->grid, context->conn, record->id, record->idLength,
                                              defaultErrors(context));
        *link = record->next;
        if (status == VX_OK) {
            setReturnMsg(context, reply.text, reply.capacity, reply.length, u"[DONE]");
        } else {
            JR_LOG(context, VX_LOG_ERROR, "processKillJob: Error killing job %.*s, status=0x%x", record->idLength,
                   record->id, status);
            setReturnMsg(context, reply.text, reply.capacity, reply.length,
                         u"[ERROR]:\"Error killing job %.*s\" [STATUS]:\"0x%x\"", record->idLength, record->id, status);
        }
        poolFree(context->pool, record);
    }
    JR_LOG(context, VX_LOG_TRACE, "processKillJob: Exit, status=0x%x, response=>%.*s<.", status, *reply.length,
           *reply.text);
}

// The command text is only logged here. term is called with the connection from [INIT], and the
// jobs list is not walked or freed.
void processTerm(jobRunContext *context, char16_t *text, int32_t length, const replyBuffer &reply, bool *keepRunning)
{
    JR_LOG(context, VX_LOG_TRACE, "processTerm: Enter, buffer=>%.*s<.", length, text);
    vxStatus status = context->grid->table.term(context->grid, context->conn);
    if (status == VX_OK) {
        setReturnMsg(context, reply.text, reply.capacity, reply.length, u"[DONE]");
    } else {
        JR_LOG(context, VX_LOG_ERROR, "processTerm: Error parsing command token, status=0x%x", status);
        setReturnMsg(context, reply.text, reply.capacity, reply.length,
                     u"[ERROR]:\"Error processing TERM command\" [STATUS]:\"0x%x\"", status);
    }
    JR_LOG(context, VX_LOG_TRACE, "processTerm: Exit, status=0x%x, response=>%.*s<.", status, *reply.length,
           *reply.text);
    *keepRunning = false;
}

}  // namespace

vxStatus processCommand(jobRunContext *context, char16_t *command, int32_t length, char16_t **reply,
                        int32_t *replyCapacity, int32_t *replyLength, bool *keepRunning)
{
    if (jobRunLogEnabled(context->logger, VX_LOG_TRACE)) {
        maskedText shown = maskPassword(context, command, length);
        JR_LOG(context, VX_LOG_TRACE, "processCommand: Enter, command >%.*s<.", shown.length, shown.text);
        freeMasked(context, shown);
    }
    // The buffer is built once and shared by whichever handler runs, so every reply lands in the
    // caller's buffer.
    const replyBuffer buffer{reply, replyCapacity, replyLength};
    char16_t *word = nullptr;
    int32_t wordLength = 0;
    char16_t *rest = parseToken(context, command, length, &word, &wordLength);
    // For example, `[TERM]` (length 6) runs to the end of the text, so rest is NULL and the
    // handler gets the end of the command with length 0. `[INIT] [SRVHOST]:h` (length 18) stops at
    // the blank at 6, leaving rest at 7 and restLength 11.
    int32_t restLength = rest ? length - static_cast<int32_t>(rest - command) : 0;
    if (!rest)
        rest = command + length;
    JR_LOG(context, VX_LOG_TRACE, "processCommand: orig len=%d, remaining length=%d", length, restLength);
    // The first token is compared with each whole tag, brackets included, and the remaining text
    // is handed to the matching handler.
    if (equalsText(word, wordLength, TAG("[INIT]"))) {
        processInit(context, rest, restLength, buffer);
    } else if (equalsText(word, wordLength, TAG("[TERM]"))) {
        processTerm(context, rest, restLength, buffer, keepRunning);
    } else if (equalsText(word, wordLength, TAG("[STARTJOB]"))) {
        processStartJob(context, rest, restLength, buffer);
    } else if (equalsText(word, wordLength, TAG("[KILLJOB]"))) {
        processKillJob(context, rest, restLength, buffer);
    } else {
        // An unknown word is reported only in the reply, and keepRunning is left as it was.
        JR_LOG(context, VX_LOG_ERROR, "processCommand: Invalid command >%.*s<.", wordLength, word);
        setReturnMsg(context, reply, replyCapacity, replyLength, u"[ERROR]:\"Invalid command >%.*s<\"", wordLength,
                     word);
    }
    JR_LOG(context, VX_LOG_TRACE, "processCommand: Exit, status=0x%x.", VX_OK);
    // VX_OK is returned for every command, because the handlers' statuses travel to the master
    // only inside the reply text.
    return VX_OK;
}
