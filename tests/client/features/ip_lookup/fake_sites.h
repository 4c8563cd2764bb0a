#pragma once

// The IP-information sites and echo endpoints on loopback: one HTTPS server that answers by Host header,
// with a certificate for every allowed host made at test time (never stored). The browser trusts it by
// its public-key pin. Served by cpp-httplib on its own thread; tests only.

#include <httplib.h>

// After httplib.h, which wants the sockets header before any other Windows header.
#include "tests/support/loopback_certificate.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <chrono>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vesk::test {

class FakeSites {
public:
    // `folder` receives the certificate and key files for the server's start.
    FakeSites(const std::string &folder, const std::vector<std::string> &hosts)
    {
        writeCertificate(folder, hosts);
        m_server
            = std::make_unique<httplib::SSLServer>((folder + "/site.pem").c_str(), (folder + "/site-key.pem").c_str());
        m_server->Get(".*", [this](const httplib::Request &request, httplib::Response &response) {
            std::string host = request.get_header_value("Host");
            host = host.substr(0, host.find(':'));
            std::lock_guard lock(m_mutex);
            const auto page = m_pages.find(host);
            if (page == m_pages.end()) {
                response.set_content("{\"ip\":\"8.8.4.4\"}", "application/json");
                return;
            }
            response.set_content(page->second, "text/html; charset=utf-8");
        });
        m_port = m_server->bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server->listen_after_bind(); });
        while (!m_server->is_running()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    ~FakeSites()
    {
        m_server->stop();
        m_thread.join();
    }
    FakeSites(const FakeSites &) = delete;
    FakeSites &operator=(const FakeSites &) = delete;

    int port() const { return m_port; }
    // base64 of the SHA-256 of the certificate's public key, as the browser's pin list wants it.
    const std::string &publicKeyPin() const { return m_pin; }

    void setPage(const std::string &host, std::string html)
    {
        std::lock_guard lock(m_mutex);
        m_pages[host] = std::move(html);
    }

private:
    void writeCertificate(const std::string &folder, const std::vector<std::string> &hosts)
    {
        std::string names;
        for (const std::string &host : hosts) {
            names += (names.empty() ? "DNS:" : ",DNS:") + host;
        }
        std::vector<unsigned char> publicKey;
        if (!writeSelfSignedCertificate(folder + "/site.pem", folder + "/site-key.pem", hosts.front(),
                { { NID_subject_alt_name, names }, { NID_ext_key_usage, "serverAuth" },
                    { NID_basic_constraints, "critical,CA:FALSE" } },
                &publicKey)) {
            throw std::runtime_error("test certificate");
        }
        unsigned char digest[SHA256_DIGEST_LENGTH];
        SHA256(publicKey.data(), publicKey.size(), digest);
        unsigned char encoded[64];
        const int encodedLength = EVP_EncodeBlock(encoded, digest, sizeof digest);
        m_pin.assign(reinterpret_cast<const char *>(encoded), size_t(encodedLength));
    }

    std::unique_ptr<httplib::SSLServer> m_server;
    std::thread m_thread;
    int m_port = 0;
    std::string m_pin;
    std::mutex m_mutex;
    std::map<std::string, std::string> m_pages;
};

} // namespace vesk::test
