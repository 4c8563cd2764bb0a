// Feeds arbitrary bytes to the share-link translator. Any input may be rejected with a FormatError;
// nothing may crash, hang, leak, read out of bounds or produce an entry that breaks its contract.

#include "client/core/errors/app_exception.h"
#include "client/features/nodes/models/node_parameter_schema.h"
#include "client/features/policy/services/core_entry_check.h"
#include "client/features/policy/services/proxy_link_parser.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

bool holdsNull(const vesk::Json &value)
{
    if (value.is_null()) {
        return true;
    }
    if (value.is_structured()) {
        for (const auto &item : value) {
            if (holdsNull(item)) {
                return true;
            }
        }
    }
    return false;
}

void checkEntry(const vesk::Json &entry)
{
    // An entry begins with name, type, server and port, holds no null, and writes as valid JSON text.
    static const char *const head[] = { "name", "type", "server", "port" };
    if (!entry.is_object() || entry.size() < 3) {
        std::abort();
    }
    auto it = entry.begin();
    for (const char *key : head) {
        if (it == entry.end()) {
            std::abort();
        }
        if (it.key() != key) {
            // Only the port may be missing: a mieru entry with a port range drops it.
            if (std::string_view(key) != "port") {
                std::abort();
            }
            break;
        }
        ++it;
    }
    if (holdsNull(entry)) {
        std::abort();
    }
    (void)entry.dump();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QString link = QString::fromUtf8(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    try {
        const vesk::Json entry = vesk::ProxyLinkParser::parse(QStringLiteral("fuzz"), link);
        checkEntry(entry);
        // The check of the entry's choice values reads whatever the translator let through.
        (void)vesk::NodeParameterSchema::choiceProblem(entry);
        // So does the check of what the core requires of the entry.
        (void)vesk::coreEntryProblem(entry);
    } catch (const vesk::FormatError &) {
        // Rejected input: the expected outcome for most bytes.
    }
    return 0;
}
