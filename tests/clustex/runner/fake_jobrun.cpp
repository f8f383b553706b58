// A jobrun that the runner tests control. It connects to the master's port, proves the link key it was
// started with (or, with "nokey", has none), sends the ready prompt and answers each command as the words of
// VX_FAKEJOBRUN_PLAN say, and writes what it saw (its user, its arguments, each command), one line each, to the
// file VX_FAKEJOBRUN_LOG:
//   noconnect    never connects, and never ends by itself: the master must kill it
//   late         connects 2 seconds late
//   nokey        no link key: the handshake fails and nothing can be sent
//   badprompt    the ready prompt is "[DONE] "
//   initfail     "[INIT]" fails with 0x81ffe802; with "inserts" too, with 0x81ffe813 (a text with inserts)
//   startfail    every "[STARTJOB]" fails with 0x81ffe801; startfail2: the second and later ones
//   killfail     every "[KILLJOB]" fails with 0x81ffe802
//   dieidle      ends with 7 after the first "[STARTJOB]" reply
//   hang         never answers a "[STARTJOB]"; hang2: the second and later ones
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vxcipher.h"
#include "vxkernel.h"

namespace {

std::string plan;
FILE *logFile = nullptr;
int fd = -1;
vxCipherContext *context = nullptr;

bool planned(const char *word) { return (" " + plan + " ").find(" " + std::string(word) + " ") != std::string::npos; }

void note(const std::string &line)
{
    if (logFile) {
        std::fprintf(logFile, "%s\n", line.c_str());
        std::fflush(logFile);
    }
}

[[noreturn]] void end(int code, const char *why)
{
    note(std::string("end ") + why);
    std::_Exit(code);
}

bool readAll(void *buffer, size_t bytes)
{
    auto *p = static_cast<uint8_t *>(buffer);
    while (bytes > 0) {
        ssize_t n = read(fd, p, bytes);
        if (n <= 0)
            return false;
        p += n;
        bytes -= static_cast<size_t>(n);
    }
    return true;
}

bool writeAll(const void *buffer, size_t bytes)
{
    auto *p = static_cast<const uint8_t *>(buffer);
    while (bytes > 0) {
        ssize_t n = write(fd, p, bytes);
        if (n <= 0)
            return false;
        p += n;
        bytes -= static_cast<size_t>(n);
    }
    return true;
}

void send(const std::u16string &text)
{
    const uint8_t *block = nullptr;
    uint32_t length = 0;
    if (cipherEncrypt(context, text.data(), static_cast<uint32_t>(2 * text.size()), &block, &length) != 0)
        end(3, "encipher failed");
    uint8_t frame[4] = {static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8),
                        static_cast<uint8_t>(length >> 16), static_cast<uint8_t>(length >> 24)};
    if (!writeAll(frame, 4) || !writeAll(block, length))
        end(4, "write failed");
}

bool receive(std::u16string &text)
{
    uint8_t frame[4];
    if (!readAll(frame, 4))
        return false;
    uint32_t length = frame[0] | frame[1] << 8 | frame[2] << 16 | static_cast<uint32_t>(frame[3]) << 24;
    std::vector<uint8_t> block(length);
    if (!readAll(block.data(), length))
        return false;
    const uint8_t *plain = nullptr;
    uint32_t plainLength = 0;
    if (cipherDecrypt(context, block.data(), length, &plain, &plainLength, nullptr, nullptr) != 0)
        end(5, "decipher failed");
    text.assign(reinterpret_cast<const char16_t *>(plain), plainLength / 2);
    return true;
}

std::string narrow(const std::u16string &text)
{
    std::string out;
    for (char16_t c : text)
        out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return out;
}

void handshake()
{
    uint8_t *token = nullptr;
    uint32_t tokenLength = 0, needed = 0;
    int32_t more = 1;
    std::vector<uint8_t> input;
    while (more == 1) {
        if (cipherInitContext(context, &token, &tokenLength, &more, &needed, u"localhost", 9) != 0) {
            note("handshake failed");
            return;
        }
        if (tokenLength > 0 && !writeAll(token, tokenLength))
            return;
        if (needed == 0 || more == 0)
            return;
        input.resize(needed);
        if (!readAll(input.data(), needed))
            return;
        token = input.data();
        tokenLength = needed;
    }
}

}  // namespace

int main(int argc, char **argv)
{
    const char *planText = std::getenv("VX_FAKEJOBRUN_PLAN");
    plan = planText ? planText : "";
    if (const char *path = std::getenv("VX_FAKEJOBRUN_LOG"))
        logFile = std::fopen(path, "a");
    int port = 0;
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "-port=", 6) == 0)
            port = std::atoi(argv[i] + 6);
    const char *cache = std::getenv("KRB5CCNAME");
    note("start uid=" + std::to_string(getuid()) + " pid=" + std::to_string(getpid()) +
         " key=" + (std::getenv("VX_LINK_KEY") ? "yes" : "no") + " krb5=" + (cache ? cache : "-"));
    std::string args = "args";
    for (int i = 1; i < argc; ++i)
        args += std::string(" ") + argv[i];
    note(args);
    if (planned("noconnect"))
        for (;;)
            pause();
    if (planned("late"))
        sleep(2);
    if (planned("nokey"))
        unsetenv("VX_LINK_KEY");

    char message[512] = {};
    int32_t capacity = sizeof message;
    vxKernel *kernel = vxBoot6(1, argv, message, &capacity, nullptr, nullptr, nullptr, nullptr);
    if (!kernel)
        end(2, message);
    auto *ciphers = reinterpret_cast<vxCipherExt *>(kernelLoadExtension(kernel, u"vxcipher", 8, nullptr));
    const cipherParms parms{VX_CIPHER_ALGORITHM, 14, 0};
    context = ciphers ? cipherCreate(ciphers, &parms, nullptr) : nullptr;
    if (!context)
        end(2, "no cipher");

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
        end(2, "connect failed");
    int on = 1;   // a frame's length and its block go out at once
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);

    handshake();
    send(planned("badprompt") ? u"[DONE] " : u"[DONE]");
    int starts = 0;
    for (;;) {
        std::u16string command;
        if (!receive(command))
            end(6, "connection closed");
        note(narrow(command));
        std::u16string word = command.substr(0, command.find(u' '));
        if (word == u"[TERM]")
            end(0, "term");
        if (word == u"[INIT]") {
            std::u16string status = planned("inserts") ? u"0x81ffe813" : u"0x81ffe802";
            send(planned("initfail") ? u"[ERROR]:\"Error processing INIT command\" [STATUS]:\"" + status + u"\"" : u"[DONE]");
        } else if (word == u"[STARTJOB]") {
            ++starts;
            if (planned("hang") || (planned("hang2") && starts >= 2))
                continue;
            if (planned("startfail") || (planned("startfail2") && starts >= 2))
                send(u"[ERROR]:\"Error processing STARTJOB command\" [STATUS]:\"0x81ffe801\"");
            else
                send(u"[DONE] [JOBID]:\"" + std::u16string(std::u16string(u"10") + char16_t(u'0' + starts)) + u"\"");
            if (planned("dieidle"))
                end(7, "died");
        } else if (word == u"[KILLJOB]") {
            send(planned("killfail") ? u"[ERROR]:\"Error killing job x\" [STATUS]:\"0x81ffe802\"" : u"[DONE]");
        } else {
            send(u"[ERROR]:\"Invalid command >" + word + u"<\"");
        }
    }
}
