// vxBoot: cleans the kernel's variables, searches the routes for the kernel main library, binds it and boots.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "boot_impl.h"
#include "vxboot.h"

namespace vxboot {
namespace {

// The text after the marker is what setinstallpath receives; it is empty unless the program file is patched.
__attribute__((used)) char installArea[1024] = "Install_VXPATH=0";
// The marker "Install_VXPATH=0" is 16 characters long, so installArea + 16 is the text after it.
constexpr size_t installMarkerLength = 16;

// Failed attempts write their text into this buffer. When the caller gave an error buffer, this
// size is the capacity each step starts with.
constexpr int32_t messageSize = 8192;
// In pathListOf, a value that would push the joined list past this limit is skipped whole, not
// cut.
constexpr size_t pathListLimit = 32766;
// A VXMAIN value longer than this is ignored, and the search goes on with the path variables.
constexpr size_t mainVariableLimit = 2048;
// WUSEIS must be shorter than this many bytes before its characters are counted.
constexpr size_t useImageServerLimit = 32;

// One record, one message and one options block serve the whole process; each vxBoot call clears
// and refills them.
char message[messageSize];
vxBootRecord record;
void *bootOptions = nullptr;

// Image-server route: each "-set" option name and the variable that receives its value.
const bootOption bootOptionTable[] = {
    {"vxopt", "VX_CMDLINE_OPTIONS"}, {"wvxpath", "CMDLINE_VXPATH"}, {"VXDEBUG", "VXDEBUG"},
    {"vxdebug", "VXDEBUG"},          {"VXMAINNAME", "VXMAINNAME"},  {"vxmainname", "VXMAINNAME"},
    {"vxconfig", "VXCONFIG"},
};
// Cleared before every search; the option names are not used.
const bootOption bootCleanTable[] = {
    {"vxopt", "VX_CMDLINE_OPTIONS"}, {"vxpathlist", "VX_PATHLIST"}, {"wvxpath", "CMDLINE_VXPATH"},
    {"def", "VX_Default_Options"},
};

using vxBoot6Fn = vxKernel *(*)(int32_t, char **, char *, int32_t *, vxBootRecord *, vxBootHook, void *, void *);
using setInstallPathFn = void (*)(const char *);

// Copies a text into the caller's buffer: at most capacity - 1 bytes and a terminator; capacity := bytes copied.
void giveError(const char *text, char *buffer, int32_t *capacity)
{
    // Nothing is written when there is no buffer, no capacity, or a capacity that is not positive.
    if (!buffer || !capacity || *capacity <= 0)
        return;
    // Example: with capacity 10 and a 30-byte text, 9 bytes and the terminator are copied, and
    // capacity becomes 9.
    size_t n = std::min(std::strlen(text), static_cast<size_t>(*capacity - 1));
    std::memcpy(buffer, text, n);
    buffer[n] = '\0';
    *capacity = static_cast<int32_t>(n);
}

// The kernel library's file name: the debug build when VXDEBUG has a value.
std::string kernelFileName()
{
    std::string value;
    // VXDEBUG set to the empty text counts as unset.
    return getVariable("VXDEBUG", value) && !value.empty() ? "vxmaind.so" : "vxmain.so";
}

// The values of the variables, each present one followed by ';'; DEF_VXPATH is emptied once read.
std::string pathListOf(std::initializer_list<const char *> names)
{
    // Example: VXPATH "/a", DEF_VXPATH "/b" and VXPATHIA32 unset give "/a;/b;". The empty entry
    // after the last ';' is skipped by loadKernelLibrary.
    std::string list;
    for (const char *name : names) {
        std::string value;
        bool present = getVariable(name, value);
        // DEF_VXPATH is emptied whenever it is set, even when its value is not added, so any later
        // pathListOf call reads it as empty.
        if (std::strcmp(name, "DEF_VXPATH") == 0 && present)
            setVariable(name, "");
        if (present && !value.empty() && list.size() + value.size() + 1 <= pathListLimit)
            list += value + ";";
    }
    return list;
}

// The folder of the running program, followed by core/zolext.
std::string programFolderRoute()
{
    char path[4096];
    // readlink does not add a terminator, so the length n builds the string. A failure gives an
    // empty route, and that step is skipped.
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0)
        return {};
    std::string program(path, static_cast<size_t>(n));
    // Example: "/opt/x/bin/prog" gives the route "/opt/x/bin/core/zolext".
    return program.substr(0, program.rfind('/') + 1) + "core/zolext";
}

bool imageServerRoute(int32_t count, char **argv, loaderState &state)
{
    // When the fetch library or its open fails, this route returns false and the normal route
    // runs.
    imageServer *server = openImageServer(count, argv, 1);
    if (!server)
        return false;
    // Only this route applies the -set names of bootOptionTable; normalRoute passes no table, so
    // there only -rtrace takes effect.
    setBootOptions(count, argv, bootOptionTable, static_cast<int>(std::size(bootOptionTable)));
    for (int32_t i = 1; i + 1 < count; ++i) {
        if (!argv[i] || std::strcmp(argv[i], "-zolhost") != 0 || !argv[i + 1])
            continue;
        std::u16string file = widen(argv[i + 1]);
        imageServerFetch(server, file);
        if (imageServerWantsSymbols(server) && file.size() >= 3)
            imageServerFetch(server, file.substr(0, file.size() - 3) + u"pdb");
    }
    state.fileName = kernelFileName();
    // This route reads six variables; the normal route reads three.
    std::string list = pathListOf({"PRE_VXPATH", "CMDLINE_VXPATH", "VXPATH", "DEF_VXPATH", "VXPATHIA32", "POST_VXPATH"});
    bool loaded = loadKernelLibrary(server, list, state);
    // On success the list that worked is published in VX_PATHLIST. On failure the message capacity
    // goes back to what this route started with.
    if (loaded)
        setVariable("VX_PATHLIST", list);
    else
        state.record->messageCapacity = state.stepCapacity;
    // The server is released whether or not the library loaded.
    closeImageServer(server);
    return loaded;
}

bool normalRoute(int32_t count, char **argv, loaderState &state, int32_t fullCapacity)
{
    // Each step gives the next attempts the full message capacity again, so their failure text
    // replaces the earlier text instead of fitting into leftover room.
    auto step = [&] {
        state.stepCapacity = fullCapacity;
        state.record->messageCapacity = fullCapacity;
    };
    step();
    setBootOptions(count, argv, nullptr, 0);
    state.fileName = kernelFileName();
    // Only the first -setvxpath counts. If its list loads nothing, the loop stops and VXMAIN is
    // tried next.
    for (int32_t i = 0; i + 1 < count; ++i) {
        if (argv[i] && std::strcmp(argv[i], "-setvxpath") == 0 && argv[i + 1]) {
            if (loadKernelLibrary(nullptr, argv[i + 1], state))
                return true;
            break;
        }
    }
    std::string value;
    // VXMAIN is used as a path list itself; on success VX_PATHLIST is not set.
    if (getVariable("VXMAIN", value) && !value.empty() && value.size() <= mainVariableLimit) {
        step();
        if (loadKernelLibrary(nullptr, value, state))
            return true;
    }
    step();
    std::string list = pathListOf({"VXPATH", "DEF_VXPATH", "VXPATHIA32"});
    if (loadKernelLibrary(nullptr, list, state)) {
        setVariable("VX_PATHLIST", list);
        return true;
    }
    step();
    std::string folder = programFolderRoute();
    if (!folder.empty() && loadKernelLibrary(nullptr, folder, state)) {
        setVariable("VX_PATHLIST", folder);
        return true;
    }
    // The message now holds the text of the last failed attempt.
    return false;
}

bool findKernelLibrary(int32_t count, char **argv, vxBootRecord *bootRecord)
{
    // Clears variables left from an earlier boot so that stale values are not read. Only variables
    // that are set are touched, and they are set to the empty text, not removed.
    for (const auto &row : bootCleanTable)
        if (std::string value; getVariable(row.variable, value))
            setVariable(row.variable, "");
    loaderState state{bootRecord, bootRecord->messageCapacity, {}};
    int32_t fullCapacity = bootRecord->messageCapacity;
    std::string useImageServer;
    // The image-server route is taken when WUSEIS holds exactly three characters (in under 32
    // bytes), or when the command line begins "-set imgsrv".
    bool imageRoute = (getVariable("WUSEIS", useImageServer) && useImageServer.size() < useImageServerLimit &&
                       characterCount(useImageServer) == 3) ||
                      (count > 2 && argv[1] && argv[2] && std::strcmp(argv[1], "-set") == 0 &&
                       std::strcmp(argv[2], "imgsrv") == 0);
    if (imageRoute && imageServerRoute(count, argv, state))
        return true;
    return normalRoute(count, argv, state, fullCapacity);
}

// A failed attempt's text: the system's text, ":  " and the candidate (or the file name alone).
void attemptFailed(loaderState &state, const std::string &candidate, const char *systemText)
{
    // The room comes from the step's starting capacity, not from what earlier failures left, so
    // each failure writes its message from the start.
    int32_t capacity = state.stepCapacity;
    if (!systemText || !*systemText || capacity <= 0)
        return;
    std::string text = systemText;
    // A text whose second-to-last character is '.' loses its last two characters.
    if (text.size() >= 2 && text[text.size() - 2] == '.')
        text.resize(text.size() - 2);
    size_t room = static_cast<size_t>(capacity);
    if (text.size() > room - 1)
        text.resize(room - 1);
    // Example: with capacity 100 and a 40-character text, ":  " makes 43. A candidate of up to 56
    // characters fits (43 + 56 + 1 = 100). A longer candidate is left out, and the file name is
    // not added either, since 43 + 256 exceeds 100.
    if (text.size() + 4 <= room) {
        text += ":  ";
        if (text.size() + candidate.size() + 1 <= room)
            text += candidate;
        else if (text.size() + 256 <= room)
            text += state.fileName;
    }
    // The terminator is copied too; messageCapacity becomes the text's length.
    std::memcpy(state.record->message, text.c_str(), text.size() + 1);
    state.record->messageCapacity = static_cast<int32_t>(text.size());
}

}  // namespace

