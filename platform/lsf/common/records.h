// The records the local batch service answers with, and their field order on
// the wire. Shared by the service and the client library.
#pragma once

#include <cstdint>
#include <string>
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

void putHost(Message &m, const HostRec &h);
void putQueue(Message &m, const QueueRec &q);
void putJob(Message &m, const JobRec &j);
// Appends the job's fields in wire form (each a 4-byte little-endian length and
// its bytes) to body: a batch of records travels as one field whose text is
// a message body of its own, without a string per field on the service's side.
void appendJob(std::string &body, const JobRec &j);
std::string bodyOf(const std::string &fields, size_t count);
// Read one record from m starting at pos (advanced); false when malformed.
bool getHost(const Message &m, size_t &pos, HostRec &h);
bool getQueue(const Message &m, size_t &pos, QueueRec &q);
bool getJob(const Message &m, size_t &pos, JobRec &j);

// Host, queue and user names: printable, no blanks, commas or brackets.
bool validName(const std::string &s);

}  // namespace lsflocal
