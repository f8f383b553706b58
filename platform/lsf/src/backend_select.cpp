// The back end of this process: LSF_LOCAL_BACKEND, read at the first call, names it.
#include <cstdlib>
#include <string>

#include "backend.h"
#include "lsbatch.h"

namespace lsflocal {

namespace {

// A setting that names no back end: every call fails and says why.
class UnknownBackend final : public Backend {
public:
    // The message quotes the rejected value, so LSF_LOCAL_BACKEND=pbs gives "LSF_LOCAL_BACKEND=pbs
    // names no back end (local or slurm)". It is built once here and every refusal reuses it.
    explicit UnknownBackend(std::string name) : why_("LSF_LOCAL_BACKEND=" + name + " names no back end (local or slurm)") {}
    Status ping(bool) override { return refused(); }
    Status hosts(HostQuery, const std::string &, const std::vector<std::string> &, std::vector<HostRec> &) override {
        return refused();
    }
    Status queues(const std::vector<std::string> &, std::vector<QueueRec> &) override { return refused(); }
    Status submit(const SubmitRequest &, int64_t &, std::string &) override { return refused(); }
    Status answerJobs(const JobQuery &, JobAnswer &) override { return refused(); }
    Status kill(int64_t) override { return refused(); }
    Status addReservation(const RsvRequest &, std::string &) override { return refused(); }
    Status removeReservation(const std::string &) override { return refused(); }
    Status clusterInfo(std::string &, std::string &) override { return refused(); }
    Status control(const std::string &, const std::vector<std::string> &, std::string &) override { return refused(); }
    Status shutdown() override { return refused(); }

private:
    // Every operation fails with the same Status, built from LSBE_CONN_REFUSED and the message
    // above. The caller sees a batch service that is not answering, together with the reason.
    Status refused() const { return {LSBE_CONN_REFUSED, 0, why_}; }
    std::string why_;
};

// An unset or empty variable selects the local back end, and so does "local". "slurm" selects
// Slurm. Any other value, including "Local" in another case, selects the refusing back end, so a
// mistyped setting shows up on every call instead of quietly falling back.
std::unique_ptr<Backend> chosenBackend() {
    const char *v = std::getenv("LSF_LOCAL_BACKEND");
    std::string name = v ? v : "";
    if (name.empty() || name == "local") return makeLocalBackend();
    if (name == "slurm") return makeSlurmBackend();
    return std::make_unique<UnknownBackend>(name);
}

}  // namespace

Backend &backend() {
    // Function-local static: the back end is chosen once, on the first call, and that
    // initialization is thread-safe. Changing LSF_LOCAL_BACKEND after that call has no effect for
    // the rest of the process.
    static std::unique_ptr<Backend> b = chosenBackend();
    return *b;
}

}  // namespace lsflocal
