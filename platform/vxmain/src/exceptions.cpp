// Exception frames: handlers pushed on kernel threads, faults caught on an alternate signal stack, software
// exceptions raised with threadRaise, and the traceback of each.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <execinfo.h>
#include <memory>
#include <new>
#include <pthread.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>
#include <vector>

#include "exceptions_impl.h"
#include "sync_impl.h"

namespace vx {
namespace {

constexpr int maxFrames = 64;
constexpr size_t altStackBytes = 256 * 1024;
// A fault this far below the lowest stack address (or in its first page) is taken for a stack overflow.
constexpr uintptr_t overflowReach = 1 << 20;
constexpr int faultSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};
constexpr int signalCount = sizeof faultSignals / sizeof faultSignals[0];

struct Traceback {
    int count = 0;
    void *frames[maxFrames];
};

struct Handler {
    vxExceptionHandler handler;
    void *frame;
    vxCatchArea area;
};

void resumeOp(vxException *, vxCatchArea *area);
const vxExceptionOps exceptionOps = {resumeOp};

// What one thread keeps: its handlers (innermost last), the exception object handed to them, its traceback.
struct ThreadExceptions {
    std::vector<std::unique_ptr<Handler>> handlers;
    vxException exception{&exceptionOps, 0, nullptr};
    Traceback traceback;
    bool dispatching = false;   // a handler is running: a fault inside it is not caught again
    void *altStack = nullptr;   // the alternate signal stack, when the kernel had to give the thread one
    uintptr_t stackLow = 0;     // the lowest address of the thread's stack
};

// Read by the signal handler: initial-exec, so reading it never makes a TLS block.
__attribute__((tls_model("initial-exec"))) thread_local ThreadExceptions *current = nullptr;

// Frees the thread's state (and its alternate stack) when the thread ends.
struct StateOwner {
    ThreadExceptions *state = nullptr;
    ~StateOwner()
    {
        if (!state)
            return;
        current = nullptr;
        if (state->altStack) {
            stack_t off{};
            off.ss_flags = SS_DISABLE;
            sigaltstack(&off, nullptr);
            munmap(state->altStack, altStackBytes);
        }
        delete state;
    }
};
thread_local StateOwner owner;
thread_local vxCatchArea spareArea;

std::mutex installMutex;
bool installed = false;
struct sigaction previous[signalCount];

int signalIndex(int sig)
{
    for (int i = 0; i < signalCount; ++i)
        if (faultSignals[i] == sig)
            return i;
    return -1;
}

// Not ours to handle: the action that was there before the kernel's, or the default one (the process ends).
void passOn(int sig, siginfo_t *info, void *context)
{
    int i = signalIndex(sig);
    const struct sigaction &old = previous[i];
    if ((old.sa_flags & SA_SIGINFO) && old.sa_sigaction) {
        old.sa_sigaction(sig, info, context);
        return;
    }
    if (!(old.sa_flags & SA_SIGINFO) && old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN) {
        old.sa_handler(sig);
        return;
    }
    struct sigaction fallback{};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(sig, &fallback, nullptr);
    // Pending until this handler returns: then the default action ends the process, whether the signal came
    // from a faulting instruction or was sent.
    raise(sig);
}

int32_t codeOf(int sig, const siginfo_t *info, const ThreadExceptions *state)
{
    switch (sig) {
    case SIGSEGV: {
        auto address = reinterpret_cast<uintptr_t>(info->si_addr);
        long page = sysconf(_SC_PAGESIZE);
        if (state->stackLow && address < state->stackLow + static_cast<uintptr_t>(page) &&
            address + overflowReach >= state->stackLow)
            return VX_EXC_STACK_OVERFLOW;
        return VX_EXC_ACCESS_VIOLATION;
    }
    case SIGBUS:
        return VX_EXC_BUS_ERROR;
    case SIGFPE:
        return VX_EXC_DIVIDE_BY_ZERO;
    default:
        return VX_EXC_ILLEGAL_INSTRUCTION;
    }
}

// The frames from `pc` (the faulting instruction, or the return address in a caller) outward; the frames of the
// kernel's own handling before it are left out.
void captureFrom(Traceback &traceback, void *pc)
{
    void *frames[maxFrames];
    int count = backtrace(frames, maxFrames);
    int start = -1;
    for (int i = 0; i < count; ++i)
        if (frames[i] == pc) {
            start = i;
            break;
        }
    traceback.frames[0] = pc;
    traceback.count = 1;
    if (start >= 0)
        for (int i = start + 1; i < count && traceback.count < maxFrames; ++i)
            traceback.frames[traceback.count++] = frames[i];
}

// Calls the handlers, innermost first. Returns only when none resumed.
void dispatch(ThreadExceptions *state, int32_t code)
{
    state->exception.code = code;
    state->exception.traceback = &state->traceback;
    state->dispatching = true;
    for (size_t i = state->handlers.size(); i-- > 0;) {
        Handler &entry = *state->handlers[i];
        entry.handler(&state->exception, entry.frame, code);
    }
    state->dispatching = false;
}

void onFault(int sig, siginfo_t *info, void *context)
{
    ThreadExceptions *state = current;
    if (!state || state->handlers.empty() || state->dispatching || signalIndex(sig) < 0) {
        passOn(sig, info, context);
        return;
    }
    auto *uc = static_cast<ucontext_t *>(context);
    captureFrom(state->traceback, reinterpret_cast<void *>(uc->uc_mcontext.gregs[REG_RIP]));
    dispatch(state, codeOf(sig, info, state));
    passOn(sig, info, context);
}

bool installFaultHandlers()
{
    std::lock_guard guard(installMutex);
    if (installed)
        return true;
    struct sigaction action{};
    action.sa_sigaction = onFault;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (int i = 0; i < signalCount; ++i)
        if (sigaction(faultSignals[i], &action, &previous[i]) != 0) {
            while (i-- > 0)
                sigaction(faultSignals[i], &previous[i], nullptr);
            return false;
        }
    installed = true;
    return true;
}

// vxmain.so may be unloaded (a boot loader frees it at the end): its handler must not stay behind.
__attribute__((destructor)) void uninstallFaultHandlers()
{
    std::lock_guard guard(installMutex);
    if (!installed)
        return;
    for (int i = 0; i < signalCount; ++i) {
        struct sigaction now{};
        if (sigaction(faultSignals[i], nullptr, &now) == 0 && (now.sa_flags & SA_SIGINFO) && now.sa_sigaction == onFault)
            sigaction(faultSignals[i], &previous[i], nullptr);
    }
    installed = false;
}

ThreadExceptions *makeState()
{
    auto *state = new (std::nothrow) ThreadExceptions;
    if (!state)
        return nullptr;
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
        void *low = nullptr;
        size_t size = 0;
        if (pthread_attr_getstack(&attributes, &low, &size) == 0)
            state->stackLow = reinterpret_cast<uintptr_t>(low);
        pthread_attr_destroy(&attributes);
    }
    // A thread without an alternate signal stack gets one, so that a stack overflow can be handled.
    stack_t now{};
    if (sigaltstack(nullptr, &now) == 0 && (now.ss_flags & SS_DISABLE)) {
        void *memory = mmap(nullptr, altStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED) {
            delete state;
            return nullptr;
        }
        stack_t stack{};
        stack.ss_sp = memory;
        stack.ss_size = altStackBytes;
        if (sigaltstack(&stack, nullptr) != 0) {
            munmap(memory, altStackBytes);
            delete state;
            return nullptr;
        }
        state->altStack = memory;
    }
    // The first backtrace loads the unwinder; that must not happen inside a signal handler.
    void *frame[1];
    backtrace(frame, 1);
    return state;
}

