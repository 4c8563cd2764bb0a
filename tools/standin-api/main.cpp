// Our own loopback stand-in for the makers' web API, for tests and local runs. It serves the JSON
// envelope of the client API (update check, promotions, device report) and the service side of the
// free-subscription transport: signed sessions, and documents encrypted under keys derived from the
// session and bound to the exact request. What it answers is chosen by the test through
// POST /__standin/behaviour (a JSON object merged into the current behaviour); GET /__standin/requests
// lists what it received.
//
// Usage: standin-api --dir DIR --client-key B64URL [--key-id ID] [--request-tag T] [--session-label L]
//                    [--response-label L]
// It writes ca.pem, server.pem and server-key.pem into DIR, then prints "standin-api port <n>" and
// serves https on 127.0.0.1 until it is killed.

#include "tools/standin-api/crypto.h"
#include "tools/standin-api/test_ca.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#ifdef __linux__
#include <sys/prctl.h>
#elif defined(_WIN32)
#include <windows.h>
#endif

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>

using Json = nlohmann::ordered_json;

namespace {

const std::string kSecurePrefix = "/api/client/free-subscriptions/secure/";

// The defaults hold unless the command line replaces them. The tag and labels go into signatures
// and key derivation, so the client must use the same bytes, including the newline that ends
// `sessionLabel`.
struct Options {
    std::string dir;
    std::string keyId = "vesk-key-00000001";
    std::string clientKey; // raw bytes
    std::string requestTag = "VESK-FREE-1";
    std::string sessionLabel = "vesk-free-session-1\n";
    std::string responseLabel = "vesk-free-response-1";
};

// `expiresAt` is in Unix seconds. `used` goes from false to true once and is not reset, so a
// session is good for one document request.
struct Session {
    long long expiresAt = 0;
    bool used = false;
};

// Every request is first recorded and perhaps delayed by the pre-routing handler, then answered by
// session(), document() or envelope() according to the settings in `m_behaviour`. A client gets a
// token from session() and spends it in document(). httplib runs handlers on several threads, so
// the changing members are touched only under `m_mutex`.
class Service {
public:
    explicit Service(Options options)
        : m_options(std::move(options))
    { }

    // The handlers keep `this`, so the Service must outlive the serving of requests and must not
    // be moved.
    void route(httplib::Server &server)
    {
        server.Post("/__standin/behaviour", [this](const httplib::Request &req, httplib::Response &res) {
            // With exceptions off, broken JSON yields a discarded value, which is not an object
            // and so ends in 400 as well.
            const Json patch = Json::parse(req.body, nullptr, false);
            if (!patch.is_object()) {
                res.status = 400;
                return;
            }
            std::lock_guard lock(m_mutex);
            // The merge is shallow: a key in the patch replaces the whole old value, and other
            // keys stay. Sending null brings a setting back to its default, because behaviour()
            // treats null as absent.
            for (const auto &[key, value] : patch.items()) {
                m_behaviour[key] = value;
            }
            res.set_content("{}", "application/json");
        });
        server.Get("/__standin/requests", [this](const httplib::Request &, httplib::Response &res) {
            std::lock_guard lock(m_mutex);
            res.set_content(m_requests.dump(), "application/json");
        });
        server.Post(kSecurePrefix + "session",
            [this](const httplib::Request &req, httplib::Response &res) { session(req, res); });
        server.Get(kSecurePrefix + "catalog",
            [this](const httplib::Request &req, httplib::Response &res) { document(req, res, "catalog"); });
        server.Get(kSecurePrefix + "verified",
            [this](const httplib::Request &req, httplib::Response &res) { document(req, res, "verified"); });
        // Each envelope route exists twice, for example as /client/promotions and
        // /api/client/promotions, with the same settings behind both.
        for (const std::string prefix : { "", "/api" }) {
            server.Get(prefix + "/client/check-update",
                [this](const httplib::Request &req, httplib::Response &res) { envelope(req, res, "check_update"); });
            server.Get(prefix + "/client/promotions",
                [this](const httplib::Request &req, httplib::Response &res) { envelope(req, res, "promotions"); });
            server.Post(prefix + "/client/devices/report",
                [this](const httplib::Request &req, httplib::Response &res) { envelope(req, res, "device_report"); });
        }
        // Runs before a route is looked up, so requests to unknown paths are recorded too.
        // Returning Unhandled lets normal routing go on.
        server.set_pre_routing_handler([this](const httplib::Request &req, httplib::Response &) {
            if (req.path.rfind("/__standin/", 0) == 0) {
                return httplib::Server::HandlerResponse::Unhandled; // the test's own control requests
            }
            // Recorded before any waiting, so the test can see in the request list that a delayed
            // or held request has arrived.
            record(req);
            const long long delay = behaviour("delay_ms", Json(0)).get<long long>();
            if (delay > 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(delay));
            }
            // A request whose query has every pair of "hold_query" waits until the test clears or changes it, so
            // that a test can keep one request out for as long as it needs (a minute at most).
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
            // held() reads the setting afresh on each round, so a new behaviour patch frees the
            // request within about 10 ms. Control requests have returned above and are thus never
            // held themselves.
            while (held(req) && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            return httplib::Server::HandlerResponse::Unhandled;
        });
    }

private:
    static long long now()
    {
        return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    }

