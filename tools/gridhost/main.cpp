// gridhost: boots a kernel, loads clustex and runs one command of the grid operation table.
#include <iostream>

#include "host.h"
#include "job_options.h"

int main(int argc, char **argv)
{
    using namespace gridhost;
    GlobalOptions options;
    CLI::App app{"gridhost: a command-line host for the clustex grid extension"};
    app.add_option("--provider", options.provider, "grid provider name")->capture_default_str();
    app.add_option("--module", options.module, "provider plug-in module, or java:CLASS for a Java provider class")
        ->capture_default_str();
    app.add_option("--host", options.host, "provider host");
    app.add_option("--port", options.port, "provider port")->check(CLI::Range(0, 65535));
    app.add_option("--user", options.user, "user name");
    app.add_option("--password-env", options.passwordEnv, "environment variable that holds the password");
    // The option pointer is kept so that only an explicitly given --timeout bounds batch waits;
    // the captured default value alone does not.
    CLI::Option *timeout = app.add_option("--timeout", options.timeout, "seconds to wait")
                               ->capture_default_str()
                               ->check(CLI::NonNegativeNumber);
    app.add_option("--options", options.options, "provider option text");
    app.add_flag("--json", options.json, "print one JSON object");
    app.add_option("--log-config", options.logConfig, "logging configuration file")->check(CLI::ExistingFile);
    // run is handed to each add*Commands call. Later it is called only if it holds a body.
    app.require_subcommand(1);

    CommandBody run;
    addVersionCommand(app, run);
    addGridCommands(app, run);
    addJobCommands(app, run);
    addMetaCommands(app, run);

    std::vector<std::string> commandWords;
    try {
        // The parser sees only the arguments before the first "--"; the words after it go to
        // giveCommandWords once the subcommand is known.
        app.parse(splitCommandWords(argc, argv, commandWords), argv);
        giveCommandWords(app, commandWords);
    } catch (const CLI::ParseError &error) {
        // app.exit prints the parse error or the help text and returns the matching exit code.
        return app.exit(error);
    }
    takePassword(options);
    if (timeout->count() > 0)
        boundBatchWaits(options.timeout);
    int code = exitFailure;
    {
        Host host(options);
        if (host.start() && run)
            code = run(host);
    }
    wipe(options.password);
    return code;
}
