/*
 * Keeps the topic list, the topics' names and the splitter that parts a section's title from its
 * body. The list and the name switch are kept by hand beside the enum, so a new topic needs an
 * entry in both.
 */
#include "client/core/help/feature_help.h"

#include <QStringList>

namespace vesk {

const std::vector<FeatureHelpTopic> &allFeatureHelpTopics()
{
    static const std::vector<FeatureHelpTopic> topics = {
        FeatureHelpTopic::nodes,
        FeatureHelpTopic::policy,
        FeatureHelpTopic::processRules,
        FeatureHelpTopic::deployment,
        FeatureHelpTopic::nodeGroups,
        FeatureHelpTopic::generateLink,
    };
    return topics;
}

QString featureHelpTopicName(FeatureHelpTopic topic)
{
    switch (topic) {
    case FeatureHelpTopic::nodes:
        return QStringLiteral("nodes");
    case FeatureHelpTopic::policy:
        return QStringLiteral("policy");
    case FeatureHelpTopic::processRules:
        return QStringLiteral("processRules");
    case FeatureHelpTopic::deployment:
        return QStringLiteral("deployment");
    case FeatureHelpTopic::nodeGroups:
        return QStringLiteral("nodeGroups");
    case FeatureHelpTopic::generateLink:
        return QStringLiteral("generateLink");
    }
    // Reached only by a value cast from outside the enum.
    return QStringLiteral("nodes");
}

QString toString(FeatureHelpTopic topic)
{
    return QStringLiteral("FeatureHelpTopic.") + featureHelpTopicName(topic);
}

HelpSectionText splitHelpSection(const QString &resolved)
{
    QStringList lines = resolved.split(QLatin1Char('\n'));
    HelpSectionText text;
    // split() gives at least one piece even for an empty text, so takeFirst() is valid; "A\nB\nC"
    // gives title "A" and body "B\nC".
    text.title = lines.takeFirst();
    text.body = lines.join(QLatin1Char('\n'));
    return text;
}

} // namespace vesk
