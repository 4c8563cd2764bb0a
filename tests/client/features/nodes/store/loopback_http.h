#pragma once

// Loopback HTTP stand-ins of the node-store tests: a subscription server whose answers the test sets per
// path (and can hold until released), and an HTTP proxy that relays absolute-form requests to it. Both
// record every request before its reply is written.

#include <httplib.h>

#include <QString>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace vesk::test {

struct SeenRequest {
    std::string method;
    std::string target;
    std::string userAgent;
    std::string accept;
};

// Runs an httplib server on a free 127.0.0.1 port on its own thread.
class LoopbackServer {
public:
    LoopbackServer() = default;
    LoopbackServer(const LoopbackServer &) = delete;
    LoopbackServer &operator=(const LoopbackServer &) = delete;
    virtual ~LoopbackServer() { stop(); }

    int port() const { return m_port; }
    std::vector<SeenRequest> requests() const
    {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }
    std::size_t requestCount() const
    {
        std::lock_guard lock(m_mutex);
        return m_requests.size();
    }

protected:
    void start()
    {
        m_server.set_post_routing_handler([this](const httplib::Request &request, httplib::Response &) {
            std::lock_guard lock(m_mutex);
            m_requests.push_back(SeenRequest { request.method, request.target, request.get_header_value("User-Agent"),
                request.get_header_value("Accept") });
        });
        // One request per connection, so that stopping never waits for an idle kept-alive one.
        m_server.set_keep_alive_max_count(1);
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        while (!m_server.is_running()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    void stop()
    {
        if (m_thread.joinable()) {
            m_server.stop();
            m_thread.join();
        }
    }

    httplib::Server m_server;
    mutable std::mutex m_mutex;

private:
    std::vector<SeenRequest> m_requests;
    int m_port = 0;
    std::thread m_thread;
};

// Answers GETs from per-path answer lists: successive requests take successive answers, the last one
// repeats; a path without answers gets 404. A held path keeps its requests waiting until release().
class SubscriptionServer : public LoopbackServer {
public:
    struct Answer {
        int status = 200;
        std::string body;
    };

    SubscriptionServer()
    {
        m_server.Get(".*", [this](const httplib::Request &request, httplib::Response &response) {
            std::unique_lock lock(m_mutex);
            ++m_arrived[request.path];
            m_changed.notify_all();
            m_changed.wait(lock, [this, &request] { return !m_held.count(request.path) || m_stopping; });
            auto &answers = m_answers[request.path];
            if (answers.empty()) {
                response.status = 404;
                return;
            }
            const Answer answer = answers.front();
            if (answers.size() > 1) {
                answers.erase(answers.begin());
            }
            response.status = answer.status;
            response.set_content(answer.body, "text/plain");
        });
        start();
    }
    ~SubscriptionServer() override
    {
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        m_changed.notify_all();
        stop();
    }

    QString url(const std::string &path) const
    {
        return QStringLiteral("http://127.0.0.1:%1%2").arg(port()).arg(QString::fromStdString(path));
    }
    void setAnswers(const std::string &path, std::vector<Answer> answers)
    {
        std::lock_guard lock(m_mutex);
        m_answers[path] = std::move(answers);
    }
    void setPayload(const std::string &path, const std::string &body) { setAnswers(path, { Answer { 200, body } }); }
    void hold(const std::string &path)
    {
        std::lock_guard lock(m_mutex);
        m_held.insert({ path, true });
    }
    void release()
    {
        {
            std::lock_guard lock(m_mutex);
            m_held.clear();
        }
        m_changed.notify_all();
    }
    // Requests for `path` that reached the handler so far (held ones included).
    int arrived(const std::string &path) const
    {
        std::lock_guard lock(m_mutex);
        const auto it = m_arrived.find(path);
        return it == m_arrived.end() ? 0 : it->second;
    }

private:
    std::condition_variable m_changed;
    std::map<std::string, std::vector<Answer>> m_answers;
    std::map<std::string, bool> m_held;
    std::map<std::string, int> m_arrived;
    bool m_stopping = false;
};

// A plain HTTP proxy for absolute-form requests to loopback servers: relays the GET and hands the
// answer back as it came.
class RelayProxy : public LoopbackServer {
public:
    RelayProxy()
    {
        m_server.Get(".*", [](const httplib::Request &request, httplib::Response &response) {
            static const std::regex absolute(R"(^http://([^/:]+):(\d+)(/.*)$)");
            std::smatch match;
            if (!std::regex_match(request.target, match, absolute)) {
                response.status = 400;
                return;
            }
            httplib::Client upstream(match[1].str(), std::stoi(match[2].str()));
            httplib::Headers headers;
            for (const char *name : { "User-Agent", "Accept" }) {
                if (request.has_header(name)) {
                    headers.emplace(name, request.get_header_value(name));
                }
            }
            if (auto answer = upstream.Get(match[3].str(), headers)) {
                response.status = answer->status;
                response.set_content(answer->body, "text/plain");
            } else {
                response.status = 502;
            }
        });
        start();
    }
};

} // namespace vesk::test
