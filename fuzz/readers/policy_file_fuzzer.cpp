// Feeds arbitrary bytes to the policy file reader. It answers a policy or the app's format and type
// errors; a policy it accepts writes back to a file that reads as the same policy.

#include "client/core/errors/app_exception.h"
#include "client/features/policy/store/policy_config_codec.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    vesk::Policy policy;
    try {
        policy = vesk::PolicyConfigCodec::decode(text);
    } catch (const vesk::AppException &) {
        return 0;
    }
    if (policy.name.trimmed().isEmpty() || policy.rules.empty() || policy.isBuiltin || policy.id) {
        std::abort();
    }
    const vesk::Policy again = vesk::PolicyConfigCodec::decode(vesk::PolicyConfigCodec::encode(policy));
    if (again.name != policy.name || again.rules.size() != policy.rules.size()) {
        std::abort();
    }
    return 0;
}