    // Returns a copy, so the caller can go on using it without the lock. It must not be called
    // with `m_mutex` held: the mutex is not recursive and the thread would block on itself.
    Json behaviour(const std::string &key, Json fallback)
    {
        std::lock_guard lock(m_mutex);
        const auto found = m_behaviour.find(key);
        return found == m_behaviour.end() || found->is_null() ? fallback : *found;
    }

    bool held(const httplib::Request &req)
    {
        const Json hold = behaviour("hold_query", Json());
        // An empty object has to be ruled out here, since the loop below would find no mismatch in
        // it and hold every request.
        if (!hold.is_object() || hold.empty()) {
            return false;
        }
        // Extra query parameters do not matter: {"page":"2"} holds ?page=2&size=5 but not ?page=3.
        // A value that is not a string never matches.
        for (const auto &[name, value] : hold.items()) {
            const auto found = req.params.find(name);
            if (found == req.params.end() || !value.is_string() || found->second != value.get<std::string>()) {
                return false;
            }
        }
        return true;
    }

    // Builds the entry before taking the lock, which then covers just the append. Headers and
    // query become JSON objects, so of a name sent twice only the last value is kept.
    void record(const httplib::Request &req)
    {
        Json entry { { "method", req.method }, { "path", req.path }, { "body", req.body } };
        Json headers = Json::object();
        for (const auto &[name, value] : req.headers) {
            headers[name] = value;
        }
        entry["headers"] = headers;
        Json query = Json::object();
        for (const auto &[name, value] : req.params) {
            query[name] = value;
        }
        entry["query"] = query;
        std::lock_guard lock(m_mutex);
        m_requests.push_back(entry);
    }

    static void refuse(httplib::Response &res, int status, const std::string &why)
    {
        res.status = status;
        res.set_content(Json { { "error", why } }.dump(), "application/json");
    }

    // Joins seven fields with newlines and ends without one; the client must build exactly the
    // same bytes. The text serves both as the signed message and as the additional data of the
    // encrypted answer. For a session request the token is empty but its line remains, so two
    // newlines stand between nonce and body hash.
    std::string canonical(const httplib::Request &req, const std::string &token) const
    {
        return m_options.requestTag + "\n" + req.method + "\n" + req.path + "\n" + req.get_header_value("X-Vesk-Time")
            + "\n" + req.get_header_value("X-Vesk-Nonce") + "\n" + token + "\n" + standin::sha256Hex(req.body);
    }

    // Checks key id, time window, nonce reuse and the signature under `key`; empty when fine.
    std::string verify(const httplib::Request &req, const std::string &token, const std::string &key)
    {
        if (req.get_header_value("X-Vesk-Key-ID") != m_options.keyId) {
            return "unknown key";
        }
        const std::string time = req.get_header_value("X-Vesk-Time");
        long long sent = 0;
        // std::stoll throws on empty or non-numeric text and on numbers out of range; all of these
        // become "bad time".
        try {
            sent = std::stoll(time);
        } catch (...) {
            return "bad time";
        }
        // Both ends are included: at second 1000000, times from 999700 to 1000300 pass.
        if (sent < now() - 300 || sent > now() + 300) {
            return "stale request";
        }
        const std::string nonce = req.get_header_value("X-Vesk-Nonce");
        if (nonce.size() != 32 || nonce.find_first_not_of("0123456789abcdef") != std::string::npos) {
            return "bad nonce";
        }
        std::string signature;
        // Text that does not decode and a signature that does not match get the same answer.
        if (!standin::base64UrlDecode(req.get_header_value("X-Vesk-Signature"), signature)
            || !standin::constantTimeEqual(signature, standin::hmacSha256(key, canonical(req, token)))) {
            return "bad signature";
        }
        std::lock_guard lock(m_mutex);
        // The nonce is stored only after the signature matched, so a wrongly signed request does
        // not use it up. Looking up and storing are one insert under the lock, so of two
        // simultaneous copies just one passes. Session and document requests share the set.
        if (!m_nonces.insert(nonce).second) {
            return "replayed nonce";
        }
        return {};
    }

