// The logging configurator: appenders, pattern layouts, logger levels and the root, from XML.
#include <cstring>
#include <pugixml.hpp>

#include "logging_impl.h"

namespace vx {
namespace {

// An element's name without its namespace prefix ("logging:configuration" -> "configuration").
std::string_view localName(const pugi::xml_node &node)
{
    std::string_view name = node.name();
    size_t colon = name.find(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

bool endsWith(std::string_view text, std::string_view tail)
{
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// Case-insensitive and exact: "TRUE" passes, while "" and "truex" fail on the size check.
bool isTrue(std::string_view value) { return strncasecmp(value.data(), "true", value.size()) == 0 && value.size() == 4; }

// The value of <param name="NAME" value="..."/> among an element's children.
const char *param(const pugi::xml_node &element, const char *name)
{
    // The first matching child wins. nullptr means no such param child; a param without a value
    // attribute gives pugixml's empty string instead.
    for (auto child : element.children())
        if (localName(child) == "param" && std::strcmp(child.attribute("name").value(), name) == 0)
            return child.attribute("value").value();
    return nullptr;
}

struct LoggerSettings {
    std::u16string name;   // empty: the root
    int32_t level = 0;
    bool additive = true;
    std::vector<std::string> refs;
};

// With no additivity attribute, additive stays true. A later level or priority child overrides an
// earlier one, and an unknown level name rejects the document. Appender refs are kept as names and
// checked later in applyXml.
vxStatus readLogger(const pugi::xml_node &element, LoggerSettings &settings)
{
    if (auto additivity = element.attribute("additivity"))
        settings.additive = isTrue(additivity.value());
    for (auto child : element.children()) {
        std::string_view kind = localName(child);
        if (kind == "level" || kind == "priority") {
            settings.level = levelOfName(child.attribute("value").value());
            if (!settings.level)
                return VX_E_BAD_FORMAT;
        } else if (kind == "appender-ref") {
            settings.refs.emplace_back(child.attribute("ref").value());
        }
    }
    return VX_OK;
}

vxStatus readAppender(const pugi::xml_node &element, std::shared_ptr<Appender> &out)
{
    // Example: a SimpleLayout sets "%p - %m%n", but a ConversionPattern param in the same layout
    // replaces it. A later layout element overrides an earlier one.
    auto appender = std::make_shared<Appender>();
    appender->name = element.attribute("name").value();
    std::string_view kind = element.attribute("class").value();
    for (auto child : element.children()) {
        if (localName(child) != "layout")
            continue;
        std::string_view layoutClass = child.attribute("class").value();
        if (endsWith(layoutClass, "SimpleLayout"))
            appender->layout.pattern = "%p - %m%n";
        if (const char *pattern = param(child, "ConversionPattern"))
            appender->layout.pattern = pattern;
    }
    // Console output goes to stderr only for Target "System.err" and to stdout otherwise. A file
    // appender needs a non-empty File. An Append of anything but true truncates the file, and
    // ImmediateFlush defaults to true. Any other class rejects the document.
    if (endsWith(kind, "ConsoleAppender")) {
        const char *target = param(element, "Target");
        appender->file = target && std::strcmp(target, "System.err") == 0 ? stderr : stdout;
    } else if (endsWith(kind, "FileAppender")) {
        const char *path = param(element, "File");
        if (!path || !*path)
            return VX_E_BAD_FORMAT;
        const char *append = param(element, "Append");
        const char *flush = param(element, "ImmediateFlush");
        appender->immediateFlush = !flush || isTrue(flush);
        appender->file = std::fopen(path, append && !isTrue(append) ? "w" : "a");
        if (!appender->file)
            return VX_E_OS_ERROR;
        appender->ownsFile = true;
    } else {
        return VX_E_BAD_FORMAT;
    }
    out = std::move(appender);
    return VX_OK;
}

}  // namespace

vxStatus LogService::applyXml(std::string_view xml)
{
    pugi::xml_document document;
    // A parse failure or a wrong top element returns before anything is touched, so the running
    // configuration stays as it was.
    if (!document.load_buffer(xml.data(), xml.size()))
        return VX_E_BAD_FORMAT;
    pugi::xml_node top = document.document_element();
    if (localName(top) != "configuration")
        return VX_E_BAD_FORMAT;

    std::map<std::string, std::shared_ptr<Appender>> appenders;
    std::vector<LoggerSettings> settings;
    for (auto child : top.children()) {
        std::string_view kind = localName(child);
        if (kind == "appender") {
            std::shared_ptr<Appender> appender;
            if (vxStatus status = readAppender(child, appender))
                return status;
            // Appenders with the same name replace each other, so the last one wins.
            appenders[appender->name] = appender;
        } else if (kind == "logger" || kind == "category" || kind == "root") {
            LoggerSettings entry;
            if (kind != "root") {
                // Root takes no name. A logger or category without a name rejects the whole
                // document.
                entry.name = osToUtf16(child.attribute("name").value());
                if (entry.name.empty())
                    return VX_E_BAD_FORMAT;
            }
            if (vxStatus status = readLogger(child, entry))
                return status;
            settings.push_back(std::move(entry));
        }
    }
    // Every ref must name an appender from this same document; appenders from an earlier
    // configuration do not count.
    for (const auto &entry : settings)
        for (const auto &ref : entry.refs)
            if (!appenders.count(ref))
                return VX_E_BAD_FORMAT;

    // Everything read: the new configuration replaces the old one.
    std::lock_guard guard(mutex);
    // Every logger's level, appenders and additivity are cleared first, so a logger this document
    // does not mention goes back to inheriting. The Logger objects themselves are kept, so handles
    // already given out stay valid.
    resetConfiguration();
    for (const auto &entry : settings) {
        Logger *logger = entry.name.empty() ? &root : findOrCreate(entry.name);
        // If the same logger appears twice, its level and additivity come from the last entry,
        // while its appenders add up across both.
        storeLevel(logger->level, entry.level);
        logger->additive = entry.additive;
        for (const auto &ref : entry.refs)
            logger->appenders.push_back(appenders[ref]);
    }
    // Inherited levels are recomputed only once all explicit levels are in place, so children see
    // their ancestors' new values.
    refreshInherited();
    return VX_OK;
}

}  // namespace vx
