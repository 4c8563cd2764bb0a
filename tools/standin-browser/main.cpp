// A stand-in for a Chromium-based browser started with "--remote-debugging-pipe" on Windows: it reads its
// commands from the C runtime's descriptor 3 and writes its answers to descriptor 4 (JSON messages ended by a
// NUL byte), and answers the few commands the IP lookup sends. Tests choose through the environment:
//   STANDIN_BROWSER_PAGES   a JSON object: host -> the value the page script gives on that host's page
//   STANDIN_BROWSER_MODE    "answer" (default); "hang": reads but never answers; "exit": ends at once;
//                           "exit-on-navigate": ends when told to load a page; "ignore-close": no reaction
//                           to Browser.close
//   STANDIN_BROWSER_RECORD  a file that receives "pid N", "helper N", "temp FOLDER" and one "arg A" line per
//                           argument
// Like the real browser it starts a helper process that lives until it is killed, keeps a folder of its own in
// its temporary folder (TMP/TEMP) that only an end by itself removes, and loads a page by opening a tunnel through
// its "--proxy-server", answering the proxy's challenge with the credentials the DevTools client gives for it.

#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <io.h>

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Json = nlohmann::json;

std::string env(const char *name)
{
    const char *value = std::getenv(name);
    return value ? value : "";
}

std::string narrow(const wchar_t *text)
{
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(size_t(size > 0 ? size - 1 : 0), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
    return out;
}

std::string base64(const std::string &in)
{
    static const char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        const unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
        out += table[v >> 18 & 63];
        out += table[v >> 12 & 63];
        out += table[v >> 6 & 63];
        out += table[v & 63];
    }
    if (i + 1 == in.size()) {
        const unsigned v = (unsigned char)in[i] << 16;
        out += table[v >> 18 & 63];
        out += table[v >> 12 & 63];
        out += "==";
    } else if (i + 2 == in.size()) {
        const unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
        out += table[v >> 18 & 63];
        out += table[v >> 12 & 63];
        out += table[v >> 6 & 63];
        out += '=';
    }
    return out;
}

class Browser {
public:
    Browser(HANDLE commands, HANDLE answers, int proxyPort)
        : m_commands(commands)
        , m_answers(answers)
        , m_proxyPort(proxyPort)
    {
        const std::string pages = env("STANDIN_BROWSER_PAGES");
        if (!pages.empty()) {
            m_pages = Json::parse(pages, nullptr, false);
        }
        m_mode = env("STANDIN_BROWSER_MODE");
    }

    int run()
    {
        std::string buffer;
        char chunk[4096];
        for (;;) {
            DWORD got = 0;
            if (!::ReadFile(m_commands, chunk, sizeof(chunk), &got, nullptr) || got == 0) {
                return 0; // the client went away: a browser on a closed pipe ends
            }
            buffer.append(chunk, got);
            for (size_t end = buffer.find('\0'); end != std::string::npos; end = buffer.find('\0')) {
                const Json message = Json::parse(buffer.substr(0, end), nullptr, false);
                buffer.erase(0, end + 1);
                if (m_mode != "hang" && message.is_object()) {
                    handle(message);
                }
            }
        }
    }

private:
    void write(const Json &message)
    {
        std::lock_guard lock(m_writeMutex);
        std::string bytes = message.dump();
        bytes.push_back('\0');
        DWORD written = 0;
        ::WriteFile(m_answers, bytes.data(), DWORD(bytes.size()), &written, nullptr);
    }

    void answer(const Json &command, Json result)
    {
        Json reply { { "id", command["id"] }, { "result", std::move(result) } };
        if (command.contains("sessionId")) {
            reply["sessionId"] = command["sessionId"];
        }
        write(reply);
    }

    void handle(const Json &command)
    {
        const std::string method = command.value("method", "");
        const Json params = command.value("params", Json::object());
        if (method == "Browser.getVersion") {
            answer(command, { { "product", "StandinBrowser/1.0" }, { "protocolVersion", "1.3" } });
        } else if (method == "Browser.close") {
            if (m_mode != "ignore-close") {
                answer(command, Json::object());
                std::exit(0);
            }
        } else if (method == "Target.createTarget") {
            answer(command, { { "targetId", "target-" + std::to_string(++m_targets) } });
        } else if (method == "Target.attachToTarget") {
            answer(command, { { "sessionId", "session-" + params.value("targetId", std::string()) } });
        } else if (method == "Page.navigate") {
            if (m_mode == "exit-on-navigate") {
                std::exit(3);
            }
            navigate(command, params.value("url", std::string()));
        } else if (method == "Runtime.evaluate") {
            evaluate(command);
        } else if (method == "Fetch.continueWithAuth") {
            std::lock_guard lock(m_authMutex);
            m_auth = params.value("authChallengeResponse", Json::object());
            m_authChanged.notify_all();
        } else {
            // Fetch.enable, Fetch.continueRequest, Target.closeTarget and the rest.
            answer(command, Json::object());
        }
    }

    void navigate(const Json &command, const std::string &url)
    {
        std::string host = url;
        if (host.rfind("https://", 0) == 0) {
            host = host.substr(8);
        }
        host = host.substr(0, host.find('/'));
        const std::string session = command.value("sessionId", std::string());
        answer(command, { { "frameId", "frame-1" } });
        // The page loads in the background while the client polls it.
        std::thread([this, host, session] { load(host, session); }).detach();
    }

