#pragma once

#include "client/core/i18n/app_i18n.h"

#include <QString>

#include <optional>
#include <vector>

namespace vesk {

// The features that carry a help button, in this order.
enum class FeatureHelpTopic {
    nodes,
    policy,
    processRules,
    deployment,
    nodeGroups,
    generateLink,
};

// One help text in English and Chinese; resolved like every other text pair of the app.
using HelpCopy = TextPair;

// One section: the first line of `copy` is the section's title, the further lines its body.
// `example` is shown verbatim (never translated).
struct HelpSection {
    HelpCopy copy;
    std::optional<QString> example;
};

struct FeatureHelpContent {
    HelpCopy title;
    std::vector<HelpSection> sections;
};

// A resolved section text split at its first line break.
struct HelpSectionText {
    QString title;
    QString body;

    bool operator==(const HelpSectionText &) const = default;
};

// Every topic in declaration order.
const std::vector<FeatureHelpTopic> &allFeatureHelpTopics();

// The member's name: "nodes", "policy", "processRules", ...
QString featureHelpTopicName(FeatureHelpTopic topic);

// The text form: "FeatureHelpTopic." followed by the member's name.
QString toString(FeatureHelpTopic topic);

// The constant help content of a topic; every topic has one.
const FeatureHelpContent &featureHelpContent(FeatureHelpTopic topic);

// Splits a resolved section text at every line break: the first piece is the title, the rest joined by
// line breaks again is the body (empty when the text has no line break).
HelpSectionText splitHelpSection(const QString &resolved);

} // namespace vesk
