// The two error numbers and their texts.
#include <cstdio>
#include <string>

#include "api_state.h"

extern "C" {
// The base-library (LIM) error number. The batch number is on the next line. Both are process-wide
// globals, not per thread.
int lserrno = 0;
int lsberrno = 0;
}

namespace lsflocal {

namespace {

// Details appended to each error's text after ": ". Like the numbers, they are shared by all
// threads.
std::string limDetail, batchDetail;
std::string batchWhat;  // in place of the batch error number's own text (empty: that text)
// Per-thread buffers, so the pointer from ls_sysmsg or lsb_sysmsg stays valid until the same
// thread calls that function again.
thread_local std::string limText, batchText;

// A number not listed here yields "Unknown error" instead of failing.
const char *limBase(int n) {
    switch (n) {
    case LSE_NO_ERR: return "No error";
    case LSE_BAD_ARGS: return "Bad argument";
    case LSE_LIM_DOWN: return "Load information service is not answering";
    case LSE_PROTOC_LIM: return "Protocol error with the load information service";
    case LSE_SOCK_SYS: return "Socket operation failed";
    case LSE_NO_HOST: return "Not enough hosts satisfy the requirement";
    case LSE_NO_ELHOST: return "No host satisfies the requirement";
    case LSE_TIME_OUT: return "Timed out";
    case LSE_LIM_DENIED: return "Permission denied";
    case LSE_BAD_EXP: return "Bad resource requirement syntax";
    case LSE_MALLOC: return "Memory allocation failed";
    case LSE_BAD_HOST: return "Unknown host";
    case LSE_UNKWN_RESNAME: return "Unknown resource name";
    default: return "Unknown error";
    }
}

const char *batchBase(int n) {
    switch (n) {
    case LSBE_NO_ERROR: return "No error";
    case LSBE_NO_JOB: return "No matching job found";
    case LSBE_NOT_STARTED: return "Job has not started yet";
    case LSBE_JOB_FINISH: return "Job has already finished";
    case LSBE_BAD_USER: return "Bad user name";
    case LSBE_PERMISSION: return "Permission denied";
    case LSBE_BAD_QUEUE: return "No such queue";
    case LSBE_QUEUE_CLOSED: return "Queue is closed";
    case LSBE_QUEUE_USE: return "User cannot use the queue";
    case LSBE_BAD_HOST: return "Bad host name";
    case LSBE_UNTRUSTED: return "The batch service is not trusted";
    case LSBE_BAD_ARG: return "Bad argument";
    case LSBE_BAD_TIME: return "Bad time specification";
    case LSBE_EOF: return "No more records";
    case LSBE_LSLIB: return "Failure in the base library";
    case LSBE_SYS_CALL: return "System call failed";
    case LSBE_NO_MEM: return "Memory allocation failed";
    case LSBE_PROTOCOL: return "Protocol error with the batch service";
    case LSBE_TIME_OUT: return "Timed out waiting for the batch service";
    case LSBE_CONN_REFUSED: return "Batch service is not answering";
    case LSBE_BAD_RESREQ: return "Bad resource requirement syntax";
    case LSBE_NO_ENOUGH_HOST: return "Not enough eligible hosts";
    case LSBE_FEWER_PROCS: return "Not enough free job slots for the reservation";
    case LSBE_BAD_RSVID: return "No such reservation";
    case LSBE_BEGIN_TIME_INVALID: return "The begin time is not later than the current time";
    default: return "Unknown batch error";
    }
}

}  // namespace

// Called at the start of an operation so that a detail or replacement text left by an earlier call
// is never appended to a new error.
void clearErrors() {
    lserrno = 0;
    lsberrno = 0;
    limDetail.clear();
    batchDetail.clear();
    batchWhat.clear();
}

// Replaces only the batch side, and clears batchWhat so the number's own text is used. lserrno and
// its detail are left as they are.
void setBatchError(int lsberr, const std::string &detail) {
    lsberrno = lsberr;
    batchDetail = detail;
    batchWhat.clear();
}

// Touches only the LIM side: lsberrno, its detail and batchWhat keep their values.
void setLimError(int lserr, const std::string &detail) {
    lserrno = lserr;
    limDetail = detail;
}

// Both numbers are copied from the status. Each detail is kept only on a side whose number is
// nonzero, so a status with both numbers set puts the same detail on both. The replacement text
// goes with the batch number only. The return value is st.ok().
bool setStatus(const Status &st) {
    lserrno = st.lserr;
    lsberrno = st.lsberr;
    limDetail = st.lserr ? st.detail : std::string();
    batchDetail = st.lsberr ? st.detail : std::string();
    batchWhat = st.lsberr ? st.what : std::string();
    return st.ok();
}

std::string limMessage() {
    std::string s = limBase(lserrno);
    if (!limDetail.empty()) s += ": " + limDetail;
    return s;
}

std::string batchMessage() {
    // LSBE_LSLIB means the base library failed, so the batch message is the LIM message, detail
    // included.
    if (lsberrno == LSBE_LSLIB) return limMessage();
    // For example, lsberrno LSBE_NO_JOB with an empty batchWhat and the detail "42" gives "No
    // matching job found: 42". A nonempty batchWhat replaces "No matching job found".
    std::string s = batchWhat.empty() ? std::string(batchBase(lsberrno)) : batchWhat;
    if (!batchDetail.empty()) s += ": " + batchDetail;
    return s;
}

}  // namespace lsflocal

extern "C" {

char *ls_sysmsg(void) {
    lsflocal::limText = lsflocal::limMessage();
    return lsflocal::limText.data();
}

void ls_perror(char *usrMsg) {
    std::string m = lsflocal::limMessage();
    // A null or empty user message prints the error text alone, with no prefix.
    if (usrMsg && *usrMsg) std::fprintf(stderr, "%s: %s\n", usrMsg, m.c_str());
    else std::fprintf(stderr, "%s\n", m.c_str());
}

char *lsb_sysmsg(void) {
    lsflocal::batchText = lsflocal::batchMessage();
    return lsflocal::batchText.data();
}

void lsb_perror(char *usrMsg) {
    std::string m = lsflocal::batchMessage();
    if (usrMsg && *usrMsg) std::fprintf(stderr, "%s: %s\n", usrMsg, m.c_str());
    else std::fprintf(stderr, "%s\n", m.c_str());
}
}
