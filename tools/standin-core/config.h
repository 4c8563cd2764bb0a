#pragma once

// The stand-in's reading of the core configuration: the JSON text of "config.yaml" (JSON is valid YAML for the
// core). Only what the stand-in acts on is modelled; the whole document is kept for reference. Parsing checks the
// document the way a strict core would (unknown references, loops, bad ports), so that a wrong configuration
// fails at start instead of passing silently.

#include "tools/standin-core/socket_util.h"
#include "tools/standin-core/text_util.h"

#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace vesk::standin {

class ConfigError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Outbounds every core has besides the file's proxies and groups.
inline const std::vector<std::string> kBuiltinOutbounds = { "DIRECT", "REJECT", "REJECT-DROP" };
bool isBuiltinOutbound(const std::string &name);
bool isRejectOutbound(const std::string &name);

struct Credential {
    std::string user;
    std::string password;
    bool operator==(const Credential &) const = default;
};

struct ProxyEntry {
    std::string name;
    std::string type;
    std::string server;
    int port = 0; // 0 when the entry names none
    bool udp = false;
};

enum class GroupKind { Select, UrlTest, Fallback, LoadBalance };

struct GroupEntry {
    std::string name;
    GroupKind kind = GroupKind::Select;
    std::vector<std::string> members;
    std::string url;
    int tolerance = 0;
};

enum class InboundKind { Mixed, Http, Socks };

// One local listener: the mixed port (empty name) or an entry of "listeners".
struct InboundSettings {
    std::string name;
    InboundKind kind = InboundKind::Mixed;
    std::string host;
    int port = 0;
    std::optional<std::string> target; // the listener's own "proxy"; none routes by the configuration
    std::vector<Credential> users; // empty: no authentication
    bool operator==(const InboundSettings &) const = default;
};

struct RuleEntry {
    std::string type; // as written, upper-cased ("DOMAIN-SUFFIX", "MATCH", "AND", ...)
    std::string payload; // "" for MATCH
    std::string target;
    std::vector<std::string> options; // e.g. "no-resolve"
};

struct CoreConfig {
    Json document;
    std::optional<HostPort> controller;
    std::string secret;
    std::string mode = "rule";
    std::string logLevel = "info";
    bool ipv6 = false;
    bool allowLan = false;
    std::string bindAddress = "*";
    int mixedPort = 0;
    Json tun = Json::object(); // the "tun" section as written; empty when absent
    bool tunRequested = false;
    bool findProcess = true;
    std::vector<ProxyEntry> proxies;
    std::vector<GroupEntry> groups;
    std::vector<RuleEntry> rules;
    std::vector<InboundSettings> inbounds; // the mixed port first (when not 0), then "listeners" in order
    std::vector<std::string> warnings; // things read but not acted on
};

// Throws ConfigError with a one-line reason. `refusedProxies`: proxy names or servers this run rejects.
CoreConfig parseConfig(const std::string &text, const std::set<std::string> &refusedProxies);
// One rule line, e.g. "IP-CIDR,10.0.0.0/8,DIRECT,no-resolve" or "AND,((NETWORK,udp),(DST-PORT,443)),REJECT".
RuleEntry parseRule(const std::string &line);
// The rule type as the controller reports it ("DomainSuffix", "Match", ...).
std::string ruleTypeName(const std::string &type);

} // namespace vesk::standin
