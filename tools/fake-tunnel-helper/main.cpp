// Fake tunnel core for tests. Usage: fake-tunnel-helper run -c stdin:  (the configuration on standard input).
// It listens on the "probe-local" inbound's port and relays every connection to the address of the "health"
// outbound's redirect, so a health probe through it reaches the worker's health server as through a real tunnel.
// Given the control forward's configuration (an inbound tagged "control"), it relays that inbound's port to the
// inbound's target address (an IPv4 literal) and port, as the forward to a server's SSH port does.
//
// Environment:
//   FAKE_TUNNEL_RECORD_DIR  write <pid>.json there: {"arguments": [...], "environment": [...], "config": {...}}
//   FAKE_TUNNEL_MODE        "relay" (default), "mute" (accept and close at once: the tunnel is down) or
//                           "exit" (exit with code 3 after reading the configuration), "redirect" (answer every
//                           request with a 302 to the health server itself) or "padded" (relay the health answer
//                           with five more bytes appended to its body)
//   FAKE_TUNNEL_DESCENDANT  "1": start a child that only sleeps (as a core's own helpers would) and name its
//                           process id in the record as "descendant"; "escape": the same child leaves the core's
//                           process group and session and ignores SIGTERM; "orphans": the same child leaves
//                           the core's group and session, then every millisecond forks and exits, its child going
//                           on, so that the core's tree orphans a process a millisecond
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace {

int connectTo(const std::string &host, int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, host.c_str(), &address.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void relay(int client, std::string host, int port)
{
    const int upstream = connectTo(host, port);
    if (upstream < 0) {
        ::close(client);
        return;
    }
    pollfd fds[2] = { { client, POLLIN, 0 }, { upstream, POLLIN, 0 } };
    char buffer[4096];
    bool open = true;
    while (open && ::poll(fds, 2, 10000) > 0) {
        for (int i = 0; i < 2; ++i) {
            if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
                const auto count = ::read(fds[i].fd, buffer, sizeof buffer);
                if (count <= 0 || ::send(fds[1 - i].fd, buffer, static_cast<size_t>(count), MSG_NOSIGNAL) != count) {
                    open = false;
                    break;
                }
            }
        }
    }
    ::close(upstream);
    ::close(client);
}

// Fetches the whole health answer for the client's request and hands it back with "extra" after the body.
void padded(int client, std::string host, int port)
{
    const int upstream = connectTo(host, port);
    char buffer[4096];
    const auto count = ::read(client, buffer, sizeof buffer);
    if (upstream >= 0 && count > 0) {
        ::send(upstream, buffer, static_cast<size_t>(count), MSG_NOSIGNAL);
        std::string answer;
        ssize_t got;
        while ((got = ::read(upstream, buffer, sizeof buffer)) > 0) {
            answer.append(buffer, static_cast<size_t>(got));
        }
        const auto at = answer.find("Content-Length: ");
        if (at != std::string::npos) {
            const auto end = answer.find("\r\n", at);
            const int length = std::atoi(answer.c_str() + at + 16);
            answer.replace(at + 16, end - at - 16, std::to_string(length + 5));
        }
        answer += "extra";
        ::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
    }
    if (upstream >= 0) {
        ::close(upstream);
    }
    ::close(client);
}

} // namespace

