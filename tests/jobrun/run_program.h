// Runs a program with exactly the arguments and environment given (plus the sanitizers' settings and HOME),
// and gives back its exit code and standard output.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

// exitCode stays -1 when the pipe cannot be made or the child does not end by exit, for example
// when a signal ends it; output holds all the child wrote to standard output.
struct ProgramRun {
    int exitCode = -1;   // -1: it did not end normally
    std::string output;
};

inline ProgramRun runProgram(const std::string &program, const std::vector<std::string> &arguments,
                             std::map<std::string, std::string> env)
{
    // The caller's own values win: emplace leaves a name already in env untouched, so only missing
    // sanitizer settings and HOME are copied in.
    for (const char *keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "HOME"})
        if (const char *value = std::getenv(keep))
            env.emplace(keep, value);
    std::vector<std::string> environment;
    for (const auto &[name, value] : env)
        environment.push_back(name + "=" + value);
    std::vector<std::string> words{program};
    words.insert(words.end(), arguments.begin(), arguments.end());
    // The pointers point into environment and words, which must outlive execve; each array ends
    // with the null entry execve needs.
    std::vector<char *> envp, argv;
    for (auto &e : environment)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    for (auto &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    ProgramRun run;
    int out[2];
    if (pipe(out) != 0)
        return run;
    pid_t child = fork();
    if (child == 0) {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        execve(program.c_str(), argv.data(), envp.data());
        // If execve fails, the child exits with 127, which the parent reports as the exit code.
        _exit(127);
    }
    // The parent closes its write end, or read would never see end of file while it still held
    // one.
    close(out[1]);
    char buffer[4096];
    ssize_t n;
    // Output is read to end of file before waitpid, so a child that fills the pipe is not left
    // blocked.
    while ((n = read(out[0], buffer, sizeof buffer)) > 0)
        run.output.append(buffer, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (WIFEXITED(status))
        run.exitCode = WEXITSTATUS(status);
    return run;
}
