// Options: OSENV.NAME reads the environment, other names the kernel's own table; registered objects.
#include <cstdlib>
#include <cstring>

#include "kernel_impl.h"

namespace vx {
namespace {

// A name with this exact, case-sensitive prefix is read from the process environment and never
// from the option table.
constexpr std::u16string_view envPrefix = u"OSENV.";

// *bytes is in and out: the capacity goes in, and the needed size in bytes comes back even on
// failure. The terminator is not counted and is written only when two bytes are spare. For
// example, "ab" needs 4; a capacity of 4 gets no terminator and a capacity of 6 gets one.
vxStatus giveText(std::u16string_view value, void *buffer, int32_t *bytes)
{
    int32_t needed = static_cast<int32_t>(value.size() * 2);
    int32_t capacity = *bytes;
    *bytes = needed;
    if (capacity < needed || (!buffer && needed > 0))
        return VX_E_BUFFER_TOO_SMALL;
    if (needed)
        std::memcpy(buffer, value.data(), static_cast<size_t>(needed));
    if (capacity >= needed + 2)
        static_cast<char16_t *>(buffer)[value.size()] = u'\0';   // a terminator when there is room
    return VX_OK;
}

}  // namespace

vxStatus getOption(vxKernel *k, const char16_t *name, int32_t length, int32_t kind, void *buffer, int32_t *bytes)
{
    auto *kernel = kernelOf(k);
    if (!name || length <= 0 || !bytes)
        return VX_E_INVALID_PARM;
    std::u16string_view key(name, static_cast<size_t>(length));
    if (kind == VX_OPTION_TEXT) {
        // The rest of the name is converted to the OS encoding for getenv. A bare "OSENV." leaves
        // an empty name, which is answered VX_E_NOT_FOUND without calling getenv.
        if (key.substr(0, envPrefix.size()) == envPrefix) {
            std::string variable = utf16ToOs(key.substr(envPrefix.size()));
            const char *value = variable.empty() ? nullptr : std::getenv(variable.c_str());
            if (!value)
                return VX_E_NOT_FOUND;
            return giveText(osToUtf16(value), buffer, bytes);
        }
        // The value is copied under the lock, so giveText runs unlocked on a copy that a
        // concurrent setOption cannot change.
        std::u16string value;
        {
            std::lock_guard guard(kernel->optionsMutex);
            auto found = kernel->options.find(std::u16string(key));
            if (found == kernel->options.end())
                return VX_E_NOT_FOUND;
            value = found->second;
        }
        return giveText(value, buffer, bytes);
    }
    if (kind == VX_OPTION_OBJECT) {
        void *object;
        {
            std::lock_guard guard(kernel->optionsMutex);
            auto found = kernel->registered.find(std::u16string(key));
            if (found == kernel->registered.end())
                return VX_E_NOT_FOUND;
            object = found->second.object;
        }
        // The answer is the registered pointer itself, copied into buffer. It needs sizeof(void *)
        // bytes, reported through *bytes as with text.
        int32_t capacity = *bytes;
        *bytes = static_cast<int32_t>(sizeof object);
        if (!buffer || capacity < static_cast<int32_t>(sizeof object))
            return VX_E_BUFFER_TOO_SMALL;
        std::memcpy(buffer, &object, sizeof object);
        return VX_OK;
    }
    return VX_E_INVALID_PARM;
}

vxStatus setOption(vxKernel *k, const char16_t *name, int32_t length, const char16_t *value, int32_t valueLength)
{
    auto *kernel = kernelOf(k);
    if (!name || length <= 0 || (!value && valueLength > 0) || valueLength < 0)
        return VX_E_INVALID_PARM;
    std::lock_guard guard(kernel->optionsMutex);
    // A null value with length 0 stores an empty string; an existing value under the same name is
    // replaced.
    kernel->options[std::u16string(name, static_cast<size_t>(length))] =
        value ? std::u16string(value, static_cast<size_t>(valueLength)) : std::u16string();
    return VX_OK;
}

vxStatus registerObject(vxKernel *k, const char16_t *name, int32_t length, int32_t kind1, int32_t kind2, void *object)
{
    auto *kernel = kernelOf(k);
    if (!name || length <= 0)
        return VX_E_INVALID_PARM;
    std::lock_guard guard(kernel->optionsMutex);
    // A null object unregisters the name, and succeeds even when nothing was registered under it.
    if (!object) {
        kernel->registered.erase(std::u16string(name, static_cast<size_t>(length)));
        return VX_OK;
    }
    kernel->registered[std::u16string(name, static_cast<size_t>(length))] = RegisteredObject{kind1, kind2, object};
    return VX_OK;
}

}  // namespace vx
