// The image-server route's library: fetchsvc, found by the loader's library search, and its handle.
#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "boot_impl.h"
#include "fetchsvc.h"
#include "vxboot.h"

namespace vxboot {

// Wraps one fetchsvc handle. openImageServer creates it, and closeImageServer releases the handle
// and deletes the wrapper.
struct imageServer {
    fetchHandle *handle;
};

namespace {

// One static buffer is given to the service as both of its buffers and is shared by every server
// opened.
constexpr int32_t fetchBufferCharacters = 4096;
char16_t fetchBuffer[fetchBufferCharacters];

// The service object of fetchsvc332, or of wfetchsvc332 with flag 1; NULL when the library or its export is missing.
fetchService *loadFetchService(uint32_t flags)
{
    // Bit 1 of flags selects the wide-character library; imageServerRoute passes 1.
    const char *name = (flags & 1) ? "libwfetchsvc332.so" : "libfetchsvc332.so";
    void *library = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (!library)
        return nullptr;
    auto init = reinterpret_cast<fetchsvcinitFn>(dlsym(library, "fetchsvcinit"));
    if (!init) {
        dlclose(library);
        return nullptr;
    }
    // The library stays loaded for the life of the process: handles and their files come from it.
    return init(flags);
}

char *copyVariable(const char *name)
{
    // strdup gives the settings their own copies, which openImageServer frees after the open call.
    const char *value = std::getenv(name);
    return value ? strdup(value) : nullptr;
}

}  // namespace

imageServer *openImageServer(int32_t count, char **argv, uint32_t flags)
{
    fetchSettings settings{};
    settings.buffer = fetchBuffer;
    settings.buffer2 = fetchBuffer;
    settings.capacity = fetchBufferCharacters;
    settings.replicas = copyVariable("VXREPL");
    // Without VXREPL a default list is used. It is duplicated as well, so the freeing loop can
    // treat every copied field the same way.
    if (!settings.replicas)
        settings.replicas = strdup("/tst;/zol");
    settings.pp = copyVariable("VXPP");
    // roots points at a literal, so afterwards it is only cleared, never freed.
    settings.roots = const_cast<char *>("/zolgen;/u");
    settings.root = copyVariable("VXROOT");
    settings.cage = copyVariable("WRKCAGE");
    imageServer *server = nullptr;
    if (fetchService *service = loadFetchService(flags)) {
        if (fetchHandle *handle = service->ops->open(service, count, argv, nullptr, &settings)) {
            server = new (std::nothrow) imageServer{handle};
            // If the wrapper cannot be allocated, the handle is released at once and null is
            // returned, just as for a failed open.
            if (!server)
                handle->ops->release(handle);
        }
    }
    // The copied texts are freed after open returns, whether or not it succeeded.
    for (char **copy : {&settings.replicas, &settings.pp, &settings.root, &settings.cage}) {
        std::free(*copy);
        *copy = nullptr;
    }
    settings.roots = nullptr;
    return server;
}

int32_t imageServerFetch(imageServer *server, const std::u16string &path)
{
    return server->handle->ops->fetch(server->handle, path.c_str());
}

void *imageServerInfo(imageServer *server, const std::u16string &path)
{
    fetchInfo *info = nullptr;
    // A nonzero answer means there is no information; the info pointer is handed back untyped.
    if (server->handle->ops->information(server->handle, path.c_str(), &info) != 0)
        return nullptr;
    return info;
}

bool imageServerWantsSymbols(imageServer *server) { return server->handle->wantSymbols != 0; }

void closeImageServer(imageServer *server)
{
    server->handle->ops->release(server->handle);
    delete server;
}

std::u16string widen(const std::string &text)
{
    std::u16string out;
    for (size_t i = 0; i < text.size();) {
        auto c = static_cast<unsigned char>(text[i]);
        // Lead bytes 0xC0 to 0xDF take one extra byte, 0xE0 to 0xEF two, and 0xF0 and up three. A
        // stray continuation byte (0x80 to 0xBF) gets none and is invalid.
        size_t extra = c >= 0xf0 ? 3 : c >= 0xe0 ? 2 : c >= 0xc0 ? 1 : 0;
        // 0x3f >> extra keeps the lead byte's payload bits: the masks are 0x1f, 0x0f and 0x07.
        uint32_t code = extra ? (c & (0x3f >> extra)) : c;
        bool valid = c < 0x80 || extra > 0;
        for (size_t k = 1; valid && k <= extra; ++k) {
            // A missing or wrong continuation byte turns only the lead byte into Latin-1; the
            // bytes after it are examined again from scratch.
            if (i + k >= text.size() || (static_cast<unsigned char>(text[i + k]) & 0xc0) != 0x80)
                valid = false;
            else
                code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3f);
        }
        if (!valid) {   // not UTF-8: the byte as Latin-1
            out.push_back(c);
            ++i;
            continue;
        }
        i += extra + 1;
        // Code points above the BMP become surrogate pairs. For example, U+1F600 minus 0x10000 is
        // 0xF600, giving 0xD83D and 0xDE00.
        if (code >= 0x10000) {
            code -= 0x10000;
            out.push_back(static_cast<char16_t>(0xd800 + (code >> 10)));
            out.push_back(static_cast<char16_t>(0xdc00 + (code & 0x3ff)));
        } else {
            out.push_back(static_cast<char16_t>(code));
        }
    }
    return out;
}

}  // namespace vxboot
