/*
 * Turns a job's status record from the grid provider into the texts and JSON fields that the
 * gridhost commands print, and checks job IDs typed on the command line. stateName, timeText,
 * endSignal and exitText each read one field of a hostJobStatus. jobStatusObject combines them
 * with addStatus from output.cpp, and uses the answer getJobStatus gave to decide whether the
 * record's fields are read at all. progressOut and refuseJobId keep standard output for the single
 * JSON object when --json is set.
 */
#include "job_status.h"

#include <climits>
#include <cstring>
#include <ctime>
#include <iostream>

#include "host.h"
#include "output.h"
#include "providers.h"

namespace gridhost {

const char *stateName(int32_t state)
{
    // Any value outside the four known states reads "undetermined", including a record that was
    // never filled in.
    switch (state) {
    case JOB_STATE_PENDING: return "pending";
    case JOB_STATE_RUNNING: return "running";
    case JOB_STATE_DONE: return "done";
    case JOB_STATE_FAILED: return "failed";
    default: return "undetermined";
    }
}

std::string timeText(double seconds1960)
{
    // Zero or a negative value means the provider gave no time. The result is then empty:
    // timesText prints nothing after the word, and jobStatusObject writes null.
    if (seconds1960 <= 0.0)
        return {};
    // 1960 to 1970 spans 3653 days, ten years with the leap years 1964 and 1968. For example,
    // 315619200 seconds since 1960 becomes 0, printed as 1970-01-01 00:00:00.
    constexpr double from1960To1970 = 3653.0 * 86400.0;
    auto wall = static_cast<time_t>(seconds1960 - from1960To1970);
    std::tm parts{};
    gmtime_r(&wall, &parts);   // the value is local wall-clock time already
    char text[32];
    // The 19-character result and its terminator fit the 32-byte buffer.
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
    return text;
}

std::string timesText(const hostJobStatus &record)
{
    return "submitted " + timeText(record.submitTime) + ", started " + timeText(record.startTime) + ", ended " +
           timeText(record.endTime);
}

std::optional<int> endSignal(int32_t exitCode)
{
    // Only codes strictly between JOB_EXIT_SIGNAL and JOB_EXIT_SIGNAL + 128 count, giving signals
    // 1 to 127. For example, JOB_EXIT_SIGNAL + 9 gives 9, while JOB_EXIT_SIGNAL itself is not a
    // signal.
    if (exitCode > JOB_EXIT_SIGNAL && exitCode < JOB_EXIT_SIGNAL + 128)
        return exitCode - JOB_EXIT_SIGNAL;
    return std::nullopt;
}

std::string exitText(int32_t exitCode)
{
    if (std::optional<int> signal = endSignal(exitCode)) {
        // sigabbrev_np gives the name without "SIG" (for example "KILL" for 9), or null for an
        // unknown number, in which case only "signal N" is printed.
        const char *name = sigabbrev_np(*signal);
        return "signal " + std::to_string(*signal) + (name ? std::string(" (SIG") + name + ")" : std::string());
    }
    if (exitCode < 0)
        return "no exit code (the grid ended it)";
    return "exit code " + std::to_string(exitCode);
}

JsonObject jobStatusObject(vxKernel *kernel, const std::string &jobId, const hostJobStatus &record,
                           const std::string &hosts, vxStatus queried, vxStatus shown)
{
    // An unknown time becomes the JSON literal null rather than an empty string.
    auto timeValue = [](double t) {
        std::string text = timeText(t);
        return text.empty() ? std::string("null") : jsonQuote(text);
    };
    // The record is read only when the query succeeded; otherwise its contents are ignored.
    std::optional<int> signal = queried == VX_OK ? endSignal(record.exitCode) : std::nullopt;
    JsonObject json;
    json.text("jobId", jobId)
        .text("state", queried == VX_OK ? stateName(record.state) : "undetermined")
        .text("hosts", hosts)
        .add("exitCode", std::to_string(queried == VX_OK && !signal ? record.exitCode : -1));
    if (signal)
        json.add("signal", std::to_string(*signal));
    // shown is written independently of queried, so the reported status can differ from the query
    // that filled the fields.
    addStatus(json, kernel, shown)
        .add("submitTime", timeValue(record.submitTime))
        .add("startTime", timeValue(record.startTime))
        .add("endTime", timeValue(record.endTime));
    return json;
}

std::string jobStatusJson(vxKernel *kernel, const std::string &jobId, const hostJobStatus &record,
                          const std::string &hosts, vxStatus queried, vxStatus shown)
{
    return jobStatusObject(kernel, jobId, record, hosts, queried, shown).str();
}

std::optional<std::string> plainJobId(const std::string &text)
{
    // Allowing at most ten digits keeps stoll from overflowing and leaves the range check to
    // finish the job. Signs, spaces and the empty text are refused here.
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    long long value = std::stoll(text);
    if (value < 1 || value > INT32_MAX)
        return std::nullopt;
    // Printing the number again drops leading zeros: "0042" becomes "42". The range check refuses
    // "0" and "2147483648".
    return std::to_string(value);
}

std::ostream &progressOut(Host &host) { return host.options.json ? std::cerr : std::cout; }

int refuseJobId(Host &host, const char *command, const std::string &text)
{
    // With --json the refusal still puts one object on standard output, carrying
    // VX_E_INVALID_PARM. The human-readable message goes to standard error either way.
    if (host.options.json) {
        JsonObject json;
        json.text("command", command).text("jobId", text);
        std::cout << addStatus(json, host.kernel(), VX_E_INVALID_PARM).str() << "\n";
    }
    std::cerr << "gridhost: " << command << ": a job ID is a whole decimal number from 1 to " << INT32_MAX
              << ", not \"" << text << "\"\n";
    return exitFailure;
}

}  // namespace gridhost
