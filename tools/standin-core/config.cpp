/*
 * Turns the JSON text of a configuration into a CoreConfig, or throws ConfigError at the first
 * problem found. Small typed readers fetch optional keys, and parseRule takes one rule line apart.
 * parseConfig first gathers the names of built-in outbounds, proxies and groups in one set, and
 * then checks references against it: group members, dialers, rule targets and listener targets.
 * That order matters, because an entry may refer to one declared further down. Listener types that
 * are not served leave a warning instead of an error.
 */
#include "tools/standin-core/config.h"

#include <algorithm>
#include <functional>
#include <map>

namespace vesk::standin {

namespace {

// Marked noreturn because callers depend on it: they dereference optionals right after a failed
// check, and groupKind ends in a call to it without returning a value.
[[noreturn]] void fail(const std::string &message)
{
    throw ConfigError(message);
}

std::string quote(const std::string &text)
{
    return "'" + text + "'";
}

// A missing key and an explicit null both give none, while a value of another type is an error. An
// empty string is returned as it is, so callers that need content test for that themselves.
std::optional<std::string> optionalText(const Json &object, const char *key, const std::string &where)
{
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) {
        return std::nullopt;
    }
    if (!found->is_string()) {
        fail(where + ": \"" + key + "\" must be text");
    }
    return found->get<std::string>();
}

// A name made of blanks is refused, but an accepted one is returned untrimmed. Names are later
// compared exactly, so members and dialers must spell it the same way.
std::string requiredName(const Json &object, const std::string &where)
{
    const auto name = optionalText(object, "name", where);
    if (!name || trim(*name).empty()) {
        fail(where + ": \"name\" is missing");
    }
    return *name;
}

std::optional<bool> optionalBool(const Json &object, const char *key, const std::string &where)
{
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) {
        return std::nullopt;
    }
    if (!found->is_boolean()) {
        fail(where + ": \"" + key + "\" must be true or false");
    }
    return found->get<bool>();
}

std::optional<long long> optionalInteger(const Json &object, const char *key, const std::string &where)
{
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) {
        return std::nullopt;
    }
    // A number written with a fraction is refused even when it is whole, such as 80.0, because the
    // JSON library stores it as floating point.
    if (!found->is_number_integer()) {
        fail(where + ": \"" + key + "\" must be a whole number");
    }
    return found->get<long long>();
}

// Maps the upper-case type in a rule line to its display name. The keys also decide which types
// parseRule accepts, so a new type needs an entry here. The static map is built once, on the first
// call.
const std::map<std::string, std::string> &ruleTypes()
{
    static const std::map<std::string, std::string> types = {
        { "DOMAIN", "Domain" },
        { "DOMAIN-SUFFIX", "DomainSuffix" },
        { "DOMAIN-KEYWORD", "DomainKeyword" },
        { "DOMAIN-REGEX", "DomainRegex" },
        { "GEOSITE", "GeoSite" },
        { "GEOIP", "GeoIP" },
        { "IP-CIDR", "IPCIDR" },
        { "IP-CIDR6", "IPCIDR" },
        { "IP-ASN", "IPASN" },
        { "SRC-IP-CIDR", "SrcIPCIDR" },
        { "SRC-PORT", "SrcPort" },
        { "DST-PORT", "DstPort" },
        { "IN-PORT", "InPort" },
        { "IN-NAME", "InName" },
        { "IN-TYPE", "InType" },
        { "NETWORK", "Network" },
        { "PROCESS-NAME", "ProcessName" },
        { "PROCESS-PATH", "ProcessPath" },
        { "PROCESS-NAME-REGEX", "ProcessNameRegex" },
        { "PROCESS-PATH-REGEX", "ProcessPathRegex" },
        { "RULE-SET", "RuleSet" },
        { "AND", "AND" },
        { "OR", "OR" },
        { "NOT", "NOT" },
        { "MATCH", "Match" },
    };
    return types;
}

// A null list gives no credentials. A user needs a name that is not empty, but a missing password
// is stored as an empty one.
std::vector<Credential> readUsers(const Json &users, const std::string &where)
{
    std::vector<Credential> credentials;
    if (users.is_null()) {
        return credentials;
    }
    if (!users.is_array()) {
        fail(where + ": \"users\" must be a list");
    }
    for (const Json &user : users) {
        if (!user.is_object()) {
            fail(where + ": every user must be an object with \"username\" and \"password\"");
        }
        const auto name = optionalText(user, "username", where);
        const auto password = optionalText(user, "password", where);
        if (!name || name->empty()) {
            fail(where + ": a user has no \"username\"");
        }
        credentials.push_back({ *name, password.value_or("") });
    }
    return credentials;
}

