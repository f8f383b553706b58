// C++ helpers that the stand-in extensions (vxsocket, vxcipher, vxspawn, vxfileio) share: objects in kernel
// pool memory, error reports, text between the kernel's UTF-16 and the OS encoding, and the exports that make a
// module a kernel extension. Not an interface: nothing here crosses a module boundary.
#pragma once

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "vxkernel.h"

namespace vxstandin {

// An object in pool memory, so that the kernel's allocation-failure hook reaches it. T must not throw.
template <class T, class... Args> T *poolNew(vxPool *pool, Args &&...args)
{
    void *memory = poolAlloc(pool, sizeof(T), VX_POOL_ZERO);
    return memory ? new (memory) T(std::forward<Args>(args)...) : nullptr;
}

template <class T> void poolDelete(vxPool *pool, T *object)
{
    if (!object)
        return;
    object->~T();
    poolFree(pool, object);
}

// Reports a failure at severity 4 to the caller's error context, when there is one; gives the status back.
inline vxStatus report(vxErrorContext *errors, vxStatus status)
{
    if (errors && status != VX_OK)
        errorReport(errors, 4, status);
    return status;
}

// Reports a failure with a line that says why (a NUL-terminated 8-bit text), when there is an error context.
inline vxStatus reportWhy(vxErrorContext *errors, vxStatus status, const char *what, const char *why)
{
    if (errors) {
        errorWrite(errors, 0, u"%hs: %hs", 0, what, why);
        errorReport(errors, 4, status);
    }
    return status;
}

// A kernel text in the OS encoding. A NUL, or a character without a form in the OS encoding, is
// VX_E_INVALID_PARM: such a text never turns into another name.
inline vxStatus osText(vxKernel *kernel, std::u16string_view text, std::string &out)
{
    out.clear();
    if (text.find(u'\0') != std::u16string_view::npos)
        return VX_E_INVALID_PARM;
    if (text.empty())
        return VX_OK;
    vxNls *nls = kernel->ops->nls(kernel);
    vxTranscoder *transcoder = nlsOpenFromKernel(nls, nlsGetCei(nls), nullptr);
    if (!transcoder)
        return VX_E_NOMEM;
    vxStatus status = VX_OK;
    try {
        out.resize(text.size() * 3);
        int32_t bytes = 0;
        status = transcode(transcoder, text.data(), static_cast<int32_t>(text.size() * 2), out.data(),
                           static_cast<int32_t>(out.size()), &bytes, 0);
        out.resize(status == VX_OK ? static_cast<size_t>(bytes) : 0);
        if (status != VX_OK && status != VX_E_NOMEM)
            status = VX_E_INVALID_PARM;
    } catch (const std::bad_alloc &) {
        status = VX_E_NOMEM;
    }
    transcoder->ops->destroy(transcoder);
    return status;
}

// An OS text (a system message) as kernel text; bytes that do not convert become '?'.
inline std::u16string kernelText(vxKernel *kernel, std::string_view text)
{
    std::u16string out;
    vxNls *nls = kernel->ops->nls(kernel);
    if (vxTranscoder *transcoder = nlsOpenToKernel(nls, nlsGetCei(nls), nullptr)) {
        out.resize(text.size());
        int32_t bytes = 0;
        if (transcode(transcoder, text.data(), static_cast<int32_t>(text.size()), out.data(),
                      static_cast<int32_t>(out.size() * 2), &bytes, 0) == VX_OK)
            out.resize(static_cast<size_t>(bytes) / 2);
        else
            out.clear();
        transcoder->ops->destroy(transcoder);
        if (!out.empty() || text.empty())
            return out;
    }
    for (char c : text)
        out.push_back(static_cast<unsigned char>(c) < 0x80 ? static_cast<char16_t>(c) : u'?');
    return out;
}

// The interface version the stand-ins answer: 5.1.
inline int32_t interfaceVersion(void *, int32_t *major, int32_t *minor, int32_t *patch)
{
    if (major)
        *major = 5;
    if (minor)
        *minor = 1;
    if (patch)
        *patch = 0;
    return 0;
}

// What every stand-in extension keeps: its kernel and, when it allocates, a pool of its own.
struct ExtensionBase {
    vxKernel *kernel = nullptr;
    vxPool *pool = nullptr;
};

// The common part of a factory: the record (Ext derives first from the interface record, whose first member is
// the vxExtension header, then from ExtensionBase), its pool when a pool name is given, the header's operations.
// The record's release deletes it (its destructor stops its threads), then destroys the pool.
template <class Ext> Ext *makeExtension(vxKernel *kernel, vxErrorContext *errors, const char16_t *poolName)
{
    auto *ext = new (std::nothrow) Ext();
    if (!ext || (poolName && !(ext->pool = kernelCreatePool(kernel, nullptr, errors, poolName)))) {
        delete ext;
        report(errors, VX_E_NOMEM);
        return nullptr;
    }
    ext->kernel = kernel;
    ext->header.getInterfaceVersion = interfaceVersion;
    ext->header.getVersion = interfaceVersion;
    ext->header.self = ext;
    ext->header.destroy = [](void *self) -> int32_t {
        auto *made = static_cast<Ext *>(self);
        vxPool *pool = made->pool;
        delete made;
        if (pool)
            poolDestroy(pool);
        return 0;
    };
    return ext;
}

// One thread that waits on an epoll set and hands each readiness to a callback, under the owner's mutex; the
// owner adds descriptors with data other than `wakeData`. Stopped (and joined) by stop or when destroyed.
class EpollThread {
public:
    static constexpr uint64_t wakeData = ~uint64_t{0};

