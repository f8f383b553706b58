// The kernel's inner state, shared by the files of vxmain.so.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "vxkernel.h"

namespace vx {

struct Kernel;

// Every object a creator hands out; the kernel keeps the live ones and frees leftovers at shutdown.
struct KernelObject {
    Kernel *kernel = nullptr;
    virtual ~KernelObject() = default;
};

// A registered object (kernelRegisterObject).
struct RegisteredObject {
    int32_t kind1 = 0;
    int32_t kind2 = 0;
    void *object = nullptr;
};

struct LogService;
struct Nls;
struct ErrorContext;

struct Kernel : vxKernel {
    Kernel();
    ~Kernel();

    // Allocation-failure hook: counts down to the failing call.
    bool failPoint();
    std::atomic<int64_t> failCountdown{0};
    std::atomic<int64_t> liveCount{0};

    // Objects created through the ops and not yet destroyed.
    template <class T> T *adopt(T *object)
    {
        object->kernel = this;
        std::lock_guard guard(objectsMutex);
        objects.insert(object);
        liveCount.fetch_add(1);
        return object;
    }
    // Forgets the object (the caller deletes it).
    void release(KernelObject *object);

    std::mutex objectsMutex;
    std::unordered_set<KernelObject *> objects;

    std::mutex optionsMutex;
    std::map<std::u16string, std::u16string> options;
    std::map<std::u16string, RegisteredObject> registered;

    std::unique_ptr<LogService> log;
    std::unique_ptr<Nls> nls;
    ErrorContext *defaultErrors = nullptr;
    vxSecurity *security = nullptr;
    void *bootModule = nullptr;     // handle given in the boot record, handed back at shutdown
    vxBootHook bootHook = nullptr;
};

inline Kernel *kernelOf(vxKernel *k) { return static_cast<Kernel *>(k); }

extern const vxKernelOps kernelOps;

// Creators and helpers of the other files.
vxPool *createPool(vxKernel *, const vxAttributes *, vxErrorContext *, const char16_t *name);
vxLock *createLock(vxKernel *, const vxAttributes *, vxErrorContext *, const char16_t *name);
vxEvent *createEvent(vxKernel *, const vxAttributes *, vxErrorContext *, const char16_t *name);
vxThread *createThread(vxKernel *, vxThreadProc, void *, vxEvent *, vxErrorContext *, const char16_t *name);
vxTrack *createTrack(vxKernel *, const vxAttributes *, vxErrorContext *, const char16_t *name);
vxThread *currentThread(vxKernel *);
vxThread *fallbackThread(vxKernel *);
vxStatus runInThread(vxKernel *, vxThreadProc, void *, vxStatus *);
vxStatus getOption(vxKernel *, const char16_t *, int32_t, int32_t, void *, int32_t *);
vxStatus setOption(vxKernel *, const char16_t *, int32_t, const char16_t *, int32_t);
vxStatus registerObject(vxKernel *, const char16_t *, int32_t, int32_t, int32_t, void *);
vxStatus service(vxKernel *, int32_t code, uint32_t flags, void *request);
vxExtension *loadExtension(vxKernel *, const char16_t *name, int32_t length, vxErrorContext *);
vxErrorContext *createErrorContext(vxKernel *);
ErrorContext *makeDefaultErrorContext(Kernel *);
void destroyDefaultErrorContext(ErrorContext *);
vxSecurity *makeSecurity(Kernel *);
void freeSecurity(vxSecurity *);
std::unique_ptr<LogService> makeLogService(Kernel *);
std::unique_ptr<Nls> makeNls(Kernel *);
vxLogService *logServiceOf(Kernel *);
vxNls *nlsOf(Kernel *);

// Formatting: appends the formatted text of fmt to out; arguments are consumed from args.
vxStatus formatInto(std::u16string &out, std::u16string_view fmt, va_list args);
vxStatus kernelFormatImpl(vxKernel *, const char16_t *format, int32_t formatLength, char16_t *out, int32_t capacity,
                          int32_t *outLength, va_list args);

// The catalogue format of a status (UTF-16), or empty when the status has none.
std::u16string_view catalogueText(vxStatus status);
// Formats the message of a status with its arguments.
std::u16string messageOf(vxStatus status, va_list args);

// Reports to errors (or the kernel's default context when errors is NULL), without arguments beyond those given.
void reportTo(Kernel *, vxErrorContext *errors, int32_t severity, vxStatus status, ...);

// A creator that cannot make its object (the allocation hook or the heap refused it) reports VX_E_NOMEM to the
// caller's context and gives NULL.
inline std::nullptr_t outOfMemory(Kernel *kernel, vxErrorContext *errors)
{
    reportTo(kernel, errors, 4, VX_E_NOMEM);
    return nullptr;
}

// Text helpers on the OS encoding (the locale's code set) and UTF-8.
std::u16string osToUtf16(std::string_view text);
std::string utf16ToOs(std::u16string_view text);
std::string utf16ToUtf8(std::u16string_view text);
std::u16string utf8ToUtf16(std::string_view text);
std::u16string_view viewOf(const char16_t *text, int32_t length);   // length <= 0 with a text: up to its NUL

// The folder that holds vxmain.so.
std::string moduleFolder();

}  // namespace vx
