#include "client/features/dashboard/ui/failure_text.h"

#include "client/core/errors/app_exception.h"
#include "client/features/nodes/services/node_link_parser.h"

#include <typeinfo>

namespace vesk::dashboard {

QString failureDescription(const std::exception_ptr &error)
{
    if (!error) {
        return {};
    }
    try {
        std::rethrow_exception(error);
    } catch (const NodeLinkParseException &e) {
        return e.toString();
    } catch (const FormatError &e) {
        // Subclasses with a text form of their own say so through displayText().
        if (typeid(e) == typeid(FormatError)) {
            return QStringLiteral("FormatException: ") + e.message();
        }
        return e.displayText();
    } catch (const std::exception &e) {
        return errorText(e);
    } catch (...) {
        return QStringLiteral("Unknown error");
    }
}

} // namespace vesk::dashboard
