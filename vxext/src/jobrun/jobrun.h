/*
 * jobrun: the job runner program. It runs as the user a job is for, boots the
 * kernel itself, connects back to the master that started it, secures the
 * link, and executes the master's commands through its own clustex.
 */
#ifndef JOBRUN_H
#define JOBRUN_H

#include <stdint.h>

#include "gridparms.h"
#include "vxcipher.h"
#include "vxkernel.h"
#include "vxsocket.h"

/* One job started by this process, newest first. */
struct jobRunJob {
    jobRunJob *next;
    char16_t id[1024];
    int32_t idLength;   /* 1024 (the capacity) before the launch; the ID's length after it */
};

/* The program's one context record, passed to every handler. */
struct jobRunContext {
    vxKernel *kernel;
    vxPool *pool;              /* "JobRunner pool": all of jobrun's working memory */
    vxCipherExt *cipherExt;
    vxSocketExt *socketExt;
    gridParms *grid;           /* clustex, whose operation table the command interpreter calls */
    uint16_t port;             /* the master's port from -port= */
    vxSocket *socket;          /* the connection to the master */
    vxSelect *select;
    vxCipherContext *cipher;
    vxLogger *logger;          /* "App.vx.clustex.Proxy" */
    providerConn *conn;        /* clustex's connection from [INIT] */
    jobRunJob *jobs;
};

/* The logging set-up record, registered as "JobRunLog" for the configuration reader. */
struct jobRunLog {
    jobRunContext *context;
    const char *logFile;       /* "" when -file= is absent */
    char *text;                /* the configuration text, in pool memory */
    int32_t textLength;
    int32_t level;             /* 0 none, 1 debug, 2 trace */
    vxLogReader reader;
};

/* ------------------------------------------------- program entry (main) */

int jobRunMain(int argc, char **argv);

/* Command line: 0 and the settings, or 1 after the usage text (and "Invalid port value" when the port is 0). */
int parseCommandLine(int argc, char **argv, uint16_t *port, int32_t *level, const char **logFile);
void printUsage(void);

/* Fills log, registers it as "JobRunLog" and hands its reader to the kernel's logging service. */
vxStatus configureLogging(jobRunContext *context, jobRunLog *log, const char *logFile, int32_t level);
/* The configuration text for a log file name ("" for the console) and a level, into pool memory; NULL when
   out of memory. */
char *buildLogText(vxPool *pool, const char *logFile, int32_t level, int32_t *length);
vxStatus logReaderOpen(void *reader);
vxStatus logReaderInfo(void *reader, void *a2, void *a3, void *a4, void *a5, int32_t *info);
vxStatus logReaderRead(void *reader, const char **text, int64_t *length);

/* Deletes the user's Kerberos credential cache file that the master made (KRB5CCNAME). */
void krb5DeleteCC(jobRunContext *context);

/* ------------------------------------------- master connection (thread) */

vxStatus mainMorphed(void *context);
vxStatus commHandler(jobRunContext *context);
vxStatus writeMsg(jobRunContext *context, const void *text, uint32_t bytes);
vxStatus readSocket(vxSocket *socket, void *buffer, uint32_t *length, int32_t *error, vxSelect *select);
vxStatus writeSocket(vxSocket *socket, const void *buffer, uint32_t *length, int32_t *error);

/* The frame of mainMorphed's exception handler. */
struct exceptionFrame {
    vxCatchArea *resumePoint;
    int32_t code;
    char traceback[10240];
    int32_t tracebackLength;   /* in: capacity; out: bytes used */
};
int32_t mainMorphedHandler(vxException *exception, void *frame, int32_t code);
void collectTraceback(vxException *exception, int32_t lineLimit, char *buffer, int32_t capacity, int32_t *length,
                      const char *separator, int32_t separatorLength);

/* ------------------------------------------------- command interpreter */

/* Executes one command and builds its reply; keepRunning becomes false after [TERM]. Always 0. */
vxStatus processCommand(jobRunContext *context, char16_t *command, int32_t length, char16_t **reply,
                        int32_t *replyCapacity, int32_t *replyLength, bool *keepRunning);
/* The token at the start of text (after blanks): bare, or between '', "" or <>. Returns the rest after it, or
   NULL when the token ends the text. */
char16_t *parseToken(jobRunContext *context, char16_t *text, int32_t length, char16_t **token, int32_t *tokenLength);
/* The value of the first occurrence of a bracketed tag followed by a colon; NULL and 0 when absent. */
void getParm(jobRunContext *context, const char16_t *tag, int32_t tagLength, char16_t *text, int32_t length,
             char16_t **value, int32_t *valueLength);
/* Builds the reply from a format, growing the buffer when needed. */
void setReturnMsg(jobRunContext *context, char16_t **reply, int32_t *capacity, int32_t *replyLength,
                  const char16_t *format, ...);

/* ------------------------------------------------------------ logging */

/* Whether the logger writes lines of this level. */
bool jobRunLogEnabled(vxLogger *logger, int32_t level);
void jobRunLogWrite(vxLogger *logger, int32_t level, const char *line, const char *sourcePath,
                    const char16_t *format, ...);
/* A command text for a log line, with the [PASSWORD] value shown as ********. */
struct maskedText {
    const char16_t *text;
    int32_t length;
    char16_t *copy;   /* pool memory when the text had to be copied */
};
maskedText maskPassword(jobRunContext *context, const char16_t *text, int32_t length);
void freeMasked(jobRunContext *context, maskedText &masked);

#define JR_STR2(x) #x
#define JR_STR(x) JR_STR2(x)
#define JR_LOG(context, level, fmt, ...)                                                                     \
    do {                                                                                                     \
        vxLogger *jrLogger_ = (context)->logger;                                                             \
        if (jobRunLogEnabled(jrLogger_, (level)))                                                            \
            jobRunLogWrite(jrLogger_, (level), JR_STR(__LINE__), __FILE__, u"" fmt __VA_OPT__(, ) __VA_ARGS__); \
    } while (0)

#endif
