// The local back end: each call a request to lsfbatchd on the thread's connection (transport.h).
#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <deque>
#include <mutex>
#include <string>
#include <sys/random.h>
#include <unistd.h>

#include "../common/wire.h"
#include "backend.h"
#include "lsbatch.h"
#include "transport.h"

namespace lsflocal {

namespace {

// A submission's idempotency key: 128 random bits in hexadecimal (without a random source: the process,
// the time and a count, still unique on this machine).
std::string newKey() {
    unsigned char bytes[16];
    size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n > 0) got += size_t(n);
        else if (errno != EINTR) break;
    }
    if (got < sizeof bytes) {
        static std::atomic<uint64_t> count{0};
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        return std::to_string(getpid()) + "-" + std::to_string(ts.tv_sec) + "." + std::to_string(ts.tv_nsec) + "-" +
               std::to_string(++count);
    }
    static const char hex[] = "0123456789abcdef";
    std::string key;
    for (unsigned char b : bytes) {
        key.push_back(hex[b >> 4]);
        key.push_back(hex[b & 15]);
    }
    return key;
}

// Submissions that went without an answer, each with its key, by the effective user that sent it. A try of such a
// request by the same user carries that key again, whatever the tries in between sent or not, until one is
// answered: the service then answers with the job that the first try may have made. A key is kept for a retry
// span after the try that left it: the library's own tries of a call carry one key, and the plug-in tries again
// within a second or two of a failure; an identical request that comes later is a new submission (a periodic job).
// A key is kept with the socket of the service its try reached: the next try goes to that service alone, which
// knows the key, and fails when that service is away, rather than make the job again at another.
// A try holds the key while it runs, so no other submission carries it at the same time; the oldest are let go
// beyond kMax.
class PendingKeys {
public:
    // The key of the user's request when an earlier try went without an answer (pending, and the socket of the
    // service that try reached in service), a new key otherwise.
    std::string take(uid_t user, const std::string &request, bool &pending, std::string &service) {
        std::lock_guard<std::mutex> g(mutex_);
        auto now = Clock::now();
        std::erase_if(list_, [now](const Entry &e) { return e.until <= now; });
        for (auto it = list_.begin(); it != list_.end(); ++it)
            if (it->user == user && it->request == request) {
                std::string key = std::move(it->key);
                service = std::move(it->service);
                list_.erase(it);
                pending = true;
                return key;
            }
        pending = false;
        return newKey();
    }
    // A try of the user's request with key got no answer, and the service at the socket service may know the key.
    void keep(uid_t user, std::string request, std::string key, std::string service) {
        std::lock_guard<std::mutex> g(mutex_);
        if (list_.size() >= kMax) list_.pop_front();
        list_.push_back({user, std::move(request), std::move(key), std::move(service), Clock::now() + kRetrySpan});
    }

private:
    using Clock = std::chrono::steady_clock;
    static constexpr size_t kMax = 64;
    static constexpr std::chrono::seconds kRetrySpan{5};
    struct Entry {
        uid_t user;
        std::string request, key, service;
        Clock::time_point until;
    };
    std::mutex mutex_;
    std::deque<Entry> list_;  // oldest first
};

class LocalBackend final : public Backend {
public:
    Status ping(bool start) override {
        Message reply;
        return call({"ping"}, reply, start);
    }

    Status hosts(HostQuery kind, const std::string &resReq, const std::vector<std::string> &names,
                 std::vector<HostRec> &out) override {
        Message req{"hosts", kind == HostQuery::Batch ? "batch" : kind == HostQuery::HostInfo ? "hostinfo" : "load",
                    resReq};
        req.insert(req.end(), names.begin(), names.end());
        Message reply;
        Status st = call(req, reply, true);
        if (!st.ok()) return st;
        return readList(reply, out, getHost);
    }

    Status queues(const std::vector<std::string> &names, std::vector<QueueRec> &out) override {
        Message req{"queues"};
        req.insert(req.end(), names.begin(), names.end());
        Message reply;
        Status st = call(req, reply, true);
        if (!st.ok()) return st;
        return readList(reply, out, getQueue);
    }

