// The extension loader: finds NAME.so along VX_PATHLIST, then beside vxmain.so, and binds it.
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kernel_impl.h"

namespace vx {

std::string moduleFolder()
{
    // Asks the dynamic linker which loaded object holds this very function, so the answer is the
    // folder of vxmain.so wherever it was loaded from; with no answer, or a path with no slash, it
    // falls back to ".".
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void *>(&moduleFolder), &info) || !info.dli_fname)
        return ".";
    std::string path = info.dli_fname;
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

namespace {

using PlainFunction = int32_t (*)(void *, void *, void *, void *);

bool isFile(const std::string &path)
{
    // Only a regular file counts, so a folder or a missing path with the module's name is passed
    // over and the search moves to the next candidate.
    struct stat info{};
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// The candidate files for a module name, in search order.
std::vector<std::string> candidates(const std::string &fileName)
{
    // Folders in VX_PATHLIST are split on ';' and kept in order, with empty segments dropped, and
    // the module's own folder always comes last. Example: "/a;;/b" with "NAME.so" gives
    // "/a/NAME.so", "/b/NAME.so", then "<module folder>/NAME.so".
    std::vector<std::string> out;
    if (const char *list = std::getenv("VX_PATHLIST")) {
        std::string_view rest = list;
        while (!rest.empty()) {
            size_t semi = rest.find(';');
            std::string_view folder = rest.substr(0, semi);
            rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
            if (!folder.empty())
                out.push_back(std::string(folder) + "/" + fileName);
        }
    }
    out.push_back(moduleFolder() + "/" + fileName);
    return out;
}

// The one defined global function that a plain module exports ("initGrid" when there are several).
std::vector<std::string> exportedFunctions(const char *path)
{
    std::vector<std::string> names;
    // Reads the ELF section headers straight from the file instead of loading it. Any failure
    // (open, stat, a file smaller than an ELF header, mmap, wrong magic) gives an empty list,
    // which the caller treats as "no single export".
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return names;
    struct stat info{};
    if (fstat(fd, &info) != 0 || info.st_size < static_cast<off_t>(sizeof(ElfW(Ehdr)))) {
        close(fd);
        return names;
    }
    size_t size = static_cast<size_t>(info.st_size);
    void *map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    // The mapping stays valid after the descriptor is closed, so the descriptor is dropped at once
    // and only the mapping is released at the end.
    close(fd);
    if (map == MAP_FAILED)
        return names;
    const auto *base = static_cast<const unsigned char *>(map);
    const auto *header = reinterpret_cast<const ElfW(Ehdr) *>(base);
    // Tests that offset plus bytes fits in the file without adding them, so a huge offset from a
    // damaged header cannot wrap around and pass.
    auto inside = [size](size_t offset, size_t bytes) { return offset <= size && bytes <= size - offset; };
    if (std::memcmp(header->e_ident, ELFMAG, SELFMAG) == 0 && header->e_shentsize == sizeof(ElfW(Shdr)) &&
        inside(header->e_shoff, static_cast<size_t>(header->e_shnum) * sizeof(ElfW(Shdr)))) {
        const auto *sections = reinterpret_cast<const ElfW(Shdr) *>(base + header->e_shoff);
        for (int i = 0; i < header->e_shnum; ++i) {
            const ElfW(Shdr) &symtab = sections[i];
            // Only dynamic symbol tables are read, since those are what dlsym can find. The linked
            // string table must be a real section index, and both tables must lie inside the file.
            if (symtab.sh_type != SHT_DYNSYM || symtab.sh_link >= header->e_shnum || !symtab.sh_entsize)
                continue;
            const ElfW(Shdr) &strtab = sections[symtab.sh_link];
            if (!inside(symtab.sh_offset, symtab.sh_size) || !inside(strtab.sh_offset, strtab.sh_size))
                continue;
            const auto *symbols = reinterpret_cast<const ElfW(Sym) *>(base + symtab.sh_offset);
            size_t count = symtab.sh_size / symtab.sh_entsize;
            const char *strings = reinterpret_cast<const char *>(base + strtab.sh_offset);
            for (size_t s = 0; s < count; ++s) {
                const ElfW(Sym) &symbol = symbols[s];
                // Keeps functions defined in this file with global binding and default visibility.
                // A name index beyond the string table skips the symbol, and strnlen stops the
                // name at the table's end.
                if (ELF64_ST_TYPE(symbol.st_info) != STT_FUNC || symbol.st_shndx == SHN_UNDEF ||
                    (ELF64_ST_BIND(symbol.st_info) != STB_GLOBAL) ||
                    ELF64_ST_VISIBILITY(symbol.st_other) != STV_DEFAULT || symbol.st_name >= strtab.sh_size)
                    continue;
                std::string name(strings + symbol.st_name, strnlen(strings + symbol.st_name, strtab.sh_size - symbol.st_name));
                if (name != "_init" && name != "_fini")
                    names.push_back(name);
            }
        }
    }
    munmap(map, size);
    return names;
}

int32_t releaseExtension(vxExtension *extension)
{
    if (!extension)
        return VX_E_INVALID_PARM;
    // The handle is read before destroy runs, because destroy may free the record. The module is
    // closed only after destroy returns, because destroy can be code inside that module.
    void *module = extension->loaderModule;
    if (extension->destroy)
        extension->destroy(extension->self ? extension->self : extension);
    if (module)
        dlclose(module);
    return VX_OK;
}

int32_t plainEntry(vxExtension *extension, void *a1, void *a2, void *a3, void *a4)
{
    // reserved holds the export that loadExtension picked; the four arguments and the result pass
    // through unchanged.
    auto function = reinterpret_cast<PlainFunction>(extension->reserved);
    return function(a1, a2, a3, a4);
}

int32_t releasePlain(vxExtension *extension)
{
    if (!extension)
        return VX_E_INVALID_PARM;
    // The handle is saved first because the record is freed before the module is closed.
    void *module = extension->loaderModule;
    std::free(extension);
    if (module)
        dlclose(module);
    return VX_OK;
}

void fail(Kernel *kernel, vxErrorContext *errors, vxStatus status, const std::string &detail)
{
    // Without a context nothing is reported, not even to the kernel's default context.
    if (!errors)
        return;
    std::u16string line = osToUtf16(detail);
    reportTo(kernel, errors, 4, status);
    auto write = [&](const char16_t *format, ...) {
        va_list args;
        va_start(args, format);
        errors->ops->write(errors, 0, format, 0, args);
        va_end(args);
    };
    // The detail goes in with an explicit length through %.*s, so it needs no terminator and any
    // percent signs in it are printed, not read as format.
    write(u"loadExtension: %.*s", static_cast<int32_t>(line.size()), line.c_str());
}

}  // namespace

vxExtension *loadExtension(vxKernel *k, const char16_t *name, int32_t length, vxErrorContext *errors)
{
    auto *kernel = kernelOf(k);
    // The name is converted to the OS encoding; a length of zero or less reads up to the NUL.
    // Examples: "../x", "a/b" and ".cfg" are all refused.
    std::string moduleName = utf16ToOs(viewOf(name, length));
    // A module is named, never given as a path: no folder separators, nothing hidden.
    if (moduleName.empty() || moduleName.find('/') != std::string::npos || moduleName[0] == '.') {
        fail(kernel, errors, VX_E_INVALID_PARM, "invalid module name \"" + moduleName + "\"");
        return nullptr;
    }
    std::string path;
    // The first candidate that exists wins. If that file then fails to load, later folders are not
    // tried.
    for (const auto &candidate : candidates(moduleName + ".so"))
        if (isFile(candidate)) {
            path = candidate;
            break;
        }
    if (path.empty()) {
        fail(kernel, errors, VX_E_NOT_FOUND, "module " + moduleName + ".so not found");
        return nullptr;
    }
    // Clearing dlerror first means the message read after a failed dlopen belongs to this call.
    // RTLD_NOW makes unresolved symbols fail here rather than on first use, and RTLD_LOCAL keeps
    // the module's symbols out of the global scope.
    dlerror();
    void *module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        const char *why = dlerror();
        fail(kernel, errors, VX_E_OS_ERROR, path + ": " + (why ? why : "cannot load"));
        return nullptr;
    }