bool loadKernelLibrary(imageServer *server, const std::string &pathList, loaderState &state)
{
    size_t start = 0;
    // The comparison uses <= so the entry after the last ';' is read. An empty list gives a single
    // empty entry and returns false.
    while (start <= pathList.size()) {
        size_t end = pathList.find(';', start);
        if (end == std::string::npos)
            end = pathList.size();
        std::string entry = pathList.substr(start, end - start);
        start = end + 1;
        if (entry.empty())
            continue;
        std::string candidate = entry + "/" + state.fileName;
        std::u16string candidate16 = widen(candidate);
        if (server) {
            imageServerFetch(server, candidate16);
            if (imageServerWantsSymbols(server))
                imageServerFetch(server, candidate16.substr(0, candidate16.size() - 3) + u"pdb");
        }
        // RTLD_NOW resolves every symbol at load time, so a library with missing dependencies
        // fails here and the next entry is tried. RTLD_LOCAL keeps its symbols out of the global
        // namespace.
        void *module = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!module) {
            attemptFailed(state, candidate, dlerror());
            continue;
        }
        // setinstallpath is optional; when present, it receives the text after the install marker.
        if (auto setInstallPath = reinterpret_cast<setInstallPathFn>(dlsym(module, "setinstallpath")))
            setInstallPath(installArea + installMarkerLength);
        // Clears any pending error, so the text read after a failed dlsym belongs to that dlsym.
        dlerror();
        void *boot = dlsym(module, "vxBoot6");
        if (!boot) {
            const char *text = dlerror();
            attemptFailed(state, candidate, text ? text : "vxBoot6 not found");
            dlclose(module);
            continue;
        }
        // On success the record gets the entry point, the handle, the optional usage table, and
        // the UTF-16 file name cut to fit the record's array.
        vxBootRecord *r = state.record;
        r->boot = boot;
        r->module = module;
        r->usageTable = dlsym(module, "__usage_data_table");
        void *info = server ? imageServerInfo(server, candidate16) : nullptr;
        r->imageInfo = info ? static_cast<char *>(info) + 60 : nullptr;
        size_t n = std::min(candidate16.size(), std::size(r->fileName) - 1);
        std::memcpy(r->fileName, candidate16.data(), n * sizeof(char16_t));
        r->fileName[n] = 0;
        return true;
    }
    return false;
}

