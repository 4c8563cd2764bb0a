// Test stand-in for the sharing core "vesk-share.exe" on Windows (never shipped). Started as "vesk-share.exe run -c
// stdin:" with the tunnel's configuration on standard input, it listens on the "probe-local" inbound's port and
// relays every connection to the "health" outbound's redirect, as a working reverse tunnel does, so the health
// probe reaches the worker's health server. Like the real core it is a console program without a message loop,
// which only ends when it is killed. Once it listens it writes "share-record-<pid>.json" beside itself:
// {"arguments": [...], "config": {...}}.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

// Takes a port and a target address from the configuration, listens on loopback and gives each
// accepted client a detached thread that copies bytes both ways. main checks its input before it
// opens a socket and returns 2 when that or the listening fails; afterwards it stays in the accept
// loop. relay gets its second socket from connectTo, which returns INVALID_SOCKET on failure.
SOCKET connectTo(const std::string &host, int port)
{
    SOCKET upstream = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    // The host has to be an IPv4 address in digits: inet_pton does not look up names such as
    // localhost.
    address.sin_port = htons(static_cast<u_short>(port));
    ::inet_pton(AF_INET, host.c_str(), &address.sin_addr);
    if (::connect(upstream, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::closesocket(upstream);
        return INVALID_SOCKET;
    }
    return upstream;
}

// Takes over client and closes it on every path, so the accept loop must not use it again. The
// host is a copy because the thread is detached.
void relay(SOCKET client, std::string host, int port)
{
    const SOCKET upstream = connectTo(host, port);
    if (upstream == INVALID_SOCKET) {
        ::closesocket(client);
        return;
    }
    char buffer[4096];
    for (bool open = true; open;) {
        fd_set readable;
        // select overwrites the set with the sockets that are ready, so it is filled again on each
        // pass.
        FD_ZERO(&readable);
        FD_SET(client, &readable);
        FD_SET(upstream, &readable);
        timeval wait { 10, 0 };
        // Ends the relay on an error or after 10 seconds without data from either side. Winsock
        // ignores the first argument.
        if (::select(0, &readable, nullptr, nullptr, &wait) <= 0) {
            break;
        }
        for (const auto &[from, to] : { std::pair { client, upstream }, std::pair { upstream, client } }) {
            if (FD_ISSET(from, &readable)) {
                const int count = ::recv(from, buffer, sizeof buffer, 0);
                // The end of one side, an error or a short send closes both directions.
                if (count <= 0 || ::send(to, buffer, count, 0) != count) {
                    open = false;
                    break;
                }
            }
        }
    }
    ::closesocket(upstream);
    ::closesocket(client);
}

std::string ownFolder()
{
    char path[MAX_PATH] = {};
    const DWORD length = ::GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string folder(path, length);
    return folder.substr(0, folder.find_last_of("\\/"));
}

} // namespace

int main(int argc, char **argv)
{
    // Reads to the end of input, so nothing happens until the starter closes its end of the pipe.
    const std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    const auto config = nlohmann::json::parse(input, nullptr, false);
    // The count is tested before the arguments are read, and the second argument is not checked.
    if (config.is_discarded() || argc != 4 || std::string(argv[1]) != "run" || std::string(argv[3]) != "stdin:") {
        std::fprintf(stderr, "vesk-share stand-in: expected run -c stdin: and a JSON configuration\n");
        return 2;
    }
    int probePort = 0;
    for (const auto &inbound : config.value("inbounds", nlohmann::json::array())) {
        if (inbound.value("tag", "") == "probe-local") {
            // With several matching entries the last one counts; a missing port stays 0 and is
            // refused below.
            probePort = inbound.value("port", 0);
        }
    }
    std::string redirect;
    for (const auto &outbound : config.value("outbounds", nlohmann::json::array())) {
        if (outbound.value("tag", "") == "health") {
            redirect = outbound["settings"].value("redirect", "");
        }
    }
    const auto colon = redirect.rfind(':');
    const std::string healthHost = colon == std::string::npos ? std::string() : redirect.substr(0, colon);
    const int healthPort = colon == std::string::npos ? 0 : std::atoi(redirect.c_str() + colon + 1);
    if (probePort == 0 || healthPort == 0) {
        std::fprintf(stderr, "vesk-share stand-in: no probe inbound or health redirect\n");
        return 2;
    }

    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
    const SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<u_short>(probePort));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || ::listen(listener, 16) != 0) {
        std::fprintf(stderr, "vesk-share stand-in: cannot listen on %d\n", probePort);
        return 2;
    }
    nlohmann::json record { { "arguments", std::vector<std::string>(argv + 1, argv + argc) }, { "config", config } };
    // The temporary stream closes with this statement, so the record is complete before the first
    // client is accepted.
    std::ofstream(ownFolder() + "\\share-record-" + std::to_string(::GetCurrentProcessId()) + ".json")
        << record.dump();
    for (;;) {
        const SOCKET client = ::accept(listener, nullptr, nullptr);
        // A failed accept is skipped and the loop goes on.
        if (client != INVALID_SOCKET) {
            std::thread(relay, client, healthHost, healthPort).detach();
        }
    }
}
