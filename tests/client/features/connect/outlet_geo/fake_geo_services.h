#pragma once

// One loopback server standing in for the four public services of the exit location. Link PkgConfig::HTTPLIB.

#include "client/features/connect/outlet_geo/outlet_geo_service.h"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace vesk::test {

using namespace Qt::Literals::StringLiterals;

// One loopback server standing in for every public service. Reached directly it answers by path; reached
// as the core's HTTP listener it receives absolute-form targets ("GET http://host/path") and answers the
// same way, so one server also plays the proxy.
class FakeServices {
public:
    FakeServices()
    {
        m_server.Get(R"((.*)/cdn-cgi/trace)", [this](const httplib::Request &request, httplib::Response &response) {
            ++traces;
            proxied = request.target.rfind("http://", 0) == 0;
            std::lock_guard lock(m_mutex);
            response.set_content(traceBody, "text/plain");
        });
        m_server.Get(R"((.*)/resolve)", [this](const httplib::Request &request, httplib::Response &response) {
            ++dnsQueries;
            const std::string type = request.get_param_value("type");
            std::lock_guard lock(m_mutex);
            response.set_content(type == "A" ? dnsAnswerA : R"({"Status":3})", "application/json");
        });
        m_server.Get(R"((.*)/(\d[0-9a-f.:]*))", [this](const httplib::Request &request, httplib::Response &response) {
            ++geoQueries;
            std::this_thread::sleep_for(std::chrono::milliseconds(geoDelayMs.load()));
            std::lock_guard lock(m_mutex);
            lastGeoAddress = request.matches[2];
            response.set_content(geoBody, "application/json");
        });
        m_server.Get(R"((.*)/)", [this](const httplib::Request &request, httplib::Response &response) {
            if (request.has_param("format")) {
                ++echoes;
                std::lock_guard lock(m_mutex);
                response.set_content(echoBody, "application/json");
                return;
            }
            ++sourceQueries;
            std::this_thread::sleep_for(std::chrono::milliseconds(geoDelayMs.load()));
            std::lock_guard lock(m_mutex);
            response.set_content(sourceBody, "application/json");
        });
        // One request per connection, so stopping never waits for an idle keep-alive connection.
        m_server.set_keep_alive_max_count(1);
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        while (!m_server.is_running()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    ~FakeServices()
    {
        m_server.stop();
        m_thread.join();
    }

    int port() const { return m_port; }
    OutletGeoServices services() const
    {
        const QUrl base(u"http://127.0.0.1:%1"_s.arg(m_port));
        return { base, base, base, base };
    }

    // Changes the answers while requests may be served.
    void update(const std::function<void(FakeServices &)> &change)
    {
        std::lock_guard lock(m_mutex);
        change(*this);
    }

    std::string traceBody = "fl=1\nh=example\nip=203.0.113.9\nts=1\n";
    std::string echoBody = R"({"ip":"198.51.100.4"})";
    std::string dnsAnswerA = R"({"Status":0,"Answer":[{"data":"10.0.0.1"},{"data":"203.0.113.77"}]})";
    std::string geoBody = R"({"success":true,"city":"Osaka","country_code":"JP","region_code":"27","latitude":34.69,"longitude":135.5})";
    std::string sourceBody = R"({"ip":"198.51.100.20","city":"Lyon","country_code":"FR","latitude":45.76,"longitude":4.83})";
    std::atomic<int> traces = 0, echoes = 0, dnsQueries = 0, geoQueries = 0, sourceQueries = 0;
    std::atomic<int> geoDelayMs = 0;
    std::atomic<bool> proxied = false;
    std::string lastGeoAddress;

private:
    std::mutex m_mutex;
    httplib::Server m_server;
    std::thread m_thread;
    int m_port = 0;
};

} // namespace vesk::test
