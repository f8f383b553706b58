// The host: its global options, the kernel it boots, and the clustex extension it loads.
#pragma once

#include <CLI/CLI.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "vxkernel.h"

namespace gridhost {

struct GlobalOptions {
    std::string provider = "LSF";
    std::string module = "lsfplug9";
    std::string host;
    int port = 0;
    std::string user;
    std::string passwordEnv;   // the name of the variable that holds the password, never the password
    std::string password;      // taken from that variable at the start (takePassword), wiped at the end
    int timeout = 30;
    std::string options;
    bool json = false;
    std::string logConfig;
};

// Reads a variable that holds a secret into value and removes it from the environment (its text overwritten
// first), so that no job, child or later reader of this process's environment sees it. False when it is not set.
bool takeVariable(const std::string &name, std::string &value);
// Takes the variable --password-env names into options.password.
void takePassword(GlobalOptions &options);
void wipe(std::string &secret);
// Makes --timeout the batch client's bound on each wait for its service (LSF_LOCAL_TIMEOUT) for this process and
// what it starts, unless LSF_LOCAL_TIMEOUT is set already; 0 keeps the client's default.
void boundBatchWaits(int seconds);

// Exit codes shared by the commands.
constexpr int exitOk = 0;
constexpr int exitFailure = 1;
constexpr int exitNotAvailable = 2;

// A booted kernel with an error context of the host's own; shut down when it goes.
class Host {
public:
    explicit Host(const GlobalOptions &options);
    ~Host();
    Host(const Host &) = delete;
    Host &operator=(const Host &) = delete;

    // Boots and applies --log-config, or without it sends lines of level WARN and above to standard error; false
    // (and a message printed) on failure.
    bool start();
    vxKernel *kernel() const { return kernel_; }
    vxErrorContext *errors() const { return errors_; }

    // clustex, loaded on first use; NULL when it cannot be found or built, or when the module of that name is
    // not the grid extension (its interfaces are checked before any call of its table; refused() says why).
    vxExtension *clustex();
    const std::string &refused() const { return refused_; }

    // Prints a failure: its status, the catalogue text and the reports the error context received.
    void printFailure(const std::string &what, vxStatus status);
    // The same for a command that ends before it has anything else to show: with --json first its object, the
    // command's name, the status and its text.
    void printCommandFailure(const char *command, const std::string &what, vxStatus status);

    // The grid's own messages, a provider's reasons among them, go to the kernel's default error context, which
    // shows them on standard error as they come. forgetGridReports empties it before a call; lastGridReport is
    // then the last report that call left there, if any.
    struct GridReport {
        vxStatus status;
        std::string text;
    };
    void forgetGridReports();
    std::optional<GridReport> lastGridReport() const;
    // Why a call failed: the text of the last report it left, else the text of its status.
    std::string gridReason(vxStatus status) const;

    const GlobalOptions &options;

private:
    vxKernel *kernel_ = nullptr;
    vxErrorContext *errors_ = nullptr;
    vxExtension *clustex_ = nullptr;
    bool clustexTried_ = false;
    std::string refused_;
};

// The kernel-extension interface a loaded module answers through its export vxextver ("" when it has none).
std::string extensionInterface(vxKernel *kernel, vxExtension *module);

// Text helpers.
std::string toUtf8(const char16_t *text, int32_t length);
std::u16string toUtf16(const std::string &text);
std::string statusText(vxKernel *kernel, vxStatus status);
std::string hexStatus(vxStatus status);

// Each command group registers its subcommands; `run` is set to the chosen command's body.
using CommandBody = std::function<int(Host &)>;
void addVersionCommand(CLI::App &app, CommandBody &run);
void addGridCommands(CLI::App &app, CommandBody &run);
void addJobCommands(CLI::App &app, CommandBody &run);
void addMetaCommands(CLI::App &app, CommandBody &run);

}  // namespace gridhost