void resumeOp(vxException *, vxCatchArea *area)
{
    ThreadExceptions *state = current;
    if (!area || !state)
        return;
    // Only a catch area of this thread's own handlers is a place to go back to.
    for (const auto &entry : state->handlers)
        if (&entry->area == area) {
            state->dispatching = false;
            siglongjmp(area->jump, 1);
        }
}

}  // namespace

int32_t pushHandler(vxThread *thread, vxExceptionHandler handler, void *frame)
{
    if (!handler || !isCurrentCreatedThread(thread))
        return 0;
    if (static_cast<ThreadBase *>(thread)->kernel->failPoint())
        return 0;
    if (!owner.state) {
        owner.state = makeState();
        current = owner.state;
        if (!owner.state)
            return 0;
    }
    if (!installFaultHandlers())
        return 0;
    auto *entry = new (std::nothrow) Handler{handler, frame, {}};
    if (!entry)
        return 0;
    try {
        owner.state->handlers.emplace_back(entry);
    } catch (const std::bad_alloc &) {
        delete entry;
        return 0;
    }
    return 1;
}

vxCatchArea *catchArea(vxThread *thread, vxCatchArea **resumePoint)
{
    vxCatchArea *area = nullptr;
    ThreadExceptions *state = current;
    if (state && !state->handlers.empty() && isCurrentCreatedThread(thread))
        area = &state->handlers.back()->area;
    if (resumePoint)
        *resumePoint = area;
    return area ? area : &spareArea;
}

vxStatus raiseException(vxThread *thread, int32_t code)
{
    if (!isCurrentCreatedThread(thread))
        return VX_E_INVALID_PARM;
    ThreadExceptions *state = current;
    if (!state || state->handlers.empty() || state->dispatching)
        return VX_E_NOT_FOUND;
    captureFrom(state->traceback, __builtin_return_address(0));
    dispatch(state, code);
    return VX_E_NOT_FOUND;
}

vxStatus tracebackWalk(vxKernel *, void *traceback, vxTracebackLine line, void *lineState)
{
    if (!traceback || !line)
        return VX_E_INVALID_PARM;
    const auto *frames = static_cast<const Traceback *>(traceback);
    for (int i = 0; i < frames->count; ++i) {
        auto pc = reinterpret_cast<uintptr_t>(frames->frames[i]);
        const char *function = "??";
        const char *module = "??";
        uintptr_t offset = pc;
        Dl_info info{};
        if (dladdr(frames->frames[i], &info) && info.dli_fname) {
            module = std::strrchr(info.dli_fname, '/') ? std::strrchr(info.dli_fname, '/') + 1 : info.dli_fname;
            offset = pc - reinterpret_cast<uintptr_t>(info.dli_fbase);
            if (info.dli_sname)
                function = info.dli_sname;
        }
        char text[512];
        std::snprintf(text, sizeof text, "%s (%s+0x%lx)", function, module, static_cast<unsigned long>(offset));
        if (line(text, lineState) != 0)
            break;
    }
    return VX_OK;
}

}  // namespace vx
