#pragma once

// The controller's HTTP server. The library's own loop over a client's connection waits for the client's next
// request for the whole keep-alive time, a stop notwithstanding, so a client that keeps its connection open
// between requests (as Qt's network layer does between the app's polls) held the stand-in's end up by up to
// that time, and a client still sending a request by its read timeout at every byte. The real core drops its
// clients' connections the moment it ends; here every wait of a connection, for a request or in one, also ends
// at the stop, and the connection is closed. The requests themselves run as the library runs them.

#include "tools/standin-core/stop_signal.h"

#include <httplib.h>

namespace vesk::standin {

class ControllerServer : public httplib::Server {
public:
    // `stopping` outlives the server.
    explicit ControllerServer(const StopSignal &stopping);

private:
    // Runs on a worker thread for each accepted connection.
    bool process_and_close_socket(socket_t sock) override;

    const StopSignal &m_stopping;
};

} // namespace vesk::standin
