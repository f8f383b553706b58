// lsfctl: the local batch service's command-line control client.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lsflocal.h"

namespace {

// Prints every command with the shape of its arguments to stderr and returns 2, the exit code for
// a command line that matches none of the forms tested in main.
int usage() {
    std::fprintf(stderr,
                 "usage: lsfctl COMMAND [ARG ...]\n"
                 "  ping                                  does a service answer (never starts one)\n"
                 "  dump                                  the service's view: hosts, queues, jobs, reservations\n"
                 "  shutdown                              stop the service (running jobs go on)\n"
                 "  hoststatus HOST BITS                  status bits the service adds to a host\n"
                 "  hostlimits HOST SLOTS USERLIMIT       -1 keeps a value\n"
                 "  addhost HOST SLOTS [RES,RES]          add or change a host\n"
                 "  queue NAME HOSTLIMIT USERLIMIT SLOTS SHARE   -1 keeps a value\n"
                 "  queueopen NAME 0|1                    close or open a queue\n"
                 "  queuerm NAME                          remove a queue\n"
                 "  fail OPERATION COUNT ERROR            the next COUNT calls fail with ERROR\n"
                 "  pend JOBID [REASON ...]               a pending job's reasons (none: its own)\n"
                 "  jobs                                  every job, one a line\n"
                 "Settings: LSF_LOCAL_SOCKET, LSF_LOCAL_STATEDIR, LSF_LOCAL_CONF, LSF_LOCAL_TIMEOUT.\n");
    return 2;
}

// Parses a whole argument as a signed integer. Base 0 lets strtoll take decimal, 0x hexadecimal or
// leading-0 octal, so "0x10" gives 16 and "010" gives 8. It is false for empty text, for trailing
// characters as in "12abc", and for overflow.
bool num(const char *s, long long &out) {
    char *end = nullptr;
    // strtoll sets errno only on failure, so errno must be cleared first or an earlier error would
    // reject a good number.
    errno = 0;
    out = std::strtoll(s, &end, 0);
    return errno == 0 && end && *end == '\0' && end != s;
}

// Turns a library return code into the exit code: any nonzero rc prints the library's last error
// text from lsb_sysmsg and gives 1.
int result(int rc) {
    if (rc != 0) {
        std::fprintf(stderr, "lsfctl: %s\n", lsb_sysmsg());
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) return usage();
    std::string cmd = argv[1];
    // n is indexed by argv position, so n[3] holds the number parsed from argv[3]; positions that
    // are not numbers stay 0.
    std::vector<long long> n(static_cast<size_t>(argc), 0);
    // Parses argv[from..to] into n and stops at argc. A false result makes that command's test
    // fail, so the command falls through and in the end reaches usage.
    auto numbers = [&](int from, int to) {
        for (int i = from; i <= to && i < argc; ++i)
            if (!num(argv[i], n[static_cast<size_t>(i)])) return false;
        return true;
    };
    // Each command matches only with its exact argument count and well-formed numbers; anything
    // else falls through to usage at the end.
    if (cmd == "ping" && argc == 2) {
        bool up = lsflocal_ping();
        std::printf("%s\n", up ? "the batch service answers" : "no batch service answers");
        return up ? 0 : 1;
    }
    if (cmd == "dump" && argc == 2) {
        char *text = lsflocal_dump();
        // A null dump is reported like a failed call, with the library's last error.
        if (!text) return result(-1);
        std::fputs(text, stdout);
        return 0;
    }
    if (cmd == "shutdown" && argc == 2) return result(lsflocal_shutdown());
    if (cmd == "hoststatus" && argc == 4 && numbers(3, 3))
        return result(lsflocal_set_host_status(argv[2], int(n[3])));
    if (cmd == "hostlimits" && argc == 5 && numbers(3, 4))
        return result(lsflocal_set_host_limits(argv[2], int(n[3]), int(n[4])));
    // The resource list is optional; without a fifth argument it is passed as null.
    if (cmd == "addhost" && (argc == 4 || argc == 5) && numbers(3, 3))
        return result(lsflocal_add_host(argv[2], int(n[3]), argc == 5 ? argv[4] : nullptr));
    if (cmd == "queue" && argc == 7 && numbers(3, 6))
        return result(lsflocal_set_queue(argv[2], int(n[3]), int(n[4]), int(n[5]), int(n[6])));
    if (cmd == "queueopen" && argc == 4 && numbers(3, 3)) return result(lsflocal_set_queue_open(argv[2], int(n[3])));
    if (cmd == "queuerm" && argc == 3) return result(lsflocal_remove_queue(argv[2]));
    if (cmd == "fail" && argc == 5 && numbers(3, 4))
        return result(lsflocal_fail_next(argv[2], int(n[3]), int(n[4])));
    // Every argument from argv[2] on must be a number. argv[2] is the job id and argv[3] onward
    // are the reasons; with none, the count passed is 0.
    if (cmd == "pend" && argc >= 3 && numbers(2, argc - 1)) {
        std::vector<int> reasons;
        for (int i = 3; i < argc; ++i) reasons.push_back(int(n[static_cast<size_t>(i)]));
        return result(lsflocal_set_pend_reasons(n[2], int(reasons.size()), reasons.data()));
    }
    if (cmd == "jobs" && argc == 2) {
        // An empty job list (LSBE_NO_JOB) is success with no output; any other failure goes
        // through result.
        if (lsb_openjobinfo(0, nullptr, nullptr, nullptr, nullptr, ALL_JOB) < 0)
            return lsberrno == LSBE_NO_JOB ? 0 : result(-1);
        while (jobInfoEnt *j = lsb_readjobinfo(nullptr)) {
            std::printf("%lld %s status=0x%x hosts=", static_cast<long long>(j->jobId), j->user, j->status);
            for (int i = 0; i < j->numExHosts; ++i) std::printf("%s%s", i ? "," : "", j->exHosts[i]);
            // Prints bits 8 to 15 of exitStatus, so 0x0300 prints exit=3.
            std::printf(" exit=%d cmd=%s\n", (j->exitStatus >> 8) & 0xff, j->submit.command);
        }
        lsb_closejobinfo();
        return 0;
    }
    return usage();
}
