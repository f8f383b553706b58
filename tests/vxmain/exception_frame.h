// A thread procedure run under an exception frame, as a program's main thread procedure uses one: it pushes a
// handler that notes the code and the traceback (into a fixed buffer: a fault's handler runs inside the signal
// handler and must not allocate) and resumes at the catch point, then runs an action there.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "vxkernel.h"

struct FrameRun {
    vxKernel *kernel = nullptr;
    void (*action)(vxThread *) = nullptr;
    // Filled by the handler.
    vxCatchArea *resumePoint = nullptr;
    int32_t code = 0;
    char traceback[10240] = {};
    size_t tracebackLength = 0;
    // How the procedure ended: 0 back at the catch point, 1 no handler, 2 the action returned.
    int ending = -1;

    std::vector<std::string> lines() const
    {
        std::vector<std::string> out;
        std::string_view rest(traceback, tracebackLength);
        while (!rest.empty()) {
            size_t end = rest.find('\n');
            out.emplace_back(rest.substr(0, end));
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        }
        return out;
    }
};

inline int32_t noteLine(const char *line, void *state)
{
    auto *run = static_cast<FrameRun *>(state);
    size_t length = std::strlen(line);
    if (run->tracebackLength + length + 1 > sizeof run->traceback)
        return 1;
    std::memcpy(run->traceback + run->tracebackLength, line, length);
    run->tracebackLength += length;
    run->traceback[run->tracebackLength++] = '\n';
    return 0;
}

inline int32_t noteAndResume(vxException *exception, void *frame, int32_t code)
{
    auto *run = static_cast<FrameRun *>(frame);
    run->code = code;
    tracebackWalk(run->kernel, exception->traceback, noteLine, run);
    exceptionResume(exception, run->resumePoint);
    return 2;
}

inline vxStatus underFrame(void *argument)
{
    auto *run = static_cast<FrameRun *>(argument);
    vxThread *thread = kernelCurrentThread(run->kernel);
    if (!threadPushHandler(thread, noteAndResume, run)) {
        run->ending = 1;
        return 0;
    }
    if (threadCatch(thread, &run->resumePoint) == 0) {
        run->action(thread);
        run->ending = 2;
        return 0;
    }
    run->ending = 0;
    return 0;
}

// Runs the action under a frame in a kernel thread of its own.
inline void runUnderFrame(FrameRun &run, vxKernel *kernel, void (*action)(vxThread *))
{
    run.kernel = kernel;
    run.action = action;
    vxStatus result = 0;
    kernelRunInThread(kernel, underFrame, &run, &result);
}