    // Exporting vxextent marks a full extension. A nonzero result from it unloads the module and
    // reports VX_E_OS_ERROR.
    auto entry = reinterpret_cast<vxExtEntFn>(dlsym(module, "vxextent"));
    if (entry) {
        if (entry(k) != 0) {
            dlclose(module);
            fail(kernel, errors, VX_E_OS_ERROR, path + ": vxextent failed");
            return nullptr;
        }
        if (auto version = reinterpret_cast<vxExtVerFn>(dlsym(module, "vxextver"))) {
            int32_t major = 0, minor = 0;
            version(k, &major, &minor);
        }
        // The factory is exported under the module's own name: NAME.so must export NAME.
        auto factory = reinterpret_cast<vxExtFactoryFn>(dlsym(module, moduleName.c_str()));
        if (!factory) {
            dlclose(module);
            fail(kernel, errors, VX_E_NOT_FOUND, path + ": no factory " + moduleName);
            return nullptr;
        }
        auto *extension = static_cast<vxExtension *>(factory(k, errors));
        if (!extension) {
            dlclose(module);
            return nullptr;   // the factory reported why
        }
        // The loader fields are stamped after the factory returns, so a later release runs the
        // extension's destroy and then unloads the module.
        extension->loaderModule = module;
        extension->loaderKernel = k;
        extension->release = releaseExtension;
        return extension;
    }

    // A plain module: its single export (a plug-in's initGrid) is reached through the record's entry.
    std::vector<std::string> functions = exportedFunctions(path.c_str());
    std::string chosen;
    // Example: exports {f} pick f; {initGrid, helper} pick initGrid; {a, b} or none leave chosen
    // empty and fail.
    if (functions.size() == 1)
        chosen = functions.front();
    else
        for (const auto &function : functions)
            if (function == "initGrid")
                chosen = function;
    void *function = chosen.empty() ? nullptr : dlsym(module, chosen.c_str());
    if (!function) {
        dlclose(module);
        fail(kernel, errors, VX_E_NOT_FOUND, path + ": no single exported function");
        return nullptr;
    }
    // calloc zeroes every field that is not set below. self points at the record itself, which
    // lets releasePlain free it directly.
    auto *extension = static_cast<vxExtension *>(std::calloc(1, sizeof(vxExtension)));
    if (!extension) {
        dlclose(module);
        fail(kernel, errors, VX_E_NOMEM, path);
        return nullptr;
    }
    extension->loaderModule = module;
    extension->loaderKernel = k;
    extension->release = releasePlain;
    extension->self = extension;
    extension->entry = plainEntry;
    extension->reserved = function;
    return extension;
}

}  // namespace vx
