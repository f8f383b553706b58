// A master for jobrun's link in a test: listens on loopback, accepts one connection, runs the accepting side of
// the handshake with a cipher context of its own, and sends and reads frames as the link defines them.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "vxcipher.h"

class TestMaster {
public:
    // backlog 0: the listening queue holds one connection.
    explicit TestMaster(vxCipherExt *ext, int backlog = 4)
    {
        cipherParms parms{VX_CIPHER_ALGORITHM, 14, 0};
        context_ = cipherCreate(ext, &parms, nullptr);
        listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (bind(listen_, reinterpret_cast<sockaddr *>(&address), size) == 0 && ::listen(listen_, backlog) == 0 &&
            getsockname(listen_, reinterpret_cast<sockaddr *>(&address), &size) == 0)
            port_ = ntohs(address.sin_port);
    }
    ~TestMaster()
    {
        closeLink();
        if (listen_ >= 0)
            close(listen_);
        if (context_)
            cipherDestroy(context_);
    }
    TestMaster(const TestMaster &) = delete;
    TestMaster &operator=(const TestMaster &) = delete;

    uint16_t port() const { return port_; }
    // The key a jobrun of this master receives in VX_LINK_KEY.
    std::string linkKey()
    {
        char16_t key[65];
        int32_t length = 0;
        if (!context_ || cipherLinkKey(context_, key, 65, &length) != VX_OK)
            return {};
        return std::string(key, key + length);
    }

    // Waits up to 30 seconds for jobrun to connect.
    bool accept()
    {
        pollfd waiting{listen_, POLLIN, 0};
        if (poll(&waiting, 1, 30000) != 1)
            return false;
        fd_ = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        return fd_ >= 0;
    }
    void closeLink()
    {
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
    }
    // Nothing listens on the port any more: a jobrun that connects again is refused.
    void stopListening()
    {
        if (listen_ >= 0)
            close(listen_);
        listen_ = -1;
    }
    // A fresh accepting context with the same link key, for a connection after one that was given up.
    void renew()
    {
        vxCipherContext *fresh = cipherSibling(context_);
        cipherDestroy(context_);
        context_ = fresh;
    }
    // Reads raw bytes (a part of the handshake) and forgets them.
    bool readRaw(uint32_t length)
    {
        std::vector<uint8_t> bytes(length);
        return readAll(bytes.data(), length);
    }

    vxStatus handshake()
    {
        std::vector<uint8_t> buffer(1024);
        uint8_t *token = nullptr;
        uint32_t length = 0, needed = 0;
        int32_t more = 1;
        for (;;) {
            vxStatus status = cipherAcceptContext(context_, &token, &length, &more, &needed, nullptr);
            if (status != VX_OK)
                return status;
            if (length > 0 && !writeAll(token, length))
                return VX_E_OS_ERROR;
            if (needed == 0 || more == 0)
                return VX_OK;
            buffer.resize(needed);
            if (!readAll(buffer.data(), needed))
                return VX_E_OS_ERROR;
            token = buffer.data();
            length = needed;
        }
    }

    bool send(const std::u16string &text)
    {
        std::vector<uint8_t> plain(text.size() * 2);
        for (size_t i = 0; i < text.size(); ++i) {
            plain[2 * i] = static_cast<uint8_t>(text[i]);
            plain[2 * i + 1] = static_cast<uint8_t>(text[i] >> 8);
        }
        const uint8_t *block = nullptr;
        uint32_t blockLength = 0;
        if (cipherEncrypt(context_, plain.data(), static_cast<uint32_t>(plain.size()), &block, &blockLength) != VX_OK)
            return false;
        return sendLength(blockLength) && writeAll(block, blockLength);
    }
    bool sendLength(uint32_t length)
    {
        uint8_t header[4] = {static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8),
                             static_cast<uint8_t>(length >> 16), static_cast<uint8_t>(length >> 24)};
        return writeAll(header, 4);
    }
    // One reply; false when the link ended or the block does not decipher.
    bool receive(std::u16string &text)
    {
        uint8_t header[4];
        if (!readAll(header, 4))
            return false;
        uint32_t length = header[0] | (header[1] << 8) | (header[2] << 16) | (static_cast<uint32_t>(header[3]) << 24);
        std::vector<uint8_t> block(length);
        if (!readAll(block.data(), length))
            return false;
        const uint8_t *plain = nullptr;
        uint32_t bytes = 0;
        if (cipherDecrypt(context_, block.data(), length, &plain, &bytes, nullptr, nullptr) != VX_OK)
            return false;
        text.clear();
        for (uint32_t i = 0; i + 1 < bytes; i += 2)
            text.push_back(static_cast<char16_t>(plain[i] | (plain[i + 1] << 8)));
        return true;
    }
    // True when jobrun closed the link without sending anything more.
    bool closedByPeer()
    {
        uint8_t byte;
        return read(fd_, &byte, 1) == 0;
    }

private:
    bool writeAll(const uint8_t *bytes, uint32_t length)
    {
        while (length > 0) {
            ssize_t n = ::send(fd_, bytes, length, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            bytes += n;
            length -= static_cast<uint32_t>(n);
        }
        return true;
    }
    bool readAll(uint8_t *bytes, uint32_t length)
    {
        while (length > 0) {
            ssize_t n = read(fd_, bytes, length);
            if (n <= 0)
                return false;
            bytes += n;
            length -= static_cast<uint32_t>(n);
        }
        return true;
    }

    vxCipherContext *context_ = nullptr;
    int listen_ = -1;
    int fd_ = -1;
    uint16_t port_ = 0;
};
