/*
 * Starts a tunnel core process and wraps it, with its health server, in a worker that can be
 * probed and stopped. The order of the start follows from what each step needs: the health port,
 * token and probe port must exist before the configuration can name the ports, and the process
 * reads that configuration as its input. A probe sends an HTTP request to the core's local port
 * and succeeds when the health server's token comes back.
 */
#include "sharing-service/tunnel_worker.h"

#include "sharing-service/child_process.h"
#include "sharing-service/health_check.h"
#include "sharing-service/process_job.h"
#include "sharing-service/tunnel_config.h"

#ifdef _WIN32
#include <windows.h>
// after windows.h, which it needs
#include <bcrypt.h>
#else
#include <cerrno>
#include <cstring>
#include <sys/random.h>
#endif

#include <mutex>

namespace vesk::sharing {

namespace {

constexpr auto kProbeTimeout = std::chrono::seconds(5);
constexpr auto kStopWait = std::chrono::seconds(5);
// Well above the 48 characters of a token, so a right answer fits.
constexpr std::size_t kProbeBodyLimit = 129;

class ProcessWorker final : public Worker {
public:
    ProcessWorker(std::unique_ptr<ChildProcess> process, std::unique_ptr<HealthServer> health, std::string token,
        std::string path, std::string host, std::uint16_t probePort)
        : m_process(std::move(process))
        , m_health(std::move(health))
        , m_token(std::move(token))
        , m_path(std::move(path))
        , m_host(std::move(host))
        , m_probePort(probePort)
    { }

    ~ProcessWorker() override { stop(); }

    bool running() override { return !m_process->exited(); }

    void stop() override
    {
        // Serves both an explicit stop and the destructor. A second caller on another thread
        // blocks until the first has finished, and the kill is repeated if the process has not
        // ended within the wait.
        std::call_once(m_once, [this] {
            m_process->kill();
            m_health->close();
            if (!m_process->waitFor(kStopWait)) {
                m_process->kill();
            }
        });
    }

    bool probe(std::stop_token stop) override
    {
        if (m_process->exited()) {
            return false;
        }
        auto answer = httpGetLoopback(m_probePort, m_path, m_host, Clock::now() + kProbeTimeout, stop, kProbeBodyLimit);
        // The core may die during the request, so its state is checked again. Any other status or
        // a body differing in one character counts as a failed probe.
        return answer && !m_process->exited() && answer->status == 200 && answer->body == m_token;
    }

private:
    std::unique_ptr<ChildProcess> m_process;
    std::unique_ptr<HealthServer> m_health;
    std::string m_token;
    std::string m_path;
    std::string m_host;
    // The port on which the core listens, not the one of the health server.
    std::uint16_t m_probePort;
    std::once_flag m_once;
};

} // namespace

Result<std::string> randomToken()
{
    unsigned char bytes[24];
#ifdef _WIN32
    if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, bytes, sizeof bytes, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
        return Error { "random source failed" };
    }
#else
    std::size_t filled = 0;
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal. The loop goes on
    // after the bytes already filled and retries on EINTR.
    while (filled < sizeof bytes) {
        const auto count = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            return systemError(errno);
        }
        filled += static_cast<std::size_t>(count);
    }
#endif
    static constexpr char kHex[] = "0123456789abcdef";
    std::string token;
    for (unsigned char byte : bytes) {
        // High half first: the byte 0xa7 becomes "a7".
        token += kHex[byte >> 4];
        token += kHex[byte & 0xf];
    }
    return token;
}

Result<std::shared_ptr<Worker>> startWorker(
    const std::string &corePath, const Network &network, const std::vector<std::string> &lan, const TunnelSpec &tunnel)
{
    auto listener = TcpSocket::listenLoopback();
    if (!listener) {
        return listener.error();
    }
    // Read before the listener is moved into the health server below.
    const auto healthPort = listener->localPort();
    auto token = randomToken();
    if (!token) {
        return token.error();
    }
    const std::string path = "/" + tunnel.uuid;
    auto health = std::make_unique<HealthServer>(std::move(*listener), path, *token);

    std::uint16_t probePort = 0;
    {
        auto free = TcpSocket::listenLoopback();
        if (!free) {
            return free.error(); // the health server closes with its owner
        }
        probePort = free->localPort();
    }
    std::string document;
    try {
        // The strict handler throws on text that is not valid UTF-8, for example in the adapter
        // name. The catch turns this into an ordinary error for the caller.
        document = clientConfig(network, lan, tunnel, healthPort, probePort)
                       .dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const nlohmann::json::exception &error) {
        return Error { error.what() };
    }
    // Passing the document as input keeps its ids off the command line.
    auto process = ChildProcess::start(corePath, { "run", "-c", "stdin:" }, std::move(document));
    if (!process) {
        return process.error();
    }
    // A core that cannot be watched is not kept: it is killed here, and the health server goes
    // with its owner on return.
    if (auto failed = watchProcess((*process)->pid())) {
        (*process)->kill();
        (*process)->waitFor(std::chrono::seconds(5));
        return *failed;
    }
    return std::shared_ptr<Worker>(std::make_shared<ProcessWorker>(
        std::move(*process), std::move(health), std::move(*token), path, tunnel.healthDomain, probePort));
}

} // namespace vesk::sharing
