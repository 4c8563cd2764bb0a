#pragma once

// The IP-information sites and echo endpoints on loopback: one HTTPS server that answers by Host header,
// with a certificate for every allowed host made at test time (never stored). The browser trusts it by
// its public-key pin. Served by cpp-httplib on its own thread; tests only.

#include <httplib.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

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
        std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
        std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
        if (!key || !cert) {
            throw std::runtime_error("test certificate");
        }
        X509_set_version(cert.get(), 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert.get()),
            long(std::chrono::steady_clock::now().time_since_epoch().count() & 0x7fffffff));
        X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
        X509_set_pubkey(cert.get(), key.get());
        X509_NAME *name = X509_get_subject_name(cert.get());
        X509_NAME_add_entry_by_txt(
            name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(hosts.front().c_str()), -1, -1, 0);
        X509_set_issuer_name(cert.get(), name);
        std::string names;
        for (const std::string &host : hosts) {
            names += (names.empty() ? "DNS:" : ",DNS:") + host;
        }
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
        for (const auto &[nid, value] : std::vector<std::pair<int, std::string>> { { NID_subject_alt_name, names },
                 { NID_ext_key_usage, "serverAuth" }, { NID_basic_constraints, "critical,CA:FALSE" } }) {
            X509_EXTENSION *extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
            X509_add_ext(cert.get(), extension, -1);
            X509_EXTENSION_free(extension);
        }
        if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) {
            throw std::runtime_error("test certificate signing");
        }
        FILE *file = std::fopen((folder + "/site.pem").c_str(), "wb");
        PEM_write_X509(file, cert.get());
        std::fclose(file);
        file = std::fopen((folder + "/site-key.pem").c_str(), "wb");
        PEM_write_PrivateKey(file, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
        std::fclose(file);

        unsigned char *der = nullptr;
        const int length = i2d_PUBKEY(key.get(), &der);
        unsigned char digest[SHA256_DIGEST_LENGTH];
        SHA256(der, size_t(length), digest);
        OPENSSL_free(der);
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
