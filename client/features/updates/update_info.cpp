/*
 * Turns the JSON answer of an update check into an UpdateInfo and supplies the texts for package
 * formats and byte counts. fromJson() reads its keys through small typed helpers with one shared
 * rule: a missing or null key gives no value, so a default applies, while a value of the wrong
 * type throws TypeError. The release date is the exception, as an unusable one just stays unset.
 */
#include "client/features/updates/update_info.h"

#include "client/core/errors/app_exception.h"

#include <cmath>

using namespace Qt::Literals::StringLiterals;

namespace vesk {

QString packageFormatText(PackageFormat format)
{
    // There is no default case, so a compiler can warn when a new format is not handled. The
    // return after the switch serves values outside the enumerators; the two functions below
    // follow the same pattern.
    switch (format) {
    case PackageFormat::windowsExe:
        return u"exe"_s;
    case PackageFormat::linuxDeb:
        return u"deb"_s;
    case PackageFormat::linuxRpm:
        return u"rpm"_s;
    case PackageFormat::linuxAppImage:
        return u"appimage"_s;
    }
    return u"exe"_s;
}

QString packageFormatLabel(PackageFormat format)
{
    switch (format) {
    case PackageFormat::windowsExe:
        return u"EXE"_s;
    case PackageFormat::linuxDeb:
        return u"DEB"_s;
    case PackageFormat::linuxRpm:
        return u"RPM"_s;
    case PackageFormat::linuxAppImage:
        return u"AppImage"_s;
    }
    return u"EXE"_s;
}

QString packageFormatPlatform(PackageFormat format)
{
    switch (format) {
    case PackageFormat::windowsExe:
        return u"windows"_s;
    case PackageFormat::linuxDeb:
        return u"linux-x64-deb"_s;
    case PackageFormat::linuxRpm:
        return u"linux-x64-rpm"_s;
    case PackageFormat::linuxAppImage:
        return u"linux-x64-appimage"_s;
    }
    return u"windows"_s;
}

namespace {

[[noreturn]] void wrongType(const char *key, const char *wanted, const Json &value)
{
    throw TypeError(u"Update check: \"%1\" must be %2, got %3"_s.arg(
        QString::fromUtf8(key), QString::fromUtf8(wanted), jsonTypeName(value)));
}

// The value of `key` when present and not null.
const Json *present(const Json &json, const char *key)
{
    const auto found = json.find(key);
    if (found == json.end() || found->is_null()) {
        return nullptr;
    }
    // Points into `json`, so it is valid only as long as that object lives unchanged.
    return &*found;
}

std::optional<bool> boolean(const Json &json, const char *key)
{
    const Json *value = present(json, key);
    if (!value) {
        return std::nullopt;
    }
    if (!value->is_boolean()) {
        wrongType(key, "a boolean", *value);
    }
    return value->get<bool>();
}

std::optional<QString> text(const Json &json, const char *key)
{
    const Json *value = present(json, key);
    if (!value) {
        return std::nullopt;
    }
    if (!value->is_string()) {
        wrongType(key, "a text", *value);
    }
    return fromUtf8(value->get<std::string>());
}

std::optional<qint64> number(const Json &json, const char *key)
{
    const Json *value = present(json, key);
    if (!value) {
        return std::nullopt;
    }
    if (!value->is_number()) {
        wrongType(key, "a number", *value);
    }
    // Infinity and NaN have no integer part. They become 0, which UpdateInfo reads as a size not
    // given.
    if (value->is_number_float() && !std::isfinite(value->get<double>())) {
        return 0;
    }
    return jsonIntegerPart(*value);
}

QString oneDecimal(double value)
{
    return QString::number(value, 'f', 1);
}

} // namespace

UpdateInfo UpdateInfo::fromJson(const Json &json, const QString &currentVersion, PackageFormat format)
{
    if (!json.is_object()) {
        throw TypeError(u"Update check: the answer must be an object, got %1"_s.arg(jsonTypeName(json)));
    }
    UpdateInfo info;
    info.hasUpdate = boolean(json, "has_update").value_or(false);
    // An answer without a version reports the running one as the latest.
    info.latestVersion = text(json, "latest_version").value_or(currentVersion);
    info.currentVersion = currentVersion;
    info.forceUpdate = boolean(json, "force_update").value_or(false);
    info.downloadUrl = text(json, "download_url").value_or(QString());
    // Every size key is type-checked even when an earlier one already gave the size.
    const std::optional<qint64> sizeBytes = number(json, "size_bytes");
    const std::optional<qint64> fileSize = number(json, "file_size");
    const std::optional<qint64> size = number(json, "size");
    // The first key present wins, even with 0: size_bytes 0 beside file_size 500 gives 0.
    info.sizeBytes = sizeBytes ? *sizeBytes : fileSize ? *fileSize : size.value_or(0);
    info.sha256 = text(json, "sha256").value_or(QString());
    info.releaseNotes = text(json, "release_notes").value_or(QString());
    // Called for its type check alone: a number under this key throws TypeError, and a text is
    // discarded.
    text(json, "min_supported_version");
    // Read without text(), so a value that is not a string is skipped instead of throwing.
    if (const Json *released = present(json, "released_at"); released && released->is_string()) {
        const QDateTime parsed = QDateTime::fromString(fromUtf8(released->get<std::string>()), Qt::ISODateWithMs);
        if (parsed.isValid()) {
            // A time without an offset stays local. One with an offset is converted, so 10:00 at
            // +08:00 becomes 02:00 UTC.
            info.releasedAt = parsed.timeSpec() == Qt::LocalTime ? parsed : parsed.toUTC();
        }
    }
    info.format = format;
    return info;
}

QString UpdateInfo::sizeLabel() const
{
    return updateByteLabel(sizeBytes);
}

QString UpdateInfo::identity() const
{
    // Size, notes and the forced flag are left out, so an answer that differs only in those still
    // names the same task.
    return latestVersion + u'|' + downloadUrl + u'|' + sha256;
}

QString updateByteLabel(qint64 bytes)
{
    // The unit is chosen before rounding: 1023 gives "1023 B", 1536 gives "1.5 KB", and 1048575,
    // one byte short of a MiB, gives "1024.0 KB". Negative counts also end up here, in bytes.
    if (bytes < 1024) {
        return QString::number(bytes) + u" B"_s;
    }
    if (bytes >= 1048576) {
        return oneDecimal(static_cast<double>(bytes) / 1048576.0) + u" MB"_s;
    }
    return oneDecimal(static_cast<double>(bytes) / 1024.0) + u" KB"_s;
}

} // namespace vesk
