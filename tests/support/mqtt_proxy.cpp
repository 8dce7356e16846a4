/*
 * Relays TCP between MQTT clients and a broker on loopback, with one Link and two threads per
 * connection. The accept thread pairs each client with a new broker connection. The client's bytes
 * pass unparsed, while the broker's are cut into whole MQTT packets, so that a silenced link can
 * leave out publishes and keep the rest of the stream intact. Links stay listed, even after their
 * connection has ended, until the proxy is destroyed.
 */
#include "support/mqtt_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace {

constexpr unsigned char publish_type = 0x30;

int connect_to(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool send_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        // One send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed
        // peer into an error instead of a SIGPIPE that would end the process.
        const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
        if (sent <= 0) return false;
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

// The length of the whole packet at the front of `buffer`, or 0 while it is incomplete.
std::size_t whole_packet(const std::string& buffer) {
    // After the type byte come up to four length bytes, seven bits each, lowest first; a set top
    // bit means another follows. For 0x30 0xC8 0x01 that is 72 + (1 << 7) = 200 with `at` at 3, so
    // the packet takes 203 bytes.
    std::size_t length = 0;
    std::size_t at = 1;
    for (int shift = 0; at < buffer.size() && shift < 28; shift += 7) {
        const auto byte = static_cast<unsigned char>(buffer[at++]);
        length |= static_cast<std::size_t>(byte & 0x7F) << shift;
        if (!(byte & 0x80)) return buffer.size() >= at + length ? at + length : 0;
    }
    return 0;
}

}  // namespace

struct MqttProxy::Link {
    int client = -1;
    int broker = -1;
    std::atomic<bool> silenced{false};
    std::thread upstream;    // client -> broker, passed as it comes
    std::thread downstream;  // broker -> client, packet by packet

    ~Link() {
        ::shutdown(client, SHUT_RDWR);
        ::shutdown(broker, SHUT_RDWR);
        // The shutdowns wake threads blocked in recv. Both must end before the descriptors are
        // closed, or they could use a number already given to another socket.
        if (upstream.joinable()) upstream.join();
        if (downstream.joinable()) downstream.join();
        ::close(client);
        ::close(broker);
    }
    void pass_up() {
        char chunk[4096];
        for (;;) {
            const ssize_t got = ::recv(client, chunk, sizeof chunk, 0);
            if (got <= 0 || !send_all(broker, chunk, static_cast<std::size_t>(got))) break;
        }
        ::shutdown(broker, SHUT_WR);
    }
    void pass_down() {
        std::string buffer;
        char chunk[4096];
        for (;;) {
            const ssize_t got = ::recv(broker, chunk, sizeof chunk, 0);
            if (got <= 0) break;
            buffer.append(chunk, static_cast<std::size_t>(got));
            while (buffer.size() >= 2) {
                const std::size_t size = whole_packet(buffer);
                if (size == 0) break;
                // The mask removes the flag bits, so a QoS 1 publish (0x32) matches too. Silencing
                // is checked per packet, so it never cuts one in half.
                const bool drop = silenced && (static_cast<unsigned char>(buffer[0]) & 0xF0) == publish_type;
                if (!drop && !send_all(client, buffer.data(), size)) return;
                buffer.erase(0, size);
            }
        }
        ::shutdown(client, SHUT_WR);
    }
};

MqttProxy::MqttProxy(int broker_port) : broker_port(broker_port), listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 16) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        ::close(listener);
        throw std::runtime_error("the proxy cannot listen on loopback");
    }
    port_ = ntohs(address.sin_port);
    acceptor = std::thread([this] { accept_loop(); });
}

MqttProxy::~MqttProxy() {
    closing = true;
    ::shutdown(listener, SHUT_RDWR);
    // Joined before the lock is taken, since accept_loop locks the same mutex to add a link.
    // Clearing the links then joins their threads.
    acceptor.join();
    ::close(listener);
    const std::lock_guard lock(mutex);
    links.clear();
}

void MqttProxy::silence_open_connections() {
    const std::lock_guard lock(mutex);
    for (auto& link : links) link->silenced = true;
}

void MqttProxy::accept_loop() {
    while (!closing) {
        pollfd waiting{listener, POLLIN, 0};
        // The 100 ms limit lets the loop look at `closing` again even if no client comes.
        if (::poll(&waiting, 1, 100) != 1) continue;
        const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        const int broker = connect_to(broker_port);
        if (broker < 0) {
            ::close(client);
            continue;
        }
        auto link = std::make_shared<Link>();
        link->client = client;
        link->broker = broker;
        if (silenced_ahead > 0) {
            --silenced_ahead;
            // Set before the threads start, so not even the first publish slips through.
            link->silenced = true;
        }
        // A raw pointer is enough because ~Link joins both threads; a shared_ptr held by them
        // could make a thread destroy its own link.
        link->upstream = std::thread([raw = link.get()] { raw->pass_up(); });
        link->downstream = std::thread([raw = link.get()] { raw->pass_down(); });
        ++accepted;
        const std::lock_guard lock(mutex);
        links.push_back(std::move(link));
    }
}
