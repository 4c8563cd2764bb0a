#pragma once

#include <QAnyStringView>
#include <QByteArray>
#include <QByteArrayView>
#include <QString>

namespace vesk {

// A text held as UTF-8 where it is long, mostly ASCII and kept for many items at once (a node's share link):
// half the memory of a QString. Reads as a QString wherever one is expected; copies share the bytes.
class Utf8Text {
public:
    Utf8Text() = default;
    Utf8Text(const QString &text) // NOLINT(google-explicit-constructor): stands where a QString did
        : m_utf8(text.toUtf8())
    {
        m_utf8.squeeze(); // the conversion reserves room for three bytes per character
    }
    // From text that is UTF-8 already (a stored value), held byte for byte.
    static Utf8Text fromUtf8(QByteArrayView utf8)
    {
        Utf8Text text;
        text.m_utf8 = utf8.toByteArray();
        return text;
    }

    operator QString() const { return toString(); } // NOLINT(google-explicit-constructor)
    QString toString() const { return QString::fromUtf8(m_utf8); }
    const QByteArray &utf8() const { return m_utf8; }

    bool isEmpty() const { return m_utf8.isEmpty(); }
    QString trimmed() const { return toString().trimmed(); }

    friend bool operator==(const Utf8Text &, const Utf8Text &) = default;
    // Compared in place, without converting either side (lists compare every node's link to one text).
    friend bool operator==(const Utf8Text &left, const QString &right)
    {
        return QAnyStringView::equal(QUtf8StringView(left.m_utf8), right);
    }

private:
    QByteArray m_utf8;
};

} // namespace vesk
