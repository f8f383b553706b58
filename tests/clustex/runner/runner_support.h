// What the runner tests share, with the test jobrun and with the real one: the port of the line that starts
// jobrun, a stranger's connections to it, and whether a process still runs.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

// The port of the runner's line that starts jobrun ("... -port=N ..."), or 0 for another line.
inline int portOfStartLine(const std::u16string &line)
{
    static const std::u16string starting = u"jobRunnerThread: starting grid runner with command str=>";
    size_t at = line.find(u" -port=");
    if (line.rfind(starting, 0) != 0 || at == std::u16string::npos)
        return 0;
    int port = 0;
    for (size_t i = at + 7; i < line.size() && line[i] >= u'0' && line[i] <= u'9'; ++i)
        port = 10 * port + (line[i] - u'0');
    return port;
}

// Whether a process runs now (a zombie does not count).
inline bool processRuns(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    size_t close = text.rfind(')');
    return stat && close != std::string::npos && text.compare(close + 1, 3, " Z ") != 0;
}

// Whether a process still runs after 5 seconds' grace for one that is ending.
inline bool stillRuns(pid_t pid)
{
    for (int i = 0; i < 50; ++i) {
        if (!processRuns(pid))
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

// A local stranger's connections to the runner's port, closed when it goes.
class Stranger {
public:
    Stranger() = default;
    ~Stranger() { closeAll(); }
    Stranger(const Stranger &) = delete;
    Stranger &operator=(const Stranger &) = delete;

    // A connection, at once; its socket.
    int connectTo(int port)
    {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        fds.push_back(fd);
        return fd;
    }
    static void send(int fd, const std::vector<uint8_t> &bytes)
    {
        EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }
    bool connected() const { return !fds.empty(); }
    void closeAll()
    {
        for (int fd : fds)
            close(fd);
        fds.clear();
    }

private:
    std::vector<int> fds;
};
