// What a launch runs: the words of its command line, the program they name, and the child's clean environment.
#include <sys/stat.h>

#include "spawn_impl.h"

namespace spawner {
namespace {

// The fallback search list: resolveProgram walks it when the environment has no PATH, and
// childEnvironment gives it to a child whose caller had none.
constexpr std::string_view defaultPath = "/usr/local/bin:/usr/bin:/bin";

// Only space and tab separate words in splitCommand, so another whitespace character such as a
// newline stays inside a word.
bool isBlank(char16_t c) { return c == u' ' || c == u'\t'; }

// Everything before the first '='. A text with no '=' is its own name, because find returns npos
// and substr then takes the whole text.
std::string_view nameOf(std::string_view setting) { return setting.substr(0, setting.find('=')); }

// The caller's settings that a child gets: VX_* (but the keys), ZOL_*, LSF_*, LC_*, and a few by name. SLURM_CONF
// makes the client library of a child reach the Slurm cluster its caller uses.
bool isCopied(std::string_view name)
{
    // The two key settings are refused before the prefix loop runs, so the VX_ rule can never copy
    // them.
    if (name == "VX_SITE_KEY" || name == "VX_LINK_KEY")
        return false;
    // The name must be longer than the prefix, so a bare "VX_" or "LC_" is not copied.
    for (std::string_view prefix : {"VX_", "ZOL_", "LSF_", "LC_"})
        if (name.size() > prefix.size() && name.substr(0, prefix.size()) == prefix)
            return true;
    return name == "KRB5_CONFIG" || name == "SLURM_CONF" || name == "PATH" || name == "LANG" || name == "TZ";
}

// Replaces the setting of that name, or adds it at the end.
void put(std::vector<std::string> &environment, std::string_view name, std::string_view value)
{
    std::string setting = std::string(name) + "=" + std::string(value);
    // Only the first setting of that name is replaced. A later duplicate in the list stays as it
    // was.
    for (auto &existing : environment)
        if (nameOf(existing) == name) {
            existing = std::move(setting);
            return;
        }
    environment.push_back(std::move(setting));
}

bool isExecutableFile(const std::string &path)
{
    struct stat info{};
    // Any execute bit counts, whoever owns the file. Whether the child may really run it is left
    // to execve.
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 0111);
}

}  // namespace

// Splits on blanks. A single-quoted stretch is copied without its quotes and joins the text around
// it, so a'b c'd is the one word "ab cd". Nothing escapes a quote inside quotes. An unclosed
// quote, or a line that is empty or all blanks, gives VX_E_INVALID_PARM, and words may then hold
// what was split before the error.
vxStatus splitCommand(std::u16string_view line, std::vector<std::u16string> &words)
{
    words.clear();
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && isBlank(line[i]))
            ++i;
        if (i == line.size())
            break;
        std::u16string word;
        while (i < line.size() && !isBlank(line[i])) {
            if (line[i] != u'\'') {
                word.push_back(line[i++]);
                continue;
            }
            size_t close = line.find(u'\'', i + 1);
            if (close == std::u16string_view::npos)
                return VX_E_INVALID_PARM;
            // The piece is the text strictly between the quotes, so '' adds nothing and a lone ''
            // makes an empty word.
            word.append(line.substr(i + 1, close - i - 1));
            i = close + 1;
        }
        words.push_back(std::move(word));
    }
    return words.empty() ? VX_E_INVALID_PARM : VX_OK;
}

// The caller's copied settings keep their order. Then PATH (only when none was copied), HOME,
// USER, LOGNAME and SHELL are set, and the additions come last, so an addition can replace any of
// them.
std::vector<std::string> childEnvironment(char **caller, const std::string &home, const std::string &user,
                                          const std::string &shell,
                                          const std::vector<std::pair<std::string, std::string>> &additions)
{
    std::vector<std::string> environment;
    bool hasPath = false;
    for (char **setting = caller; setting && *setting; ++setting) {
        std::string_view text = *setting;
        if (text.find('=') == std::string_view::npos || !isCopied(nameOf(text)))
            continue;
        hasPath = hasPath || nameOf(text) == "PATH";
        environment.emplace_back(text);
    }
    if (!hasPath)
        put(environment, "PATH", defaultPath);
    put(environment, "HOME", home);
    put(environment, "USER", user);
    put(environment, "LOGNAME", user);
    put(environment, "SHELL", shell);
    for (const auto &[name, value] : additions)
        put(environment, name, value);
    return environment;
}

// A word with a slash is used as given, relative or not. Otherwise the last PATH setting wins,
// with substr(5) dropping "PATH=", and the first folder holding an executable regular file gives
// the result. An empty string means none was found.
std::string resolveProgram(const std::string &word, const std::vector<std::string> &environment)
{
    if (word.find('/') != std::string::npos)
        return word;
    std::string_view path = defaultPath;
    for (const auto &setting : environment)
        if (nameOf(setting) == "PATH")
            path = std::string_view(setting).substr(5);
    while (!path.empty()) {
        size_t colon = path.find(':');
        std::string_view folder = path.substr(0, colon);
        // After the last folder, path becomes empty and the loop ends. "a::b" yields an empty
        // middle folder, which is skipped.
        path = colon == std::string_view::npos ? std::string_view() : path.substr(colon + 1);
        if (folder.empty())
            continue;   // never the current folder
        std::string candidate = std::string(folder) + "/" + word;
        if (isExecutableFile(candidate))
            return candidate;
    }
    return {};
}

}  // namespace spawner
