// Feeds arbitrary bytes to both ends of the sharing service's pipe: the service reading a request and
// answering it from its engine, and the app's side reading a response. The service runs with the rights to
// change the network, so nothing a connecting process sends may crash it, overflow or leak.

#include "sharing-service/engine.h"
#include "sharing-service/pipe_protocol.h"
#include "sharing-service/records.h"
#include "sharing-service/tunnel_config.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace {

using namespace vesk::sharing;

// A connection whose peer sends `input` and then ends the stream; what is written back is kept.
class ScriptedConnection final : public PipeConnection {
public:
    explicit ScriptedConnection(std::string_view input)
        : m_input(input)
    { }

    Result<std::size_t> read(char *buffer, std::size_t size, Clock::time_point) override
    {
        // Short reads, as a socket gives them, so values split across reads are exercised.
        const std::size_t count = std::min({ size, m_input.size(), std::size_t(97) });
        std::memcpy(buffer, m_input.data(), count);
        m_input.remove_prefix(count);
        return count;
    }

    Status writeAll(std::string_view data, Clock::time_point) override
    {
        m_written.append(data);
        return std::nullopt;
    }

    std::optional<std::string> clientUser() override { return std::string("1000"); }

private:
    std::string_view m_input;
    std::string m_written;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char *>(data), size);

    Engine engine(EngineHooks {
        .save = [](const Settings &) { return Status(); },
        .network = []() -> Result<Network> {
            return Network { "eth0", "signature", true, true };
        },
        .start = [](const TunnelSpec &, const Network &, const std::vector<std::string> &)
            -> Result<std::shared_ptr<Worker>> { return Error { "no workers here" }; },
    });
    ScriptedConnection request(input);
    serveConnection(request, engine, "1000");

    // What the service builds for each tunnel of accepted settings.
    Json value;
    if (parseFirstValue(std::string(input), value) == ParseState::Complete) {
        if (const auto settings = settingsFromJson(value, KeyPolicy::Lenient); settings && !settings->validate()) {
            if (const auto lan = allowedNetworks(*settings)) {
                for (const TunnelSpec &tunnel : settings->tunnels) {
                    (void)clientConfig(Network { "eth0", "signature", true, false }, *lan, tunnel, 20001, 20002);
                }
            }
        }
    }

    // The app's side of an exchange, reading the bytes as the service's answer.
    const Dialer dial = [input]() -> Result<std::unique_ptr<PipeConnection>> {
        return std::unique_ptr<PipeConnection>(new ScriptedConnection(input));
    };
    (void)exchange(dial, "status", std::nullopt);
    return 0;
}
