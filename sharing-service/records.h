#pragma once

#include "sharing-service/result.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The records that the sharing service and the app exchange, their JSON form and their validation. Plain C++ so
// that the app links the same code. Every function here is pure and may run on any thread.
//
// JSON form (lowerCamelCase keys, members in the order declared below, lists written as null when empty and
// null read as empty):
//   Settings   {"deviceId","enabled","allowLan","lanNetworks","servers","tunnels"}
//   TunnelSpec {"id","host","port","uuid","probeUuid","publicKey","shortId","sni","healthDomain"}
//   Snapshot   {"installed","configured","deviceId","enabled","allowLan","lanNetworks","servers","nodes",
//               "interface","error" (omitted when empty)}
//   NodeStatus {"id","online"}
//   Request    {"command", "settings" (omitted when absent)}
//   Response   {"snapshot" (omitted when absent), "error" (omitted when empty)}
namespace vesk::sharing {

using Json = nlohmann::ordered_json;

inline constexpr const char *kHealthDomainSuffix = ".health.vesk.invalid";

struct TunnelSpec {
    std::string id;
    std::string host;
    std::int64_t port = 0;
    std::string uuid;
    std::string probeUuid;
    std::string publicKey;
    std::string shortId;
    std::string sni;
    std::string healthDomain;

    friend bool operator==(const TunnelSpec &, const TunnelSpec &) = default;
    Json toJson() const;
};

struct Settings {
    std::string deviceId;
    bool enabled = false;
    bool allowLan = false;
    std::string lanNetworks;
    std::vector<std::string> servers;
    std::vector<TunnelSpec> tunnels;

    friend bool operator==(const Settings &, const Settings &) = default;
    Json toJson() const;
    // Fixed messages: "invalid sharing settings", "invalid LAN subnets", "only private LAN subnets are allowed",
    // "invalid server selection", "invalid tunnel descriptor". The first failing rule decides.
    Status validate() const;
};

struct NodeStatus {
    std::string id;
    bool online = false;
    friend bool operator==(const NodeStatus &, const NodeStatus &) = default;
};

struct Snapshot {
    bool installed = false;
    bool configured = false;
    std::string deviceId;
    bool enabled = false;
    bool allowLan = false;
    std::string lanNetworks;
    std::vector<std::string> servers;
    std::vector<NodeStatus> nodes;
    std::string interfaceName;
    std::string error;

    friend bool operator==(const Snapshot &, const Snapshot &) = default;
    Json toJson() const;
};

struct Request {
    std::string command;
    std::optional<Settings> settings;
    Json toJson() const;
};

struct Response {
    std::optional<Snapshot> snapshot;
    std::string error;
    Json toJson() const;
};

// The chosen physical adapter (never serialised).
struct Network {
    std::string name; // friendly name
    std::string signature; // opaque change detector, only compared for equality
    bool ipv4 = false;
    bool ipv6 = false;
    friend bool operator==(const Network &, const Network &) = default;
};

// Readers. Strict: a key the record does not have, or a value of the wrong type, is an error (its text is only
// for diagnosis; callers report their own fixed text). Lenient: unknown keys are ignored.
enum class KeyPolicy { Strict, Lenient };
Result<Settings> settingsFromJson(const Json &value, KeyPolicy policy);
Result<Request> requestFromJson(const Json &value); // always strict, also for the settings inside
Result<Snapshot> snapshotFromJson(const Json &value); // lenient
Result<Response> responseFromJson(const Json &value); // lenient

// Compact JSON text; invalid UTF-8 in a text is replaced, never thrown.
std::string compactJson(const Json &value);

// A literal IPv4 or IPv6 address, or a host name of 1 to 253 letters, digits, "." and "-" that begins and ends with
// a letter or digit.
bool validHost(const std::string &host);

// The admitted LAN subnets of the settings, masked to their network address in canonical text, in the order
// written (after the shared splitting and de-duplication rule; entries that become equal by masking both stay).
// Empty without error when LAN access is off.
Result<std::vector<std::string>> allowedNetworks(const Settings &settings);

} // namespace vesk::sharing