int main(int argc, char **argv)
{
    ::signal(SIGPIPE, SIG_IGN);
    const std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    const auto config = nlohmann::json::parse(input, nullptr, false);

    pid_t descendant = 0;
    if (const char *spawn = std::getenv("FAKE_TUNNEL_DESCENDANT");
        spawn && (std::string(spawn) == "1" || std::string(spawn) == "escape" || std::string(spawn) == "orphans")) {
        descendant = ::fork();
        if (descendant == 0) {
            if (std::string(spawn) == "orphans") {
                ::setsid();
                for (;;) {
                    ::usleep(1000);
                    const pid_t next = ::fork();
                    if (next > 0) {
                        ::_exit(0);
                    }
                }
            }
            if (std::string(spawn) == "escape") {
                ::setsid();
                ::signal(SIGTERM, SIG_IGN);
            }
            for (;;) {
                ::pause();
            }
        }
    }

    // The record says how the helper was started. A helper that runs writes it once it listens, as a real core
    // answers only then: a test that waits for the record may probe at once.
    const auto writeRecord = [&] {
        if (const char *dir = std::getenv("FAKE_TUNNEL_RECORD_DIR")) {
            nlohmann::json record { { "arguments", std::vector<std::string>(argv + 1, argv + argc) },
                { "environment", nlohmann::json::array() }, { "config", config.is_discarded() ? nullptr : config } };
            if (descendant > 0) {
                record["descendant"] = descendant;
            }
            for (char **entry = environ; *entry; ++entry) {
                record["environment"].push_back(*entry);
            }
            std::ofstream(std::string(dir) + "/" + std::to_string(::getpid()) + ".json") << record.dump();
        }
    };
    if (config.is_discarded() || argc != 4 || std::string(argv[1]) != "run" || std::string(argv[3]) != "stdin:") {
        writeRecord();
        std::fprintf(stderr, "fake-tunnel-helper: expected run -c stdin: and a JSON configuration\n");
        return 2;
    }
    const std::string mode = std::getenv("FAKE_TUNNEL_MODE") ? std::getenv("FAKE_TUNNEL_MODE") : "relay";
    if (mode == "exit") {
        writeRecord();
        return 3;
    }

    int probePort = 0;
    std::string healthHost;
    int healthPort = 0;
    for (const auto &inbound : config.value("inbounds", nlohmann::json::array())) {
        if (inbound.value("tag", "") == "probe-local") {
            probePort = inbound.value("port", 0);
        }
        if (inbound.value("tag", "") == "control") {
            probePort = inbound.value("port", 0);
            healthHost = inbound["settings"].value("address", "");
            healthPort = inbound["settings"].value("port", 0);
        }
    }
    std::string redirect;
    for (const auto &outbound : config.value("outbounds", nlohmann::json::array())) {
        if (outbound.value("tag", "") == "health") {
            redirect = outbound["settings"].value("redirect", "");
        }
    }
    const auto colon = redirect.rfind(':');
    if (healthPort == 0 && colon != std::string::npos) {
        healthHost = redirect.substr(0, colon);
        healthPort = std::atoi(redirect.c_str() + colon + 1);
    }
    if (probePort == 0 || healthPort == 0) {
        writeRecord();
        std::fprintf(stderr, "fake-tunnel-helper: no probe inbound or health redirect\n");
        return 2;
    }

    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(probePort));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || ::listen(listener, 16) != 0) {
        const int error = errno;
        writeRecord();
        std::fprintf(stderr, "fake-tunnel-helper: cannot listen on %d: %s\n", probePort, std::strerror(error));
        return 2;
    }
    writeRecord();
    for (;;) {
        const int client = ::accept(listener, nullptr, nullptr);
        if (client < 0) {
            continue;
        }
        if (mode == "mute") {
            ::close(client);
            continue;
        }
        if (mode == "redirect") {
            char buffer[4096];
            const auto got = ::read(client, buffer, sizeof buffer);
            const std::string request(buffer, got > 0 ? static_cast<size_t>(got) : 0);
            const auto first = request.find(' ');
            const auto second = request.find(' ', first + 1);
            const std::string path = first == std::string::npos || second == std::string::npos
                ? "/"
                : request.substr(first + 1, second - first - 1);
            // Following this would fetch the token itself; a probe must not follow it.
            const std::string answer = "HTTP/1.1 302 Found\r\nLocation: http://" + healthHost + ":"
                + std::to_string(healthPort) + path + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            ::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
            ::close(client);
            continue;
        }
        std::thread(mode == "padded" ? padded : relay, client, healthHost, healthPort).detach();
    }
}
