#pragma once

#include "client/features/policy/config/yaml_builder.h"

#include <QString>

#include <vector>

namespace vesk::test {

// Real share links of several schemes, each with the node id it is given below.
Node makeNode(qint64 id, const QString &name, const QString &link);

// Nodes 1 "HK" (vless reality), 2 "HK" (trojan), 3 "JP 东京" (vmess), 4 "direct" (shadowsocks),
// 5 "No link" (a blank link), 6 a blank name (hysteria2), 7 "Front" (socks5).
std::vector<Node> sampleNodes();

// Groups 11 "Fast" (least ping: 1, 2, 5, 99), 12 "Backup" (fallback: 3, 1, 3), 13 "HK" (load balance:
// 2, 3) and 14 "Empty" (only the linkless node 5).
std::vector<NodeGroup> sampleGroups();

// One rule of every type, with DNS modes, networks and ports, and a rule after the match rule.
Policy everyRulePolicy();

// Smart Routing with fixed rule ids.
Policy smartRoutingPolicy();

std::vector<ProcessRule> sampleProcessRules();

// A random source that counts up from 0, so that the credentials in documents are fixed.
std::function<QByteArray(int)> countingRandom();

// Ports 7890 (mixed), 9090 (controller), 17891 (map source), 17892 (speed test), the sample nodes
// and Smart Routing; nothing selected.
YamlBuildInput baseInput();

} // namespace vesk::test
