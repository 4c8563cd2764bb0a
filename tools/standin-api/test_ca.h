#pragma once

#include <string>

namespace standin {

// Makes a fresh certificate authority and a server certificate for "localhost" and 127.0.0.1 signed by
// it, and writes "ca.pem", "server.pem" (the server's chain: its certificate, then the authority's) and
// "server-key.pem" into `dir`. Throws std::runtime_error.
void writeTestCertificates(const std::string &dir);

} // namespace standin
