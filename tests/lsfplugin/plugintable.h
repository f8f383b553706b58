// A plug-in module loaded and driven through its table, as clustex drives it, on a private local grid.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "lsftestgrid.h"
#include "provider.h"

// Owns one loaded module and the context its initGrid returned, and collects every line the module
// logs through record as a level and text pair; initResult stays -1 when loading or the symbol
// lookup fails, so tests can assert on it.
struct loadedPlugin {
    void *module = nullptr;
    providerContext *context = nullptr;
    int32_t initResult = -1;
    std::vector<std::pair<int, std::string>> lines;

    // The module folder: the first entry of VX_PATHLIST, else VX_BUILD_DIR/lib.
    static std::string moduleFolder() {
        // An unset or empty VX_PATHLIST falls through to VX_BUILD_DIR; with neither variable set
        // the folder is ./lib.
        if (const char *list = std::getenv("VX_PATHLIST"); list != nullptr && *list != '\0') {
            std::string first(list);
            // find returns npos when there is no ';', so substr keeps the whole list; "a;b" gives
            // "a".
            return first.substr(0, first.find(';'));
        }
        const char *buildDir = std::getenv("VX_BUILD_DIR");
        return std::string(buildDir != nullptr ? buildDir : ".") + "/lib";
    }

    // Loads NAME.so from the module folder and calls its initGrid; withLog false passes no log callback.
    explicit loadedPlugin(const std::string &name, bool withLog = true) {
        std::string path = moduleFolder() + "/" + name + ".so";
        // RTLD_NOW resolves every symbol at load time, so an unresolved one fails here, and
        // RTLD_LOCAL keeps the module's symbols out of global lookup.
        module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (module == nullptr) {
            ADD_FAILURE() << "cannot load " << path << ": " << dlerror();
            return;
        }
        auto init = reinterpret_cast<initGridFn>(dlsym(module, "initGrid"));
        if (init == nullptr) {
            ADD_FAILURE() << name << " does not export initGrid";
            return;
        }
        // this is passed as the user data, so record can find the instance and the table's
        // userData can be checked against it; context stays null unless initGrid fills it.
        initResult = init(this, withLog ? &loadedPlugin::record : nullptr, nullptr, &context);
    }
    // termGrid runs before dlclose because its code lives in the module being unloaded.
    ~loadedPlugin() {
        if (context != nullptr)
            context->termGrid(context);
        if (module != nullptr)
            dlclose(module);
    }
    // A copy would run termGrid and dlclose a second time on the same context and module.
    loadedPlugin(const loadedPlugin &) = delete;
    loadedPlugin &operator=(const loadedPlugin &) = delete;

    size_t count(int level, const std::string &line) const {
        size_t n = 0;
        for (const auto &[l, text] : lines)
            n += l == level && text == line;
        return n;
    }
    size_t countPrefix(const std::string &prefix) const {
        size_t n = 0;
        for (const auto &entry : lines)
            n += entry.second.rfind(prefix, 0) == 0;
        return n;
    }
    std::string dump() const {
        std::string out;
        for (const auto &[l, text] : lines)
            out += std::to_string(l) + " " + text + "\n";
        return out;
    }

    static void record(void *userData, int32_t level, const providerText *message) {
        auto *self = static_cast<loadedPlugin *>(userData);
        // The text is copied by its counted length, so it need not be terminated.
        self->lines.emplace_back(level, std::string(message->text, static_cast<size_t>(message->length)));
    }
};

// One connection of a loaded plug-in; the option text is kept, since the plug-in edits it.
struct pluginConnectionHandle {
    loadedPlugin &plugin;
    pluginConnection *connection = nullptr;
    // Holds the option bytes for the whole life of the connection, because the plug-in rewrites
    // them in place and the tests read them back.
    std::vector<char> options;

    pluginConnectionHandle(loadedPlugin &p, const std::string &optionText) : plugin(p) {
        options.assign(optionText.begin(), optionText.end());
        // A terminator follows the text, but the length passed below leaves it out.
        options.push_back('\0');
        connectParms parms{};
        parms.size = sizeof parms;
        parms.options = providerText{options.data(), static_cast<int32_t>(optionText.size())};
        // If connectGrid fails without setting connection, it stays null and the destructor skips
        // disconnectGrid.
        EXPECT_EQ(plugin.context->connectGrid(plugin.context, this, &parms, &connection), 0);
    }
    ~pluginConnectionHandle() {
        if (connection != nullptr)
            plugin.context->disconnectGrid(plugin.context, connection);
    }
    pluginConnectionHandle(const pluginConnectionHandle &) = delete;
    pluginConnectionHandle &operator=(const pluginConnectionHandle &) = delete;
};

// Texts in providerText form for requests and jobs.
struct textList {
    std::vector<std::string> storage;
    std::vector<providerText> texts;
    textList(std::initializer_list<const char *> names) {
        for (const char *name : names)
            storage.emplace_back(name);
        // Pointers are taken only after storage is complete, since growing the vector moves the
        // strings and would leave earlier data() pointers stale.
        for (std::string &s : storage)
            texts.push_back(providerText{s.data(), static_cast<int32_t>(s.size())});
    }
    // An empty list is passed as null, matching a count of 0.
    providerText *data() { return texts.empty() ? nullptr : texts.data(); }
    int32_t size() const { return static_cast<int32_t>(texts.size()); }
};
