// The local service's controls as C functions (tests, lsfctl).
#include <string>
#include <vector>

#include "api_state.h"

using namespace lsflocal;

namespace {

// Shared by all threads, not thread-local. The text returned by lsflocal_dump stays valid only
// until the next dump from any thread replaces it.
std::string gDump;

// Each control is the back end's control operation, given an operation name and string arguments.
// On success it returns 0 and copies the answer to text when text is given. On failure it returns
// -1, with lserrno and lsberrno set by setStatus. The lock is released before returning.
int control(const std::string &op, const std::vector<std::string> &args, std::string *text = nullptr) {
    std::lock_guard<std::mutex> g(apiLock());
    std::string out;
    if (!setStatus(backend().control(op, args, out))) return -1;
    if (text) *text = out;
    return 0;
}

// A null C string becomes an empty string, so every argument keeps its position in the list.
std::string str(const char *p) { return p ? std::string(p) : std::string(); }

}  // namespace

extern "C" {

int lsflocal_set_host_status(const char *host, int bits) {
    return control("hoststatus", {str(host), std::to_string(bits)});
}

int lsflocal_set_host_limits(const char *host, int maxJobs, int userJobLimit) {
    return control("hostlimits", {str(host), std::to_string(maxJobs), std::to_string(userJobLimit)});
}

int lsflocal_add_host(const char *host, int slots, const char *resources) {
    return control("addhost", {str(host), std::to_string(slots), str(resources)});
}

int lsflocal_set_queue(const char *queue, int hostJobLimit, int userJobLimit, int maxJobs, int slotShare) {
    return control("queue", {str(queue), std::to_string(hostJobLimit), std::to_string(userJobLimit),
                             std::to_string(maxJobs), std::to_string(slotShare)});
}

// Any nonzero open is sent as "1".
int lsflocal_set_queue_open(const char *queue, int open) {
    return control("queueopen", {str(queue), open ? "1" : "0"});
}

int lsflocal_remove_queue(const char *queue) { return control("queuerm", {str(queue)}); }

int lsflocal_fail_next(const char *operation, int count, int error) {
    return control("fail", {str(operation), std::to_string(count), std::to_string(error)});
}

int lsflocal_set_pend_reasons(LS_LONG_INT jobId, int count, const int *reasons) {
    std::vector<std::string> args{std::to_string(jobId)};
    // With null reasons or a count of 0 or less, only the job ID is sent.
    for (int i = 0; reasons && i < count; ++i) args.push_back(std::to_string(reasons[i]));
    return control("pend", args);
}

char *lsflocal_dump(void) {
    std::string text;
    // control has already released the lock, so taking it again below is a separate acquisition.
    // std::mutex is not recursive, so taking it inside control would deadlock.
    if (control("dump", {}, &text) != 0) return nullptr;
    std::lock_guard<std::mutex> g(apiLock());
    gDump = text;
    // The caller must not free this pointer, and it is overwritten by the next dump.
    return gDump.data();
}

int lsflocal_shutdown(void) {
    std::lock_guard<std::mutex> g(apiLock());
    return setStatus(backend().shutdown()) ? 0 : -1;
}

int lsflocal_ping(void) {
    std::lock_guard<std::mutex> g(apiLock());
    Status st = backend().ping(false);
    // Unlike the other controls, this returns 1 when the back end answers and 0 otherwise, and it
    // leaves both error numbers untouched.
    return st.ok() ? 1 : 0;
}
}