// The comparison is exact, so "Select" is refused. A group without a type arrives here as empty
// text and fails as unsupported.
GroupKind groupKind(const std::string &type, const std::string &where)
{
    if (type == "select") {
        return GroupKind::Select;
    }
    if (type == "url-test") {
        return GroupKind::UrlTest;
    }
    if (type == "fallback") {
        return GroupKind::Fallback;
    }
    if (type == "load-balance") {
        return GroupKind::LoadBalance;
    }
    fail(where + ": unsupported group type " + quote(type));
}

} // namespace

bool isBuiltinOutbound(const std::string &name)
{
    return std::find(kBuiltinOutbounds.begin(), kBuiltinOutbounds.end(), name) != kBuiltinOutbounds.end();
}

bool isRejectOutbound(const std::string &name)
{
    return name == "REJECT" || name == "REJECT-DROP";
}

// Expects the upper-case form that parseRule stores, and gives back a type that is not in the
// table unchanged.
std::string ruleTypeName(const std::string &type)
{
    const auto found = ruleTypes().find(type);
    return found == ruleTypes().end() ? type : found->second;
}

// Splits a line into type, payload, target and options by one of three routes, depending on the
// type. Whether the target exists is left to parseConfig, which knows the names.
RuleEntry parseRule(const std::string &line)
{
    const std::string where = "rule " + quote(line);
    const std::size_t comma = line.find(',');
    if (comma == std::string::npos) {
        fail(where + ": missing target");
    }
    RuleEntry rule;
    // Upper-casing lets "match,DIRECT" pass and gives the table lookups one spelling to deal with.
    rule.type = toUpper(trim(line.substr(0, comma)));
    if (ruleTypes().find(rule.type) == ruleTypes().end()) {
        fail(where + ": unsupported rule type " + quote(rule.type));
    }
    const std::string rest = line.substr(comma + 1);
    std::vector<std::string> tail;
    // MATCH has no payload, so the first field after the type is already the target and
    // rule.payload stays empty.
    if (rule.type == "MATCH") {
        tail = split(rest, ',');
    } else if (rule.type == "AND" || rule.type == "OR" || rule.type == "NOT") {
        // The payload is one parenthesised list that itself holds commas.
        const std::string body = trim(rest);
        if (body.empty() || body.front() != '(') {
            fail(where + ": a logical rule needs a parenthesised payload");
        }
        // Finds the bracket that closes the first one. In "((NETWORK,udp),(DST-PORT,443)),REJECT"
        // the depth goes 1, 2, 1, 2, 1, 0, and end is 29.
        int depth = 0;
        std::size_t end = std::string::npos;
        for (std::size_t i = 0; i < body.size(); ++i) {
            if (body[i] == '(') {
                // The depth is lowered just for a closing bracket, because && skips the decrement
                // for other characters. It cannot drop below zero, since the body starts with an
                // opening bracket and the loop stops at zero.
                ++depth;
            } else if (body[i] == ')' && --depth == 0) {
                end = i;
                break;
            }
        }
        // The size test comes before body[end + 1] is read, so a payload that ends the line is
        // reported as lacking a target.
        if (end == std::string::npos || end + 1 >= body.size() || body[end + 1] != ',') {
            fail(where + ": unbalanced parentheses or missing target");
        }
        rule.payload = body.substr(0, end + 1);
        // Skips the closing bracket and the comma after it; with end at 29 the target starts at
        // 31. The payload keeps its outer brackets, and the conditions inside it are not parsed.
        tail = split(body.substr(end + 2), ',');
    } else {
        // For "GEOIP,LAN,DIRECT,no-resolve" the payload is "LAN" and the tail holds "DIRECT" and
        // "no-resolve", which become the target and the single option. Options are stored without
        // being checked.
        const std::vector<std::string> parts = split(rest, ',');
        if (parts.size() < 2) {
            fail(where + ": missing target");
        }
        rule.payload = trim(parts[0]);
        tail.assign(parts.begin() + 1, parts.end());
    }
    rule.target = trim(tail.front());
    for (std::size_t i = 1; i < tail.size(); ++i) {
        rule.options.push_back(trim(tail[i]));
    }
    if (rule.target.empty()) {
        fail(where + ": missing target");
    }
    return rule;
}