    void session(const httplib::Request &req, httplib::Response &res)
    {
        // The session header is empty here; some HTTP clients leave an empty header out altogether.
        if (!req.get_header_value("X-Vesk-Session").empty()) {
            return refuse(res, 400, "session header must be empty");
        }
        // No session exists yet, so the client key itself signs, with an empty token in the
        // canonical text.
        if (const std::string why = verify(req, std::string(), m_options.clientKey); !why.empty()) {
            return refuse(res, 401, why);
        }
        // Read after the checks: a badly signed request gets its 401 even when the test chose
        // another status.
        const int status = behaviour("session_status", Json(200)).get<int>();
        if (status != 200) {
            return refuse(res, status, "chosen by the test");
        }
        // 24 bytes encode to 32 characters with nothing left over.
        const std::string token = standin::base64UrlEncode(standin::randomBytes(24));
        // Zero or a negative `session_expires_in` gives a session that document() already refuses
        // as expired.
        const long long expiresAt = now() + behaviour("session_expires_in", Json(300)).get<long long>();
        {
            // The block ends the lock before the next behaviour() call, which takes the same
            // mutex.
            std::lock_guard lock(m_mutex);
            m_sessions[token] = Session { expiresAt, false };
        }
        Json answer { { "version", 1 }, { "token", token }, { "expires_at", expiresAt } };
        // Replaces the whole answer instead of merging into it. The token made above stays
        // registered, though the client sees only what the override contains.
        const Json override = behaviour("session_answer", Json());
        if (!override.is_null()) {
            answer = override;
        }
        res.set_content(answer.dump(), "application/json");
    }

    // Spends the session, checks the signature under the key derived from it, picks the plain text
    // and seals it for this one request. `name` also selects the settings, such as
    // "catalog_status".
    void document(const httplib::Request &req, httplib::Response &res, const std::string &name)
    {
        const std::string token = req.get_header_value("X-Vesk-Session");
        {
            // Lookup, check and marking share one lock, so two parallel requests with the same
            // token cannot both get through.
            std::lock_guard lock(m_mutex);
            const auto found = m_sessions.find(token);
            if (token.empty() || found == m_sessions.end()) {
                return refuse(res, 401, "unknown session");
            }
            if (found->second.used || found->second.expiresAt <= now()) {
                return refuse(res, 401, "session expired or used");
            }
            // Marked before the signature is checked, so a request that fails later has still
            // spent the session and the client needs a new one.
            found->second.used = true;
        }
        // The client derives the same key from the client key and the token it received, so the
        // session key never travels.
        const std::string sessionKey = standin::hmacSha256(m_options.clientKey, m_options.sessionLabel + token);
        if (const std::string why = verify(req, token, sessionKey); !why.empty()) {
            return refuse(res, 401, why);
        }
        const int status = behaviour(name + "_status", Json(200)).get<int>();
        if (status != 200) {
            return refuse(res, status, "chosen by the test");
        }
        std::string plain;
        if (name == "catalog") {
            // A string is sent exactly as given, which lets a test deliver text that is not valid
            // JSON. Otherwise the "catalog" setting is wrapped as {"subscriptions": ...}, with an
            // empty list by default.
            const Json document = behaviour("catalog_document", Json());
            plain = document.is_string() ? document.get<std::string>()
                                         : Json { { "subscriptions", behaviour("catalog", Json::array()) } }.dump();
        } else {
            plain = behaviour("verified", Json("")).get<std::string>();
        }
        const std::string tamper = behaviour("tamper", Json("")).get<std::string>();
        std::string aad = canonical(req, token);
        // Seals correctly but for a request with time 0 and a nonce of 32 zeros. The client checks
        // against its own time and nonce, so opening the answer must fail although no byte was
        // damaged.
        if (tamper == "other_request") {
            aad = m_options.requestTag + "\nGET\n" + req.path + "\n0\n" + std::string(32, '0') + "\n" + token + "\n"
                + standin::sha256Hex(std::string());
        }
        // A second derivation keeps the key that encrypts answers apart from the one that signs
        // requests.
        const std::string responseKey = standin::hmacSha256(sessionKey, m_options.responseLabel);
        const std::string iv = standin::randomBytes(12);
        std::string sealed = standin::aes256GcmSeal(responseKey, iv, aad, plain);
        // Flips the lowest bit of the first byte, for example 7b to 7a. With an empty plain text
        // that byte belongs to the tag; in both cases authentication fails.
        if (tamper == "ciphertext" && !sealed.empty()) {
            sealed[0] = static_cast<char>(sealed[0] ^ 0x01);
        }
        // The IV is not secret and must go along, as the client cannot decrypt without it. The tag
        // is the last 16 bytes of the decoded "ciphertext".
        const Json envelope { { "v", 1 }, { "alg", "A256GCM" }, { "iv", standin::base64UrlEncode(iv) },
            { "ciphertext", standin::base64UrlEncode(sealed) } };
        res.set_content(envelope.dump(), "application/json");
    }

