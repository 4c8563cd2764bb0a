/*
 * Writes a policy to an export text and reads one back. Decoding goes from the outside in, through
 * syntax, root, schema with version, policy body, name and rules, and the first failure decides
 * the message. The file name helper is independent of both.
 */
#include "client/features/policy/store/policy_config_codec.h"

#include "client/core/errors/app_exception.h"
#include "client/shared/json_text.h"

namespace vesk {

QString PolicyConfigCodec::encode(const Policy &policy)
{
    Json stored = policy.toJson();
    // An id has meaning only in the store the policy came from, so it does not travel with the
    // file.
    stored.erase("id");
    stored["is_builtin"] = false; // keeps its place
    Json file = Json::object();
    file["schema"] = "vesk.policy";
    file["version"] = 1;
    file["policy"] = std::move(stored);
    // The replace handler puts U+FFFD in place of invalid UTF-8, where the default one would
    // throw.
    return fromUtf8(file.dump(2, ' ', false, Json::error_handler_t::replace));
}

Policy PolicyConfigCodec::decode(const QString &text)
{
    Json root;
    // Only the parsing sits inside the try, so the FormatErrors thrown further down keep their own
    // messages.
    try {
        root = parseJsonText(toUtf8(text));
    } catch (const FormatError &) {
        // Syntax, nesting too deep and numbers beyond range alike.
        throw FormatError(QStringLiteral("Invalid JSON configuration"));
    }
    if (!root.is_object()) {
        throw FormatError(QStringLiteral("Configuration root must be an object"));
    }
    const auto schema = root.find("schema");
    const auto version = root.find("version");
    // Each iterator is compared with end() before it is dereferenced. The version is compared as a
    // number: 1 and 1.0 pass, the string "1" does not.
    const bool supported = schema != root.end() && schema->is_string()
        && schema->get_ref<const std::string &>() == "vesk.policy" && version != root.end() && version->is_number()
        && version->get<double>() == 1.0;
    if (!supported) {
        throw FormatError(QStringLiteral("Unsupported Vesk policy configuration"));
    }
    const auto body = root.find("policy");
    if (body == root.end() || !body->is_object()) {
        throw FormatError(QStringLiteral("Configuration does not contain a policy"));
    }
    const Policy read = Policy::fromJson(*body);
    const QString name = read.name.trimmed();
    if (name.isEmpty()) {
        throw FormatError(QStringLiteral("Policy name cannot be empty"));
    }
    if (read.rules.empty()) {
        throw FormatError(QStringLiteral("Policy must contain at least one rule"));
    }
    // Only the wanted fields are copied into a fresh policy, so an id or a built-in flag written
    // in the file has no effect.
    Policy policy;
    policy.name = name;
    policy.description = read.description;
    policy.emoji = read.emoji;
    policy.isBuiltin = false;
    policy.rules = read.rules;
    return policy;
}

QString policyConfigFileName(const QString &policyName)
{
    static const QString forbidden = QStringLiteral("<>:\"/\\|?*");
    QString name = policyName;
    for (QChar &c : name) {
        if (c.unicode() < 32 || forbidden.contains(c)) {
            c = QLatin1Char('_');
        }
    }
    qsizetype end = name.size();
    // Dots and spaces are stripped in any mixture: "Work. ." becomes "Work", and "..." becomes
    // empty and gets the default name.
    while (end > 0 && (name[end - 1] == QLatin1Char('.') || name[end - 1] == QLatin1Char(' '))) {
        --end;
    }
    name = name.left(end).trimmed();
    if (name.isEmpty()) {
        name = QStringLiteral("vesk-policy");
    }
    return name + QStringLiteral(".vesk-policy.json");
}

} // namespace vesk