// Works in stages that depend on each other: general settings, proxies, groups, reference checks,
// rules, then inbounds. refusedProxies lets the caller make chosen proxy names or servers invalid.
CoreConfig parseConfig(const std::string &text, const std::set<std::string> &refusedProxies)
{
    CoreConfig config;
    try {
        config.document = Json::parse(text);
    } catch (const Json::parse_error &error) {
        fail(std::string("the configuration is not JSON: ") + error.what());
    }
    // Refers to the document held inside config, so config.document must not be replaced while the
    // function still reads from doc.
    const Json &doc = config.document;
    if (!doc.is_object()) {
        fail("the configuration must be a JSON object");
    }
    const std::string top = "configuration";

    // Without this key the mode keeps the default set in CoreConfig. Case and outer blanks do not
    // matter, and the error quotes the text as it was written.
    if (const auto mode = optionalText(doc, "mode", top)) {
        config.mode = toLower(trim(*mode));
        if (config.mode != "rule" && config.mode != "global" && config.mode != "direct") {
            fail("unsupported mode " + quote(*mode));
        }
    }
    config.logLevel = optionalText(doc, "log-level", top).value_or("info");
    config.ipv6 = optionalBool(doc, "ipv6", top).value_or(false);
    config.allowLan = optionalBool(doc, "allow-lan", top).value_or(false);
    config.bindAddress = optionalText(doc, "bind-address", top).value_or("*");
    config.secret = optionalText(doc, "secret", top).value_or("");
    // Just "off", in any case, turns this off; other text, or no key at all, leaves it on.
    config.findProcess = toLower(optionalText(doc, "find-process-mode", top).value_or("strict")) != "off";

    // An empty address is treated like a missing one and leaves the controller unset, while an
    // address with port 0 is an error.
    if (const auto controller = optionalText(doc, "external-controller", top); controller && !controller->empty()) {
        config.controller = splitHostPort(*controller);
        if (!config.controller || config.controller->port == 0) {
            fail("external-controller: invalid address " + quote(*controller));
        }
        if (config.controller->host.empty()) {
            config.controller->host = "127.0.0.1"; // a test tool listens on loopback unless told otherwise
        }
    }

    // Zero is allowed here and means that no mixed inbound is added further down.
    const long long mixedPort = optionalInteger(doc, "mixed-port", top).value_or(0);
    if (mixedPort < 0 || mixedPort > 65535) {
        fail("mixed-port " + std::to_string(mixedPort) + " is not a port");
    }
    config.mixedPort = static_cast<int>(mixedPort);

    std::vector<Credential> authentication;
    if (const auto found = doc.find("authentication"); found != doc.end() && !found->is_null()) {
        if (!found->is_array()) {
            fail("authentication must be a list of \"user:password\" texts");
        }
        for (const Json &entry : *found) {
            if (!entry.is_string()) {
                fail("authentication must be a list of \"user:password\" texts");
            }
            const std::string pair = entry.get<std::string>();
            // Split at the first colon, so a password may contain more of them: "ann:a:b" is user
            // "ann" with password "a:b". "ann:" gives an empty password, and ":x" is refused for
            // lack of a user.
            const std::size_t colon = pair.find(':');
            if (colon == std::string::npos || colon == 0) {
                fail("authentication entry " + quote(pair) + " is not user:password");
            }
            authentication.push_back({ pair.substr(0, colon), pair.substr(colon + 1) });
        }
    }

    if (const auto found = doc.find("tun"); found != doc.end() && !found->is_null()) {
        if (!found->is_object()) {
            fail("tun must be an object");
        }
        // The whole object is kept, but "enable" is the one key read from it here.
        config.tun = *found;
        config.tunRequested = optionalBool(config.tun, "enable", "tun").value_or(false);
    }

    // Names of every outbound, in the order they were declared.
    std::set<std::string> names(kBuiltinOutbounds.begin(), kBuiltinOutbounds.end());
    // Maps a proxy to the dialer it names. The check waits until both lists are read, because the
    // dialer may be a later proxy or a group.
    std::map<std::string, std::string> dialers;
    if (const auto found = doc.find("proxies"); found != doc.end() && !found->is_null()) {
        if (!found->is_array()) {
            fail("proxies must be a list");
        }
        for (std::size_t i = 0; i < found->size(); ++i) {
            const Json &entry = (*found)[i];
            const std::string where = "proxy " + std::to_string(i);
            if (!entry.is_object()) {
                fail(where + ": must be an object");
            }
            ProxyEntry proxy;
            proxy.name = requiredName(entry, where);
            const auto type = optionalText(entry, "type", where + " " + quote(proxy.name));
            if (!type || type->empty()) {
                fail(where + " " + quote(proxy.name) + ": \"type\" is missing");
            }
            proxy.type = *type;
            proxy.server = optionalText(entry, "server", where).value_or("");
            proxy.udp = optionalBool(entry, "udp", where).value_or(false);
            // The port may be left out for a proxy, in which case proxy.port keeps its default.
            // One that is given must lie between 1 and 65535.
            if (const auto port = optionalInteger(entry, "port", where); port && (*port < 1 || *port > 65535)) {
                fail(where + " " + quote(proxy.name) + ": port " + std::to_string(*port) + " is not a port");
            } else if (port) {
                proxy.port = static_cast<int>(*port);
            }
            // Names and servers are matched exactly. A proxy without a server is not compared by
            // server, so an empty entry in the set could not refuse it.
            if (refusedProxies.count(proxy.name) != 0
                || (!proxy.server.empty() && refusedProxies.count(proxy.server))) {
                fail(where + " " + quote(proxy.name) + ": refused by this core");
            }
            // Insertion also fails for the name of a built-in outbound, so a proxy cannot replace
            // one.
            if (!names.insert(proxy.name).second) {
                fail(where + ": the name " + quote(proxy.name) + " is used twice");
            }
            if (const auto dialer = optionalText(entry, "dialer-proxy", where)) {
                dialers[proxy.name] = *dialer;
            }
            config.proxies.push_back(std::move(proxy));
        }
    }

    if (const auto found = doc.find("proxy-groups"); found != doc.end() && !found->is_null()) {
        if (!found->is_array()) {
            fail("proxy-groups must be a list");
        }
        for (std::size_t i = 0; i < found->size(); ++i) {
            const Json &entry = (*found)[i];
            const std::string where = "proxy group " + std::to_string(i);
            if (!entry.is_object()) {
                fail(where + ": must be an object");
            }
            GroupEntry group;
            group.name = requiredName(entry, where);
            const std::string named = where + " " + quote(group.name);
            group.kind = groupKind(optionalText(entry, "type", named).value_or(""), named);
            const auto members = entry.find("proxies");
            if (members == entry.end() || !members->is_array() || members->empty()) {
                fail(named + ": \"proxies\" must be a list that is not empty");
            }
            // Members are just collected at this point, since a group may list another that is
            // declared after it.
            for (const Json &member : *members) {
                if (!member.is_string()) {
                    fail(named + ": every member must be a name");
                }
                group.members.push_back(member.get<std::string>());
            }
            group.url = optionalText(entry, "url", named).value_or("");
            group.tolerance = static_cast<int>(optionalInteger(entry, "tolerance", named).value_or(0));
            // Groups share one set of names with proxies and built-in outbounds, so a member or
            // target name refers to exactly one of them.
            if (!names.insert(group.name).second) {
                fail(named + ": the name is used twice");
            }
            config.groups.push_back(std::move(group));
        }
    }

    // Runs after both lists are complete. A group that lists itself passes this check, because its
    // name is known, and is caught by the loop search below.
    for (const GroupEntry &group : config.groups) {
        for (const std::string &member : group.members) {
            if (names.count(member) == 0) {
                fail("proxy group " + quote(group.name) + ": member " + quote(member) + " not found");
            }
        }
    }
    for (const auto &[proxy, dialer] : dialers) {
        if (names.count(dialer) == 0) {
            fail("proxy " + quote(proxy) + ": dialer-proxy " + quote(dialer) + " not found");
        }
    }

    // A group that reaches itself through its members would never resolve to an outbound.
    std::map<std::string, const GroupEntry *> groupsByName;
    // The map holds pointers into config.groups, so that vector must not grow or be reordered
    // while the walk uses them.
    for (const GroupEntry &group : config.groups) {
        groupsByName[group.name] = &group;
    }
    std::map<std::string, int> visit; // 1 = on the current path, 2 = done
    // Depth-first search; a std::function lets the lambda call itself. If A lists B and B lists A,
    // both are marked 1 when B's member A is looked at, so it fails with B looping through A.
    std::function<void(const GroupEntry &)> walk = [&](const GroupEntry &group) {
        visit[group.name] = 1;
        for (const std::string &member : group.members) {
            const auto next = groupsByName.find(member);
            // Proxies and built-in outbounds have no members of their own, so the path ends at
            // them.
            if (next == groupsByName.end()) {
                continue;
            }
            // An unseen group reads as 0, because operator[] creates the entry. A finished one
            // reads as 2 and is skipped, so two groups may share a member group without it
            // counting as a loop.
            if (visit[member] == 1) {
                fail("proxy group " + quote(group.name) + ": loop through " + quote(member));
            }
            if (visit[member] == 0) {
                walk(*next->second);
            }
        }
        visit[group.name] = 2;
    };
    // Starts from each unvisited group, since some may not be reachable from the first one.
    for (const GroupEntry &group : config.groups) {
        if (visit[group.name] == 0) {
            walk(group);
        }
    }

    if (const auto found = doc.find("rules"); found != doc.end() && !found->is_null()) {
        if (!found->is_array()) {
            fail("rules must be a list");
        }
        for (std::size_t i = 0; i < found->size(); ++i) {
            const Json &line = (*found)[i];
            if (!line.is_string()) {
                fail("rule " + std::to_string(i) + ": must be text");
            }
            RuleEntry rule = parseRule(line.get<std::string>());
            // The names are complete by now, so a rule can point to a proxy, a group or a built-in
            // outbound. Accepted rules keep the order of the list.
            if (names.count(rule.target) == 0) {
                fail("rule " + std::to_string(i) + " " + quote(line.get<std::string>()) + ": target "
                    + quote(rule.target) + " not found");
            }
            config.rules.push_back(std::move(rule));
        }
    }

    // The mixed inbound is added ahead of the listeners and gets no name. Without allow-lan it
    // stays on loopback whatever bind-address says; with it, "*" or an empty address means all
    // IPv4 interfaces.
    if (config.mixedPort != 0) {
        InboundSettings mixed;
        mixed.kind = InboundKind::Mixed;
        mixed.host = config.allowLan
            ? (config.bindAddress == "*" || config.bindAddress.empty() ? "0.0.0.0" : config.bindAddress)
            : "127.0.0.1";
        mixed.port = config.mixedPort;
        // The top-level authentication list goes to this inbound alone; the listeners below bring
        // their own users.
        mixed.users = authentication;
        config.inbounds.push_back(std::move(mixed));
    }
    if (const auto found = doc.find("listeners"); found != doc.end() && !found->is_null()) {
        if (!found->is_array()) {
            fail("listeners must be a list");
        }
        // Kept apart from the outbound names, so a listener may be called the same as a proxy or
        // group but not the same as another listener.
        std::set<std::string> listenerNames;
        for (std::size_t i = 0; i < found->size(); ++i) {
            const Json &entry = (*found)[i];
            const std::string where = "listener " + std::to_string(i);
            if (!entry.is_object()) {
                fail(where + ": must be an object");
            }
            InboundSettings inbound;
            inbound.name = requiredName(entry, where);
            const std::string named = where + " " + quote(inbound.name);
            if (!listenerNames.insert(inbound.name).second) {
                fail(named + ": the name is used twice");
            }
            const std::string type = toLower(optionalText(entry, "type", named).value_or(""));
            const auto port = optionalInteger(entry, "port", named);
            // Unlike a proxy or mixed-port, a listener must state a port, and 0 is refused.
            if (!port || *port < 1 || *port > 65535) {
                fail(named + ": \"port\" must be a port from 1 to 65535");
            }
            inbound.port = static_cast<int>(*port);
            // Missing, null and empty addresses all end up on loopback; allow-lan has no effect on
            // listeners.
            inbound.host = optionalText(entry, "listen", named).value_or("127.0.0.1");
            if (inbound.host.empty()) {
                inbound.host = "127.0.0.1";
            }
            inbound.target = optionalText(entry, "proxy", named);
            // The target is optional, but one that is given must be a known outbound. The same set
            // is used as for rules, so a group is accepted too.
            if (inbound.target && names.count(*inbound.target) == 0) {
                fail(named + ": proxy " + quote(*inbound.target) + " not found");
            }
            if (const auto users = entry.find("users"); users != entry.end()) {
                inbound.users = readUsers(*users, named);
            }
            if (type == "mixed") {
                inbound.kind = InboundKind::Mixed;
            } else if (type == "http") {
                inbound.kind = InboundKind::Http;
            } else if (type == "socks" || type == "socks5") {
                inbound.kind = InboundKind::Socks;
            } else if (type.empty()) {
                fail(named + ": \"type\" is missing");
            } else {
                // An unknown type is skipped with a warning, so a configuration that contains one
                // still loads. The checks above have already run, so a bad port or a repeated name
                // in such an entry remains an error.
                config.warnings.push_back(named + ": type " + quote(type) + " is not served by this stand-in core");
                continue;
            }
            config.inbounds.push_back(std::move(inbound));
        }
    }
    return config;
}

} // namespace vesk::standin