    // Three settings shape the answer; for "promotions" they are "promotions_status",
    // "promotions_code" and "promotions". HTTP status and code are independent, so status 200 with
    // code 5 is an answer that arrives normally but says "refused by the test".
    void envelope(const httplib::Request &, httplib::Response &res, const std::string &name)
    {
        res.status = behaviour(name + "_status", Json(200)).get<int>();
        const Json code = behaviour(name + "_code", Json(0));
        const Json answer { { "code", code }, { "message", code == 0 ? "ok" : "refused by the test" },
            { "data", behaviour(name, Json::object()) } };
        res.set_content(answer.dump(), "application/json");
    }

    Options m_options;
    // Guards the four members below; `m_options` is not changed after construction and is read
    // without it.
    std::mutex m_mutex;
    Json m_behaviour = Json::object();
    Json m_requests = Json::array();
    std::set<std::string> m_nonces;
    // Keyed by token. Spent sessions stay in the map, which is why a second use is answered with
    // "session expired or used" and not "unknown session".
    std::unordered_map<std::string, Session> m_sessions;
};

} // namespace

int main(int argc, char **argv)
{
#ifdef __linux__
    // Ends with the test that started it, even when that test dies without cleaning up.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
#elif defined(_WIN32)
    // The same on Windows when started with a pipe as its input (as the tests start it): the starter holds
    // the pipe open while it lives, so its end (however it ends) ends the input, and this process with it.
    if (::GetFileType(::GetStdHandle(STD_INPUT_HANDLE)) == FILE_TYPE_PIPE) {
        // The bytes read are thrown away; only the end of input or a read error matters. It needs
        // its own thread because the main one blocks in the server loop, and _Exit ends the
        // process without waiting for that loop or running destructors.
        std::thread([] {
            char byte = 0;
            while (std::fread(&byte, 1, 1, stdin) == 1) { }
            std::_Exit(0);
        }).detach();
    }
#endif
    Options options;
    std::string clientKey;
    // Arguments are taken in pairs. A last name without a value is not looked at, so a lone
    // "--dir" ends in the "required" message below.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const std::string value = argv[i + 1];
        if (name == "--dir") {
            options.dir = value;
        } else if (name == "--client-key") {
            clientKey = value;
        } else if (name == "--key-id") {
            options.keyId = value;
        } else if (name == "--request-tag") {
            options.requestTag = value;
        } else if (name == "--session-label") {
            options.sessionLabel = value;
        } else if (name == "--response-label") {
            options.responseLabel = value;
        } else {
            std::cerr << "standin-api: unknown option " << name << "\n";
            return 2;
        }
    }
    // The decoding fills `options.clientKey` before its size is tested. A missing key decodes to
    // an empty string and is caught by that size test; 32 bytes correspond to 43 characters
    // without padding.
    if (options.dir.empty() || !standin::base64UrlDecode(clientKey, options.clientKey)
        || options.clientKey.size() != 32) {
        std::cerr << "standin-api: --dir and a 32-byte --client-key are required\n";
        return 2;
    }
    // Must come before the server is constructed, which loads its certificate and key from these
    // files.
    try {
        standin::writeTestCertificates(options.dir);
    } catch (const std::exception &error) {
        std::cerr << "standin-api: " << error.what() << "\n";
        return 1;
    }
    const std::string cert = options.dir + "/server.pem";
    const std::string key = options.dir + "/server-key.pem";
    httplib::SSLServer server(cert.c_str(), key.c_str());
    if (!server.is_valid()) {
        std::cerr << "standin-api: cannot load the server certificate\n";
        return 1;
    }
    // Moves the options away, so the file paths had to be built before this and `options` must not
    // be read after it.
    Service service(std::move(options));
    service.route(server);
    // The system picks a free port, so several instances can run side by side.
    const int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) {
        std::cerr << "standin-api: cannot bind\n";
        return 1;
    }
    // Printed only once the port is bound, so a test that waits for this line can connect at once.
    // std::endl flushes, without which the line could sit in the buffer of a piped output while
    // the reader waits.
    std::cout << "standin-api port " << port << std::endl;
    server.listen_after_bind();
    return 0;
}
