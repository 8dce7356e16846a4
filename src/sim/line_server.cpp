/*
 * Cuts a byte stream into lines and plays out the response to each one. serve_lines collects what
 * arrives and hands each finished line to the behaviour, and answer then waits, hangs up or sends
 * as the Response says. Lines are handled in turn on the calling thread, so a delayed answer holds
 * back the lines behind it. SocketServer runs this loop for the connections its TcpServer accepts.
 */
#include "sim/line_server.h"

#include <algorithm>

namespace sim {
namespace {

constexpr std::chrono::milliseconds piece_pause{10};

// False when the line is gone.
bool answer(Connection& connection, const Response& response) {
    if (!connection.pause(response.delay)) return false;
    if (response.drop) {
        connection.hang_up();
        return false;
    }
    if (!response.reply) return true;
    const std::string& reply = *response.reply;
    // A piece size of 0 means the whole reply in one send, and the floor of 1 keeps the step above
    // zero for an empty reply. "ABCDEFG" with a piece size of 3 goes out as "ABC", "DEF" and "G",
    // with a pause before the second and third.
    const std::size_t piece = response.piece_size ? response.piece_size : std::max<std::size_t>(reply.size(), 1);
    for (std::size_t at = 0; at < reply.size(); at += piece) {
        if (at > 0 && !connection.pause(piece_pause)) return false;
        if (!connection.send(std::string_view(reply).substr(at, piece))) return false;
    }
    return true;
}

}  // namespace

void serve_lines(Connection& connection, const Behaviour& behaviour) {
    std::string input;
    while (connection.receive(input)) {
        // One receive can bring several lines or part of one, so an unfinished tail stays in
        // `input` until its LF arrives.
        for (std::size_t end; (end = input.find('\n')) != std::string::npos;) {
            std::string line = input.substr(0, end);
            input.erase(0, end + 1);
            if (line.ends_with('\r')) line.pop_back();
            if (!answer(connection, behaviour(line))) return;
        }
    }
}

SocketServer::SocketServer(Behaviour behaviour, std::uint16_t port)
    : behaviour_(std::move(behaviour)),
      server_([this](Connection& connection) { serve_lines(connection, behaviour_); }, port) {}

std::string SocketServer::resource_name() const {
    return "TCPIP0::127.0.0.1::" + std::to_string(port()) + "::SOCKET";
}

}  // namespace sim
