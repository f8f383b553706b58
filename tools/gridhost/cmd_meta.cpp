// gridhost meta and gridhost apps: the grid server definition of an application server, and the grid
// applications a user may use with a client program, read through clustex from the metadata server.
#include <iostream>
#include <vector>

#include "gridparms.h"
#include "host.h"
#include "metainfo.h"
#include "output.h"

namespace gridhost {
namespace {

// One instance serves both meta and apps, since addMetaCommands binds both subcommands to the same
// static args. An empty optionSet is passed to getMetaInfo2 as null, and an empty user selects
// getGridApps instead of getGridAppsForUser.
struct MetaArgs {
    std::string appServer;
    std::string optionSet;
    std::string client;
    std::string user;
    bool alt = false;
};

// A metaText with a null text gives an empty string; otherwise its length bounds the conversion.
std::string textOf(const metaText &t) { return t.text ? toUtf8(t.text, t.length) : std::string(); }

// The instance of clustex; NULL (the failure printed, and with --json the command's object) without one.
gridParms *gridOf(Host &host, const char *command)
{
    vxExtension *ext = host.clustex();
    if (!ext) {
        host.printCommandFailure(command, "clustex cannot be loaded", VX_E_NOT_FOUND);
        return nullptr;
    }
    // The extension's self pointer is taken as the gridParms when it is set; otherwise the
    // extension itself is.
    return reinterpret_cast<gridParms *>(ext->self ? ext->self : ext);
}

int runMeta(Host &host, const MetaArgs &args)
{
    gridParms *gp = gridOf(host, "meta");
    if (!gp)
        return exitFailure;
    std::u16string appServer = toUtf16(args.appServer);
    std::u16string optionSet = toUtf16(args.optionSet);
    // The record is zeroed and its size is set to META_INFO_FULL_SIZE before getMetaInfo2 fills
    // it.
    metaInfo info{};
    info.size = META_INFO_FULL_SIZE;
    vxStatus status = gp->table.getMetaInfo2(gp, appServer.data(), static_cast<int32_t>(appServer.size()),
                                             optionSet.empty() ? nullptr : optionSet.data(),
                                             static_cast<int32_t>(optionSet.size()),
                                             args.alt ? META_FLAG_CONNECT_ALT : 0u, &info, host.errors());
    // A failed read still gives one JSON object with command, appServer and the status. freeMeta
    // runs on this path too, so whatever the call left in the record is released.
    if (status != VX_OK) {
        if (host.options.json) {
            JsonObject json;
            json.text("command", "meta").text("appServer", args.appServer);
            std::cout << addStatus(json, host.kernel(), status).str() << "\n";
        }
        host.printFailure("getMetaInfo2", status);
        gp->table.freeMeta(gp, &info);
        return exitFailure;
    }
    // The password is shown only as present or absent: it is a credential, even in its stored form.
    const std::pair<const char *, std::string> fields[] = {
        {"providerName", textOf(info.providerName)}, {"host", textOf(info.host)},
        {"port", std::to_string(info.port)},         {"user", textOf(info.user)},
        {"module", textOf(info.module)},             {"gridOpts", textOf(info.gridOpts)},
        {"resources", textOf(info.resources)},       {"command", textOf(info.command)},
        {"zolOpts", textOf(info.zolOpts)},           {"workloads", textOf(info.workloads)},
        {"authDomain", textOf(info.authDomain)},     {"authType", textOf(info.authType)},
    };
    // Only the length is read, so the password text itself never reaches the output.
    bool hasPassword = info.password.length > 0;
    if (host.options.json) {
        JsonObject json;
        json.text("command", "meta").text("appServer", args.appServer);
        // Port is added as a bare JSON number, while every other field is added as quoted text.
        for (const auto &[key, value] : fields)
            if (std::string(key) == "port")
                json.add(key, value);
            else
                json.text(key, value);
        json.add("passwordSet", hasPassword ? "true" : "false");
        // The extended attributes are built by hand as one JSON object, with a null name or value
        // becoming an empty string. For example, two attributes a=1 and b=2 give {"a": "1", "b":
        // "2"}.
        std::string ext = "{";
        for (uint32_t i = 0; i < info.numExtAttrs; ++i) {
            if (i)
                ext += ", ";
            ext += jsonQuote(info.extNames[i] ? toUtf8(info.extNames[i], -1) : "") + ": " +
                   jsonQuote(info.extValues[i] ? toUtf8(info.extValues[i], -1) : "");
        }
        json.add("extendedAttributes", ext + "}");
        std::cout << json.str() << "\n";
    } else {
        for (const auto &[key, value] : fields)
            std::cout << key << ": " << value << "\n";
        std::cout << "password: " << (hasPassword ? "(set)" : "") << "\n";
        for (uint32_t i = 0; i < info.numExtAttrs; ++i)
            std::cout << "extended attribute: " << (info.extNames[i] ? toUtf8(info.extNames[i], -1) : "") << " = "
                      << (info.extValues[i] ? toUtf8(info.extValues[i], -1) : "") << "\n";
    }
    // The record is freed only after printing, because the extended names and values are read from
    // it directly.
    gp->table.freeMeta(gp, &info);
    return exitOk;
}

int runApps(Host &host, const MetaArgs &args)
{
    gridParms *gp = gridOf(host, "apps");
    if (!gp)
        return exitFailure;
    std::u16string appServer = toUtf16(args.appServer);
    std::u16string client = toUtf16(args.client);
    std::u16string user = toUtf16(args.user);
    uint32_t flags = args.alt ? META_FLAG_CONNECT_ALT : 0u;
    uint64_t count = 0;
    char16_t **names = nullptr;
    // With no --user, getGridApps asks for the metadata connection's own user. Otherwise
    // getGridAppsForUser is given the named user and a null first argument.
    vxStatus status =
        args.user.empty()
            ? gp->table.getGridApps(gp, appServer.data(), static_cast<int32_t>(appServer.size()), client.data(),
                                    static_cast<int32_t>(client.size()), flags, &count, &names, host.errors())
            : gp->table.getGridAppsForUser(gp, nullptr, appServer.data(), static_cast<int32_t>(appServer.size()),
                                           client.data(), static_cast<int32_t>(client.size()), user.data(),
                                           static_cast<int32_t>(user.size()), flags, &count, &names, host.errors());
    std::vector<std::string> apps;
    // A null names array yields no entries even if count is nonzero.
    for (uint64_t i = 0; names && i < count; ++i)
        apps.push_back(names[i] ? toUtf8(names[i], -1) : "");
    // The names are copied first, so the list is freed whatever the status, before anything is
    // printed.
    gp->table.freeGridApps(gp, count, names);
    // Output comes before the status check, so a failed call still prints whatever names it
    // returned. In JSON mode that includes the status and its text; the failure is then reported
    // and the command exits with exitFailure.
    if (host.options.json) {
        std::string list = "[";
        for (size_t i = 0; i < apps.size(); ++i)
            list += (i ? ", " : "") + jsonQuote(apps[i]);
        JsonObject json;
        json.text("command", "apps").text("appServer", args.appServer).text("client", args.client);
        json.add("apps", list + "]").text("status", hexStatus(status)).text("statusText", statusText(host.kernel(), status));
        std::cout << json.str() << "\n";
    } else {
        for (const auto &app : apps)
            std::cout << app << "\n";
    }
    if (status != VX_OK) {
        host.printFailure(args.user.empty() ? "getGridApps" : "getGridAppsForUser", status);
        return exitFailure;
    }
    return exitOk;
}

}  // namespace

void addMetaCommands(CLI::App &app, CommandBody &run)
{
    // The arguments are static because CLI11 writes into them while parsing and the run body reads
    // them later. This is also why meta and apps share the same fields.
    static MetaArgs args;
    auto *meta = app.add_subcommand("meta", "getMetaInfo2: the grid server definition of an application server");
    meta->add_option("APPSERVER", args.appServer, "application server name")->required();
    meta->add_option("--option-set", args.optionSet, "grid application (option set) to merge");
    meta->add_flag("--alt", args.alt, "connect with the alternative connect operation");
    // Only the parsed subcommand's callback runs, so run holds exactly one body, and that body is
    // called later with the Host.
    meta->callback([&run] { run = [](Host &host) { return runMeta(host, args); }; });

    auto *apps = app.add_subcommand("apps", "getGridApps / getGridAppsForUser: a user's grid applications");
    apps->add_option("APPSERVER", args.appServer, "application server name")->required();
    apps->add_option("CLIENT", args.client, "client program name")->required();
    apps->add_option("--user", args.user, "user name (default: the metadata connection's user)");
    apps->add_flag("--alt", args.alt, "connect with the alternative connect operation");
    apps->callback([&run] { run = [](Host &host) { return runApps(host, args); }; });
}

}  // namespace gridhost
