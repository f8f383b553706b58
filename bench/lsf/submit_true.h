// The benchmarks' job: "true" on one slot in cwd, through lsb_submit; in a queue and with a resource requirement
// when they are given.
#pragma once

#include <string>

#include "lsbatch.h"

inline LS_LONG_INT submitTrue(const std::string &cwd, const std::string &queue = {}, const std::string &resReq = {}) {
    submit req{};
    submitReply reply{};
    for (int &l : req.rLimits) l = DEFAULT_RLIMIT;
    req.numProcessors = req.maxNumProcessors = 1;
    std::string cmd = "true";
    req.command = cmd.data();
    req.cwd = const_cast<char *>(cwd.c_str());
    if (!queue.empty()) {
        req.options |= SUB_QUEUE;
        req.queue = const_cast<char *>(queue.c_str());
    }
    if (!resReq.empty()) {
        req.options |= SUB_RES_REQ;
        req.resReq = const_cast<char *>(resReq.c_str());
    }
    return lsb_submit(&req, &reply);
}
