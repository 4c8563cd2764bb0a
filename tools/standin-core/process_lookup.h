#pragma once

// Finds the local process that owns the client end of a loopback TCP connection (through /proc, or the IP helper's
// connection table on Windows), so the connections report can name it like a core that looks processes up does.
// Best effort: none when not found.

#include <optional>
#include <string>

namespace vesk::standin {

struct LocalProcess {
    int pid = 0;
    std::string name; // file name of the executable
    std::string path; // full path of the executable
};

// `clientPort`: the client's source port; `serverPort`: the stand-in's listening port it connected to.
std::optional<LocalProcess> findProcessOfConnection(int clientPort, int serverPort);

} // namespace vesk::standin