void freeBootOptions()
{
    // free accepts null, so calling this twice is harmless.
    std::free(bootOptions);
    bootOptions = nullptr;
}

void setBootOptions(int32_t count, char **argv, const bootOption *table, int rows)
{
    // "-rtrace V" sets VX_RTRACE_ON. "-set NAME V" sets the table's variable for NAME. An
    // unmatched NAME consumes only itself, so the word after it is scanned as an ordinary
    // argument.
    for (int32_t i = 0; i < count; ++i) {
        if (!argv[i])
            continue;
        if (std::strcmp(argv[i], "-rtrace") == 0 && i + 1 < count && argv[i + 1]) {
            setVariable("VX_RTRACE_ON", argv[++i]);
        } else if (std::strcmp(argv[i], "-set") == 0 && i + 1 < count && argv[i + 1]) {
            const char *name = argv[++i];
            for (int row = 0; row < rows; ++row) {
                if (std::strcmp(table[row].name, name) == 0 && i + 1 < count && argv[i + 1]) {
                    setVariable(table[row].variable, argv[++i]);
                    break;
                }
            }
        }
    }
}

bool getVariable(const char *name, std::string &value)
{
    const char *text = std::getenv(name);
    if (!text)
        return false;
    value = text;
    return true;
}

// The value overwrites any existing one.
void setVariable(const char *name, const std::string &value) { setenv(name, value.c_str(), 1); }