    // Opens a tunnel to the host through the proxy, as the real browser does for the page.
    void load(const std::string &host, const std::string &session)
    {
        std::optional<std::string> authorization;
        for (int attempt = 0; attempt < 2; ++attempt) {
            const int status = tunnel(host, authorization);
            if (status == 200) {
                std::lock_guard lock(m_pageMutex);
                m_loaded[session] = host;
                return;
            }
            if (status != 407) {
                return;
            }
            // The proxy's challenge goes to the client, whose answer carries the credentials.
            {
                std::lock_guard lock(m_authMutex);
                m_auth.reset();
            }
            write({ { "method", "Fetch.authRequired" }, { "sessionId", session },
                { "params",
                    { { "requestId", "auth-" + host },
                        { "authChallenge",
                            { { "source", "Proxy" }, { "origin", "http://127.0.0.1" }, { "scheme", "basic" },
                                { "realm", "" } } } } } });
            std::unique_lock lock(m_authMutex);
            if (!m_authChanged.wait_for(lock, std::chrono::seconds(30), [this] { return m_auth.has_value(); })) {
                return;
            }
            if (m_auth->value("response", "") != "ProvideCredentials") {
                return;
            }
            authorization = "Basic " + base64(m_auth->value("username", "") + ":" + m_auth->value("password", ""));
        }
    }

    int tunnel(const std::string &host, const std::optional<std::string> &authorization)
    {
        SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        if (s == INVALID_SOCKET) {
            return 0;
        }
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(u_short(m_proxyPort));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int status = 0;
        if (::connect(s, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0) {
            std::string request = "CONNECT " + host + ":443 HTTP/1.1\r\nHost: " + host + ":443\r\n";
            if (authorization) {
                request += "Proxy-Authorization: " + *authorization + "\r\n";
            }
            request += "\r\n";
            ::send(s, request.data(), int(request.size()), 0);
            std::string head;
            char c;
            while (head.size() < 8192 && head.find("\r\n\r\n") == std::string::npos && ::recv(s, &c, 1, 0) == 1) {
                head.push_back(c);
            }
            if (head.rfind("HTTP/1.", 0) == 0 && head.size() > 12) {
                status = std::atoi(head.substr(9, 3).c_str());
            }
        }
        ::closesocket(s);
        return status;
    }

    void evaluate(const Json &command)
    {
        if (m_mode == "hang-page") {
            return;
        }
        const std::string session = command.value("sessionId", std::string());
        Json value = nullptr;
        {
            std::lock_guard lock(m_pageMutex);
            const auto loaded = m_loaded.find(session);
            if (loaded != m_loaded.end() && m_pages.is_object() && m_pages.contains(loaded->second)) {
                value = m_pages[loaded->second];
            }
        }
        answer(command, { { "result", { { "type", "string" }, { "value", value.dump() } } } });
    }

    HANDLE m_commands;
    HANDLE m_answers;
    int m_proxyPort;
    Json m_pages;
    std::string m_mode;
    int m_targets = 0;
    std::mutex m_writeMutex;
    std::mutex m_pageMutex;
    std::map<std::string, std::string> m_loaded; // session -> host whose page came through the proxy
    std::mutex m_authMutex;
    std::condition_variable m_authChanged;
    std::optional<Json> m_auth;
};

// A helper process as the real browser starts them (renderers, the GPU process): it lives until killed.
DWORD startHelper()
{
    wchar_t self[MAX_PATH] {};
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring line = L"\"" + std::wstring(self) + L"\" --type=helper";
    STARTUPINFOW startup {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION started {};
    if (!::CreateProcessW(
            self, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &startup, &started)) {
        return 0;
    }
    ::CloseHandle(started.hThread);
    ::CloseHandle(started.hProcess);
    return started.dwProcessId;
}

} // namespace

int wmain(int argc, wchar_t **argv)
{
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i) {
        arguments.push_back(narrow(argv[i]));
    }
    for (const std::string &argument : arguments) {
        if (argument == "--type=helper") {
            ::Sleep(INFINITE);
            return 0;
        }
    }
    if (env("STANDIN_BROWSER_MODE") == "exit") {
        return 2;
    }
    std::ofstream record;
    if (!env("STANDIN_BROWSER_RECORD").empty()) {
        record.open(env("STANDIN_BROWSER_RECORD"), std::ios::app);
    }
    record << "pid " << ::GetCurrentProcessId() << "\n";
    int proxyPort = 0;
    for (const std::string &argument : arguments) {
        record << "arg " << argument << "\n";
        const std::string prefix = "--proxy-server=http://127.0.0.1:";
        if (argument.rfind(prefix, 0) == 0) {
            proxyPort = std::atoi(argument.c_str() + prefix.size());
        }
    }
    record << "helper " << startHelper() << "\n";
    // As the real browser keeps its own scratch folder there.
    std::wstring scratch;
    wchar_t temporary[MAX_PATH + 1] = {};
    if (const DWORD length = ::GetTempPathW(MAX_PATH + 1, temporary); length > 0 && length <= MAX_PATH) {
        scratch = std::wstring(temporary) + L"standin-browser-" + std::to_wstring(::GetCurrentProcessId());
        if (::CreateDirectoryW(scratch.c_str(), nullptr)) {
            record << "temp " << narrow(scratch.c_str()) << "\n";
        } else {
            scratch.clear();
        }
    }
    record.close();

    const HANDLE commands = HANDLE(::_get_osfhandle(3));
    const HANDLE answers = HANDLE(::_get_osfhandle(4));
    if (commands == INVALID_HANDLE_VALUE || answers == INVALID_HANDLE_VALUE) {
        std::fputs("standin-browser: no DevTools pipe on descriptors 3 and 4\n", stderr);
        return 1;
    }
    WSADATA winsock;
    ::WSAStartup(MAKEWORD(2, 2), &winsock);
    Browser browser(commands, answers, proxyPort);
    const int code = browser.run();
    if (!scratch.empty()) {
        ::RemoveDirectoryW(scratch.c_str());
    }
    return code;
}
