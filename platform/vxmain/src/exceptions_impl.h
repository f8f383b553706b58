// Exception frames: the thread operations and the traceback walk (exceptions.cpp).
#pragma once

#include "kernel_impl.h"

namespace vx {

int32_t pushHandler(vxThread *, vxExceptionHandler, void *frame);
vxCatchArea *catchArea(vxThread *, vxCatchArea **resumePoint);
vxStatus raiseException(vxThread *, int32_t code);
vxStatus tracebackWalk(vxKernel *, void *traceback, vxTracebackLine line, void *state);

// Whether the handle is the calling thread's and the kernel created that thread (thread.cpp).
bool isCurrentCreatedThread(vxThread *);

}  // namespace vx