    ~EpollThread() { stop(); }
    // Ends the thread (waiting for it) and closes the epoll set.
    void stop()
    {
        if (thread.joinable()) {
            uint64_t one = 1;
            while (write(wakeFd, &one, sizeof one) < 0 && errno == EINTR) {
            }
            thread.join();
        }
        if (epollFd >= 0)
            close(epollFd);
        if (wakeFd >= 0)
            close(wakeFd);
        epollFd = wakeFd = -1;
    }
    // The epoll set (valid once started).
    int fd() const { return epollFd; }
    // Starts the thread unless it runs. Call with `mutex` held; onReady is called with it held too.
    vxStatus start(std::mutex &mutex, std::function<void(epoll_data_t)> onReady)
    {
        if (thread.joinable())
            return VX_OK;
        if (epollFd < 0 && (epollFd = epoll_create1(EPOLL_CLOEXEC)) < 0)
            return VX_E_OS_ERROR;
        if (wakeFd < 0) {
            if ((wakeFd = eventfd(0, EFD_CLOEXEC)) < 0)
                return VX_E_OS_ERROR;
            epoll_event wake{};
            wake.events = EPOLLIN;
            wake.data.u64 = wakeData;
            if (epoll_ctl(epollFd, EPOLL_CTL_ADD, wakeFd, &wake) != 0) {
                close(wakeFd);
                wakeFd = -1;
                return VX_E_OS_ERROR;
            }
        }
        try {
            thread = std::thread([this, &mutex, onReady = std::move(onReady)] { run(mutex, onReady); });
        } catch (...) {
            return VX_E_OS_ERROR;
        }
        return VX_OK;
    }

private:
    void run(std::mutex &mutex, const std::function<void(epoll_data_t)> &onReady)
    {
        epoll_event ready[16];
        for (;;) {
            int count = epoll_wait(epollFd, ready, 16, -1);
            if (count < 0) {
                if (errno == EINTR)
                    continue;
                return;
            }
            std::lock_guard guard(mutex);
            for (int i = 0; i < count; ++i) {
                if (ready[i].data.u64 == wakeData)
                    return;
                onReady(ready[i].data);
            }
        }
    }

    int epollFd = -1;
    int wakeFd = -1;
    std::thread thread;
};

}  // namespace vxstandin

// The exports that make a module a kernel extension (the factory, named after the module, is its own).
#define VX_STANDIN_EXPORTS                                                                                            \
    extern "C" VX_EXPORT int32_t vxextent(vxKernel *) { return 0; }                                                  \
    extern "C" VX_EXPORT int32_t vxextver(vxKernel *, int32_t *major, int32_t *minor)                               \
    {                                                                                                                  \
        return vxstandin::interfaceVersion(nullptr, major, minor, nullptr);                                           \
    }
