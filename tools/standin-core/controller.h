#pragma once

// The stand-in's REST controller on "external-controller", guarded by the configuration's "secret" as a Bearer
// token (401 without it). Path segments are percent-decoded one by one, so names may hold spaces, slashes and
// non-ASCII text. Requests run on the HTTP server's worker threads; stop() waits for them, and long waits
// (delay tests, the traffic stream, a client's open connection) end early once the core is stopping.

#include "tools/standin-core/controller_server.h"
#include "tools/standin-core/socket_util.h"

#include <string>
#include <thread>
#include <vector>

namespace vesk::standin {

class Core;

class Controller {
public:
    explicit Controller(Core &core);
    ~Controller();
    Controller(const Controller &) = delete;
    Controller &operator=(const Controller &) = delete;

    // Binds the address; returns 0 or an errno value.
    int bind(const HostPort &address);
    void start();
    void stop();

private:
    void handle(const httplib::Request &request, httplib::Response &response);
    void handleConfigs(const httplib::Request &request, httplib::Response &response);
    void handleSelect(const std::string &group, const httplib::Request &request, httplib::Response &response);
    void handleProxyDelay(const std::string &name, const httplib::Request &request, httplib::Response &response);
    void handleGroupDelay(const std::string &name, const httplib::Request &request, httplib::Response &response);
    void handleTraffic(httplib::Response &response);

    Core &m_core;
    ControllerServer m_server;
    std::thread m_thread;
};

} // namespace vesk::standin
