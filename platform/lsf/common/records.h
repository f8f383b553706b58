// The records the local batch service answers with, and their field order on
// the wire. Shared by the service and the client library.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "wire.h"

namespace lsflocal {

struct HostRec {
    std::string name;
    int32_t status = 0;        // HOST_STAT_* bits
    int32_t userJobLimit = 0;
    int32_t maxJobs = 0;
    int32_t numJobs = 0;
    int32_t numRUN = 0;
    int32_t numRESERVE = 0;
    int32_t ncpus = 0;
    std::string type, model;
    int32_t maxMem = 0, maxSwap = 0, maxTmp = 0;
    std::vector<std::string> resources;
    int32_t limStatus = 0;     // LIM_* bits
    std::vector<double> loads; // NBUILTINDEX values
};

struct QueueRec {
    std::string name, description;
    int32_t priority = 0, qStatus = 0, userJobLimit = 0, hostJobLimit = 0, maxJobs = 0, slotShare = 0;
    int32_t numJobs = 0, numPEND = 0, numRUN = 0;
    std::string users, hosts;
};

struct JobRec {
    int64_t id = 0;
    std::string user;
    int32_t status = 0;
    std::vector<int32_t> reasons;
    int64_t submitTime = 0, startTime = 0, endTime = 0;
    std::vector<std::string> exHosts;
    int32_t exitStatus = 0, exitInfo = 0;
    std::string queue, name, command, cwd, outFile, errFile, fromHost, project, subAdditional;
    int32_t numProcessors = 0, pid = 0;
};

constexpr size_t kHostFields = 16;
constexpr size_t kQueueFields = 13;
constexpr size_t kJobFields = 21;

// A job record read where it lies in its wire form: numbers parsed, texts as
// views of the wire bytes.
struct JobView {
    int64_t id = 0;
    std::string_view user;
    int32_t status = 0;
    std::string_view reasons;  // decimal numbers separated by ","
    int64_t submitTime = 0, startTime = 0, endTime = 0;
    std::string_view exHosts;  // names separated by " "
    int32_t exitStatus = 0, exitInfo = 0;
    std::string_view queue, name, command, cwd, outFile, errFile, fromHost, project, subAdditional;
    int32_t numProcessors = 0, pid = 0;
};

void putHost(Message &m, const HostRec &h);
void putQueue(Message &m, const QueueRec &q);
// Appends the job's fields in wire form (each a 4-byte little-endian length and
// its bytes) to body: a batch of records travels as one field whose text is
// a message body of its own, without a string per field on either side. A
// query of every field (mask ~0u) has whole records; one of some columns
// (bits of LSFLOCAL_COL_*) narrow ones: the job ID, then the fields of those
// columns in column order (execution hosts once for either of their columns),
// the others left at their defaults.
void appendJob(std::string &body, const JobRec &j, uint32_t mask = ~0u);
// The fields of a record of the mask.
size_t jobFieldCount(uint32_t mask);
std::string bodyOf(const std::string &fields, size_t count);
// Read one record from m starting at pos (advanced); false when malformed.
bool getHost(const Message &m, size_t &pos, HostRec &h);
bool getQueue(const Message &m, size_t &pos, QueueRec &q);
// Reads the job record at pos of fields (records in wire form, one after
// another) and moves pos past it; false when it is malformed.
bool readJob(std::string_view fields, size_t &pos, JobView &j, uint32_t mask = ~0u);
// Calls f(number) for each pending reason of a record (false: one is not a number).
template <class F> bool forEachReason(std::string_view reasons, F f) {
    while (!reasons.empty()) {
        size_t comma = reasons.find(',');
        int32_t v;
        if (!parseInt32(reasons.substr(0, comma), v)) return false;
        f(v);
        if (comma == std::string_view::npos) break;
        reasons.remove_prefix(comma + 1);
        if (reasons.empty()) return false;  // a trailing comma
    }
    return true;
}

// What a job query answers: the records in their wire form, one after another
// in storage that is kept from answer to answer, and read one at a time where
// they lie: no string per field, no record made before it is asked for.
class JobAnswer {
public:
    // The storage the records' bytes are read into.
    std::string &storage() { return bytes_; }
    // Takes count records lying in fields, a part of storage(): notes where
    // each begins and its job ID. False (and empty) when the fields do not
    // make count records, an ID is not a number, or bytes are left over.
    bool take(std::string_view fields, size_t count, uint32_t mask = ~0u);
    void clear() {
        fields_ = {};
        starts_.clear();
        ids_.clear();
    }
    size_t size() const { return starts_.size(); }
    int64_t id(size_t i) const { return ids_[i]; }
    // Reads record i (below size()); false when it is malformed.
    bool read(size_t i, JobView &j) const;

private:
    std::string bytes_;
    std::string_view fields_;
    std::vector<uint32_t> starts_;
    std::vector<int64_t> ids_;
    uint32_t mask_ = ~0u;  // the records' columns
};

// Host, queue and user names: printable, no blanks, commas or brackets.
bool validName(const std::string &s);

}  // namespace lsflocal