    Status submit(const SubmitRequest &r, int64_t &jobId, std::string &queue) override {
        Message req{"submit"};
        auto kv = [&](const char *k, const std::string &v) {
            if (!v.empty()) {
                req.push_back(k);
                req.push_back(v);
            }
        };
        kv("command", r.command);
        kv("queue", r.queue);
        kv("name", r.jobName);
        kv("resreq", r.resReq);
        kv("cwd", r.cwd);
        kv("in", r.inFile);
        kv("out", r.outFile);
        kv("err", r.errFile);
        kv("project", r.project);
        kv("usergroup", r.userGroup);
        kv("jobgroup", r.jobGroup);
        kv("sla", r.sla);
        kv("app", r.app);
        kv("subadd", r.subAdditional);
        for (const auto &h : r.askedHosts) {
            req.push_back("host");
            req.push_back(h);
        }
        for (const auto &e : r.environment) {
            req.push_back("env");
            req.push_back(e);
        }
        kv("nproc", std::to_string(r.numProcessors));
        kv("maxproc", std::to_string(r.maxNumProcessors));
        kv("priority", std::to_string(r.userPriority));
        kv("runlimit", std::to_string(r.runLimit));
        kv("exclusive", r.exclusive ? "1" : "0");
        kv("rerunnable", r.rerunnable ? "1" : "0");
        if (r.beginTime > 0) kv("begin", std::to_string(r.beginTime));
        // The key makes a repeated submission the same job: the service answers a key it knows with its job.
        // The library sends it again itself when an answer is lost; a caller that tries the same request
        // again after a failure gets the same key, until one of its tries is answered.
        std::string sent = encodeMessage(req);
        uid_t user = geteuid();
        bool pending = false;
        CallMode mode{true, true, std::string()};
        std::string key = pending_.take(user, sent, pending, mode.only);
        req.push_back("key");
        req.push_back(key);
        Message reply;
        Delivery delivery = Delivery::Unsent;
        std::string reached = mode.only;
        Status st = serviceCall(req, reply, mode, &delivery, &reached);
        if (delivery == Delivery::Lost || (pending && delivery == Delivery::Unsent))
            pending_.keep(user, std::move(sent), std::move(key), std::move(reached));
        if (!st.ok()) {
            if (reply.size() > 3) queue = reply[3];
            return st;
        }
        if (reply.size() != 4 || !parseInt64(reply[2], jobId)) return protocolError();
        queue = reply[3];
        return st;
    }

    // The answer is read into the answer's own storage and taken where it lies.
    Status answerJobs(const JobQuery &q, JobAnswer &out) override {
        out.clear();
        Message req{"jobs", std::to_string(q.selection), std::to_string(q.fieldMask), q.name, q.user, q.queue, q.host};
        req.reserve(req.size() + q.ids.size());
        for (int64_t id : q.ids) req.push_back(std::to_string(id));
        std::string &body = out.storage();
        Status st = serviceExchange(req, body, {true, true});
        if (!st.ok()) return st;
        // [errors, count, one body holding every record's fields]
        std::vector<std::string_view> reply;
        if (!decodeFields(body, reply)) return protocolError();
        st = statusOf(reply);
        if (!st.ok()) return st;
        int32_t count;
        if (reply.size() != 4 || !parseInt32(reply[2], count) || count < 0) return protocolError();
        std::string_view records = reply[3];
        if (records.size() < 4) return protocolError();
        if (getU32(records.data()) != uint64_t(count) * jobFieldCount(q.fieldMask) ||
            !out.take(records.substr(4), size_t(count), q.fieldMask))
            return protocolError();
        return {};
    }

    Status kill(int64_t jobId) override {
        Message reply;
        return call({"kill", std::to_string(jobId)}, reply, true);
    }

    Status addReservation(const RsvRequest &r, std::string &id) override {
        Message req{"rsvadd", std::to_string(r.options), r.user, r.resReq, std::to_string(r.minSlots),
                    std::to_string(r.maxSlots), std::to_string(r.begin), std::to_string(r.end)};
        req.insert(req.end(), r.hosts.begin(), r.hosts.end());
        Message reply;
        Status st = call(req, reply, true);
        if (!st.ok()) return st;
        if (reply.size() != 3) return protocolError();
        id = reply[2];
        return st;
    }

    Status removeReservation(const std::string &id) override {
        Message reply;
        return call({"rsvdel", id}, reply, true);
    }

    Status clusterInfo(std::string &cluster, std::string &master) override {
        Message reply;
        Status st = call({"cluster"}, reply, true);
        if (!st.ok()) return st;
        if (reply.size() != 4) return protocolError();
        cluster = reply[2];
        master = reply[3];
        return st;
    }

    Status control(const std::string &op, const std::vector<std::string> &args, std::string &text) override {
        Message req{"ctl." + op};
        req.insert(req.end(), args.begin(), args.end());
        Message reply;
        Status st = call(req, reply, true);
        if (!st.ok()) return st;
        text = reply.size() > 2 ? reply[2] : std::string();
        return st;
    }

    Status shutdown() override { return stopService(); }

private:
    template <class Rec, class Get>
    Status readList(const Message &reply, std::vector<Rec> &out, Get get) {
        out.clear();
        int32_t count;
        if (reply.size() < 3 || !parseInt32(reply[2], count) || count < 0) return protocolError();
        size_t pos = 3;
        out.resize(size_t(count));
        for (auto &r : out)
            if (!get(reply, pos, r)) return protocolError();
        if (pos != reply.size()) return protocolError();
        return {};
    }

    // Queries are asked again when their answer is lost; changes are not (the service could make them twice).
    static Status call(const Message &req, Message &reply, bool start) {
        const std::string &op = req.front();
        bool query = op == "ping" || op == "hosts" || op == "queues" || op == "jobs" || op == "cluster";
        return serviceCall(req, reply, {start, query});
    }

    PendingKeys pending_;
};

}  // namespace

std::unique_ptr<Backend> makeLocalBackend() { return std::make_unique<LocalBackend>(); }

}  // namespace lsflocal
