// C++ helpers that the stand-in extensions (vxsocket, vxcipher, vxspawn, vxfileio) share: objects in kernel
// pool memory, error reports, text between the kernel's UTF-16 and the OS encoding, and the exports that make a
// module a kernel extension. Not an interface: nothing here crosses a module boundary.
#pragma once

#include <new>
#include <string>
#include <string_view>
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

}  // namespace vxstandin

// The exports that make a module a kernel extension (the factory, named after the module, is its own).
#define VX_STANDIN_EXPORTS                                                                                            \
    extern "C" VX_EXPORT int32_t vxextent(vxKernel *) { return 0; }                                                  \
    extern "C" VX_EXPORT int32_t vxextver(vxKernel *, int32_t *major, int32_t *minor)                               \
    {                                                                                                                  \
        return vxstandin::interfaceVersion(nullptr, major, minor, nullptr);                                           \
    }