size_t characterCount(const std::string &text)
{
    size_t count = 0;
    for (unsigned char c : text)
        if ((c & 0xc0) != 0x80)
            ++count;
    return count;
}

}  // namespace vxboot

vxKernel *vxBoot(int32_t count, char **argv, char *errorBuffer, int32_t *capacity)
{
    using namespace vxboot;
    std::memset(&record, 0, sizeof record);
    message[0] = '\0';
    record.message = message;
    // Without a caller buffer the capacity is zero, so attemptFailed records no text.
    record.messageCapacity = capacity && *capacity > 0 ? messageSize : 0;
    freeBootOptions();
    // The options block is freed on each failure path below; after a successful boot it is kept
    // until vxShutdown calls freeBootOptions.
    bootOptions = std::calloc(1, 48);
    if (!bootOptions) {
        giveError("vxBoot Failure: Malloc Failure boot options", errorBuffer, capacity);
        return nullptr;
    }
    record.options = bootOptions;
    if (!findKernelLibrary(count, argv, &record)) {
        // The text of the last failed attempt goes to the caller's buffer.
        giveError(message, errorBuffer, capacity);
        freeBootOptions();
        return nullptr;
    }
    auto boot6 = reinterpret_cast<vxBoot6Fn>(record.boot);
    // The kernel receives bootHook, which keeps the process's current kernel, and writes its own
    // errors into the caller's buffer.
    vxKernel *kernel = boot6(count, argv, errorBuffer, capacity, &record, bootHook, nullptr, nullptr);
    if (!kernel) {
        // When the kernel's boot fails, the library is unloaded and the options freed; on success
        // both stay until vxShutdown.
        dlclose(record.module);
        freeBootOptions();
    }
    return kernel;
}
