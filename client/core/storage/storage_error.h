#pragma once

#include "client/core/errors/app_exception.h"
#include "client/core/i18n/app_i18n.h"

#include <optional>

namespace vesk {

// The local store could not read or write a box file (disk full, permissions, a damaged file).
class StorageError : public AppException {
public:
    using AppException::AppException;
    // A failure a user can act on: `reason` is shown in the active language, followed by `detail` (the box and its
    // file); message() holds the English text for the log. Made on the store's worker, shown on the UI thread.
    StorageError(TextPair reason, const QString &detail)
        : AppException(reason.en + detail)
        , m_reason(std::move(reason))
        , m_detail(detail)
    { }
    QString displayText() const override { return m_reason ? AppI18n::pickCurrent(*m_reason) + m_detail : message(); }

private:
    std::optional<TextPair> m_reason;
    QString m_detail;
};

// What a user reads when a write found the disk (or their quota) full, here and wherever else the app fails to
// save a file for want of room.
inline TextPair diskFullText()
{
    return { QStringLiteral("The disk is full, so Vesk cannot save its data. Free some space and try again"),
        QStringLiteral("磁盘已满，Vesk 无法保存数据。请释放一些空间后重试") };
}

} // namespace vesk
