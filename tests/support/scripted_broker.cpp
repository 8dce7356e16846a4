/*
 * Serves a single client on a loopback port from one background thread, in a fixed order: connect
 * request, held answer, first subscription, held answer, then whatever follows. Bytes gather in
 * `buffer`, from which packet() cuts whole MQTT packets, and collect() uses it to note what
 * arrives during a hold. The recorded vectors have no lock, so they are to be read after finish().
 */
#include "support/scripted_broker.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr unsigned char subscribe_type = 0x80;
constexpr unsigned char publish_type = 0x30;

}  // namespace

ScriptedBroker::ScriptedBroker(Script script)
    : script(script), listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener, 1);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
    port = ntohs(address.sin_port);
    server = std::thread([this] { serve(); });
}

ScriptedBroker::~ScriptedBroker() {
    finish();
    ::close(listener);
}

void ScriptedBroker::finish() {
    // Only waits, as the thread ends by itself once its reads time out or the client closes. The
    // join also makes the recorded vectors visible to the caller, and a second call does nothing.
    if (server.joinable()) server.join();
}

// The next whole packet from the client within `wait`, or none once it has gone quiet or closed.
std::optional<std::string> ScriptedBroker::packet(int connection, std::chrono::milliseconds wait) {
    const auto deadline = Clock::now() + wait;
    for (;;) {
        // Looks at the buffer before the socket, since one read may have brought several packets
        // and the rest stay here for later calls.
        if (buffer.size() >= 2) {
            std::size_t length = 0, at = 1;
            for (int shift = 0; at < buffer.size() && shift < 28; shift += 7) {
                const auto byte = static_cast<unsigned char>(buffer[at++]);
                length |= static_cast<std::size_t>(byte & 0x7F) << shift;
                if (!(byte & 0x80)) {
                    // Leaves only the length loop; the code below then reads more, within the same
                    // deadline.
                    if (buffer.size() < at + length) break;
                    std::string whole = buffer.substr(0, at + length);
                    buffer.erase(0, at + length);
                    return whole;
                }
            }
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd readable{connection, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) != 1) return std::nullopt;
        char chunk[512];
        const ssize_t got = ::read(connection, chunk, sizeof chunk);
        if (got <= 0) return std::nullopt;
        buffer.append(chunk, static_cast<std::size_t>(got));
    }
}

// Records the type of every packet within `wait`.
void ScriptedBroker::collect(int connection, std::chrono::milliseconds wait, std::vector<unsigned char>& into) {
    const auto deadline = Clock::now() + wait;
    while (Clock::now() < deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // The cast rounds down, so the last fraction of a millisecond would become 0; at least 1
        // ms is passed on.
        const auto got = packet(connection, std::max(left, 1ms));
        if (!got) return;
        into.push_back(static_cast<unsigned char>((*got)[0]) & 0xF0);
    }
}

void ScriptedBroker::serve() {
    pollfd waiting{listener, POLLIN, 0};
    if (::poll(&waiting, 1, 10'000) != 1) return;
    const int connection = ::accept(listener, nullptr, nullptr);
    if (packet(connection, 10s)) {
        // With a hold of 0 the deadline has already passed, so nothing is recorded and the answer
        // goes out at once. Packets taken during a hold are recorded but not answered.
        collect(connection, script.hold_connack, before_connack);
        const unsigned char connack[] = {0x20, 0x02, 0x00, script.connack_code};
        ::send(connection, connack, sizeof connack, MSG_NOSIGNAL);
        // After a refusal no request is read, and the connection is closed straight away.
        std::optional<std::string> request = script.connack_code == 0 ? packet(connection, 10s) : std::nullopt;
        bool first = true;
        while (request) {
            const auto type = static_cast<unsigned char>((*request)[0]) & 0xF0;
            if (type == subscribe_type && request->size() >= 4) {
                if (first) collect(connection, script.hold_suback, before_suback);
                // Bytes 2 and 3 of the request are its packet id, which the client needs to match
                // the answer; this holds while the request's length fits in one byte, up to 127.
                // The last byte is the return code for one topic filter.
                const unsigned char suback[] = {0x90, 0x03, static_cast<unsigned char>((*request)[2]),
                                                static_cast<unsigned char>((*request)[3]),
                                                first ? script.suback_code : static_cast<unsigned char>(0)};
                ::send(connection, suback, sizeof suback, MSG_NOSIGNAL);
                first = false;
            } else if (!first) {
                // Later subscriptions take the branch above, so they are answered but not recorded
                // here. Each packet starts the two-second wait anew.
                after_suback.push_back(type);
                if (type == publish_type) published_after_suback = true;
            }
            // Once answered, the client has its say within moments.
            request = packet(connection, first ? 10s : 2s);
        }
    }
    ::close(connection);
}
