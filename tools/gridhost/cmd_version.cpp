// gridhost version: the kernel's version, and both version queries of clustex when it can be loaded.
#include <iostream>

#include "host.h"
#include "output.h"

namespace gridhost {
namespace {

// Joins the three parts with dots, e.g. 2, 10 and 3 give "2.10.3".
std::string versionText(int32_t major, int32_t minor, int32_t patch)
{
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

int runVersion(Host &host)
{
    vxKernel *kernel = host.kernel();
    int32_t major = 0, minor = 0, patch = 0;
    // The kernel is asked first, so its version is shown even when clustex is absent or refused.
    kernel->ops->getVersion(kernel, &major, &minor, &patch);
    std::string kernelVersion = versionText(major, minor, patch);

    vxExtension *grid = host.clustex();
    JsonObject json;
    json.text("command", "version").text("kernelVersion", kernelVersion);
    if (!grid) {
        // A module named clustex that is not the grid extension is an error; no clustex at all is not.
        std::string message = host.refused().empty() ? "clustex was not found" : host.refused();
        if (host.options.json) {
            json.add("clustex", "null").text("message", message);
            std::cout << json.str() << "\n";
        } else {
            std::cout << "VX kernel version " << kernelVersion << "\n" << message << "\n";
        }
        // Only a refused module makes this exitFailure; with no clustex the command still succeeds
        // with the kernel's version alone.
        return host.refused().empty() ? exitOk : exitFailure;
    }
    // The extension's functions take self when it is set, else the extension record itself, the
    // same rule notTheGridExtension in host.cpp follows.
    void *self = grid->self ? grid->self : grid;
    int32_t iMajor = 0, iMinor = 0, iPatch = 0, gMajor = 0, gMinor = 0, gPatch = 0;
    // A table without the entry counts as VX_E_NOT_FOUND, so it fails the same way as a query that
    // answered an error.
    vxStatus interfaceStatus = grid->getInterfaceVersion ? grid->getInterfaceVersion(self, &iMajor, &iMinor, &iPatch)
                                                         : VX_E_NOT_FOUND;
    vxStatus gridStatus = grid->getVersion ? grid->getVersion(self, &gMajor, &gMinor, &gPatch) : VX_E_NOT_FOUND;
    if (interfaceStatus || gridStatus) {
        // When both queries fail, the interface query's status is the one reported.
        host.printFailure("version query failed", interfaceStatus ? interfaceStatus : gridStatus);
        return exitFailure;
    }
    // extensionInterface gives "" for a module without vxextver, so this field can be empty in
    // both outputs.
    std::string extension = extensionInterface(kernel, grid);
    if (host.options.json) {
        json.text("interfaceVersion", versionText(iMajor, iMinor, iPatch))
            .text("gridVersion", versionText(gMajor, gMinor, gPatch))
            .text("extensionInterface", extension);
        std::cout << json.str() << "\n";
    } else {
        std::cout << "VX kernel version " << kernelVersion << "\n"
                  << "clustex interface version " << versionText(iMajor, iMinor, iPatch) << "\n"
                  << "clustex grid version " << versionText(gMajor, gMinor, gPatch) << "\n"
                  << "clustex extension interface " << extension << "\n";
    }
    return exitOk;
}

}  // namespace

void addVersionCommand(CLI::App &app, CommandBody &run)
{
    auto *command = app.add_subcommand("version", "both version queries");
    // The callback only chooses the body; run is called with a Host by whoever parsed the command
    // line.
    command->callback([&run] { run = runVersion; });
}

}  // namespace gridhost
