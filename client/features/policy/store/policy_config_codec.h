#pragma once

#include "client/features/policy/models/policy.h"

#include <QString>

namespace vesk {

// The policy export file: UTF-8 JSON {"schema": "vesk.policy", "version": 1, "policy": {...}},
// indented by two spaces. Stateless.
class PolicyConfigCodec {
public:
    PolicyConfigCodec() = delete;

    // Largest file the policy page reads (exactly 1 MiB is accepted).
    static constexpr qint64 kMaxFileBytes = 1'048'576;

    // The file text: the policy's stored form without "id" and with "is_builtin" false.
    static QString encode(const Policy &policy);
    // A new custom policy (no id, name trimmed) from the file text. FormatError with one of the
    // file's messages ("Invalid JSON configuration", "Configuration root must be an object",
    // "Unsupported Vesk policy configuration", "Configuration does not contain a policy", "Policy name
    // cannot be empty", "Policy must contain at least one rule"); TypeError from reading the policy.
    static Policy decode(const QString &text);
};

// The suggested export file name: characters a file name cannot hold become "_", dots and spaces
// at the end go, an empty result becomes "vesk-policy", and ".vesk-policy.json" is appended.
QString policyConfigFileName(const QString &policyName);

} // namespace vesk
