#pragma once

// Helpers of the core-control tests: free loopback ports, a stand-in core configuration, a fake runner on the
// channels, a log that keeps its lines, and environment switches of the stand-in set for one test.

#include "client/core/mihomo/mihomo_process_runtime.h"
#include "client/shared/json.h"
#include "engine/channel_invoke.h"
#include "engine/channel_names.h"
#include "engine/in_memory_messenger.h"
#include "engine/method_channel.h"
#include "tests/support/free_port.h"

#include <QObject>
#include <QStringList>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vesk::test {

inline QString standinPath()
{
    return QStringLiteral(STANDIN_CORE_PATH);
}

inline const std::string kSecret = "test-secret-8Jx";

// A configuration as the builder writes it: loopback mixed port, controller with the secret, two proxies,
// the fixed groups and the self-rules before the process-rule boundary.
inline Json standinConfig(int mixedPort, int apiPort, const std::string &secret = kSecret)
{
    const std::string checkUrl = "http://check.invalid/generate_204";
    Json config {
        { "mixed-port", mixedPort },
        { "allow-lan", false },
        { "bind-address", "127.0.0.1" },
        { "listeners", Json::array() },
        { "mode", "rule" },
        { "log-level", "info" },
        { "external-controller", "127.0.0.1:" + std::to_string(apiPort) },
        { "secret", secret },
        { "proxies",
            Json::array({
                { { "name", "HK" }, { "type", "ss" }, { "server", "hk.invalid" }, { "port", 8388 },
                    { "cipher", "aes-128-gcm" }, { "password", "x" } },
                { { "name", "JP" }, { "type", "vmess" }, { "server", "jp.invalid" }, { "port", 443 } },
            }) },
        { "proxy-groups",
            Json::array({
                { { "name", "Proxy" }, { "type", "select" }, { "proxies", { "HK", "JP", "Auto" } } },
                { { "name", "Auto" }, { "type", "url-test" }, { "url", checkUrl }, { "interval", 300 },
                    { "tolerance", 50 }, { "lazy", true }, { "proxies", { "HK", "JP" } } },
            }) },
        { "rules",
            Json::array({ "PROCESS-NAME,mihomo.exe,DIRECT", "PROCESS-NAME,mihomo,DIRECT", "GEOSITE,private,DIRECT",
                "MATCH,Proxy" }) },
    };
    return config;
}

inline QString configText(const Json &config)
{
    return QString::fromStdString(config.dump(2));
}

// The runner's side of the channels the core control uses, answering from the test's choices.
class FakeRunner {
public:
    FakeRunner()
        : m_messenger(queuedDispatcher(&m_context))
        , m_tunGuard(channels::kTunGuard, m_messenger.hostEnd())
        , m_sharing(channels::kNetworkSharing, m_messenger.hostEnd())
        , m_power(channels::kNetworkPower, m_messenger.hostEnd())
    {
        m_tunGuard.setMethodCallHandler([this](const MethodCall &call, MethodReply reply) {
            tunCalls.push_back(call);
            if (holdTunReplies) {
                heldTunReplies.push_back(reply);
                return;
            }
            if (call.method == "isTunReady") {
                reply.success(tunReady);
            } else if (tunError && call.method == "enable") {
                reply.error(tunError->code, tunError->message);
            } else {
                reply.success();
            }
        });
        m_sharing.setMethodCallHandler([this](const MethodCall &call, MethodReply reply) {
            sharingCalls.push_back(call);
            if (holdSharingReplies) {
                heldSharingReplies.push_back(reply);
                return;
            }
            if (watchError) {
                reply.error(watchError->code, watchError->message);
            } else {
                reply.success();
            }
        });
        m_power.setMethodCallHandler([this](const MethodCall &call, MethodReply reply) {
            powerCalls.push_back(call);
            if (powerError) {
                reply.error(powerError->code, powerError->message);
            } else {
                reply.success();
            }
        });
    }

    BinaryMessenger &appEnd() { return m_messenger.appEnd(); }
    BinaryMessenger &hostEnd() { return m_messenger.hostEnd(); }

    // The methods of the TUN guard calls so far, with "+block" for a block-all enable.
    QStringList tunMethods() const
    {
        QStringList methods;
        for (const MethodCall &call : tunCalls) {
            QString method = QString::fromStdString(call.method);
            if (call.arguments.isMap() && call.arguments.toMap().find("blockAll")) {
                method += QStringLiteral("+block");
            }
            methods << method;
        }
        return methods;
    }

    // Answers the held TUN guard calls with success and answers the next ones at once again.
    void releaseTunReplies()
    {
        holdTunReplies = false;
        for (const MethodReply &reply : heldTunReplies) {
            reply.success();
        }
        heldTunReplies.clear();
    }

    // Answers the held sharing calls with success and answers the next ones at once again.
    void releaseSharingReplies()
    {
        holdSharingReplies = false;
        for (const MethodReply &reply : heldSharingReplies) {
            reply.success();
        }
        heldSharingReplies.clear();
    }

    std::vector<MethodCall> tunCalls;
    // While set, TUN guard calls wait for releaseTunReplies.
    bool holdTunReplies = false;
    std::vector<MethodReply> heldTunReplies;
    std::vector<MethodCall> sharingCalls;
    // While set, sharing calls wait for releaseSharingReplies.
    bool holdSharingReplies = false;
    std::vector<MethodReply> heldSharingReplies;
    std::vector<MethodCall> powerCalls;
    std::optional<MethodError> tunError;
    std::optional<MethodError> watchError;
    std::optional<MethodError> powerError;
    ChannelValue tunReady = true;

private:
    QObject m_context;
    InMemoryMessenger m_messenger;
    MethodChannel m_tunGuard;
    MethodChannel m_sharing;
    MethodChannel m_power;
};

// Log lines "LEVEL [category] message" kept in order.
struct LogLines {
    QStringList lines;
    LogRecorder recorder()
    {
        return [this](const QString &level, const QString &category, const QString &message) {
            lines << level + QStringLiteral(" [") + category + QStringLiteral("] ") + message;
        };
    }
    bool contains(const QString &text) const
    {
        for (const QString &line : lines) {
            if (line.contains(text)) {
                return true;
            }
        }
        return false;
    }
};

// Sets environment variables for one scope (the stand-in reads them when it starts).
class ScopedEnvironment {
public:
    ScopedEnvironment(std::initializer_list<std::pair<const char *, const char *>> values)
    {
        for (const auto &[name, value] : values) {
            m_values.emplace(QByteArray(name), QByteArray(value));
            qputenv(name, QByteArray(value));
        }
    }
    ScopedEnvironment(const ScopedEnvironment &) = delete;
    ScopedEnvironment &operator=(const ScopedEnvironment &) = delete;
    ~ScopedEnvironment()
    {
        for (const auto &[name, value] : m_values) {
            qunsetenv(name.constData());
        }
    }

private:
    std::map<QByteArray, QByteArray> m_values;
};

} // namespace vesk::test
