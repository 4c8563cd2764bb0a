#pragma once

#include "client/shared/json.h"

#include <QByteArray>
#include <QtGlobal>

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::core_config {

// The text of one document in one buffer that grows by doubling. Its memory is resized in place where the
// allocator can (a buffer of megabytes is mapped memory, which moves without a copy), so a large document is
// written once, into the bytes it is handed on in. Writers ask for room, write through the pointer and commit
// the end.
class TextBuffer {
public:
    TextBuffer() = default;
    TextBuffer(TextBuffer &&other) noexcept;
    TextBuffer &operator=(TextBuffer &&other) noexcept;
    TextBuffer(const TextBuffer &) = delete;
    TextBuffer &operator=(const TextBuffer &) = delete;
    ~TextBuffer() = default;

    // Room for `count` more bytes; write them from the returned position, then commit().
    char *room(std::size_t count)
    {
        if (m_capacity - m_used < count) {
            grow(count);
        }
        return m_data + m_used;
    }
    void commit(char *end) { m_used = static_cast<std::size_t>(end - m_data); }
    void append(std::string_view text);
    // Room for `capacity` bytes in all, made at once.
    void reserve(std::size_t capacity);
    std::size_t size() const { return m_used; }
    QByteArray toByteArray() const;
    // The text, without a copy; the buffer is empty afterwards.
    QByteArray take();

private:
    void grow(std::size_t count);

    QByteArray m_bytes; // its size is the room written into; the text is its first m_used bytes
    char *m_data = nullptr;
    std::size_t m_used = 0;
    std::size_t m_capacity = 0;
};

// Writes a JSON value as text, part by part, exactly as the JSON library's own pretty printer writes
// the same value with an indent of two spaces: non-ASCII characters as they are, invalid UTF-8 in a
// string replaced by U+FFFD. Large sections can so go out as they are made, without first being built
// as one tree of values.
//
// A writer writes one value. Containers are opened and closed explicitly, and every value inside an
// object follows its key(). A writer made for a nesting depth writes a value whose text another writer
// takes in at that depth (preformatted()), so that parts can be made in any order and joined in order.
class DocumentWriter {
public:
    explicit DocumentWriter(unsigned int depth = 0);

    void beginObject();
    void endObject();
    void beginArray();
    void endArray();
    // The key of the open object's next member.
    void key(std::string_view name);

    void value(const Json &value);
    void string(std::string_view text);
    // A string value given in its JSON form, as quotedText() makes it (for names written many times).
    void quoted(std::string_view jsonText);
    // A value already written as text, in these parts, by a writer made for this position's depth.
    void preformatted(std::initializer_list<std::string_view> parts);
    void integer(qint64 number);
    void boolean(bool flag);

    QByteArray text() const;
    // Room for `more` bytes beyond those written, made at once: a writer told the size of what follows
    // neither copies nor remaps it as it grows.
    void reserve(std::size_t more);
    // The text, without a copy; the writer is spent afterwards.
    QByteArray takeText();

private:
    // Separator and indent before the next value: nothing after a key or at the top.
    void beginValue();
    void open(char bracket);
    void close(char bracket);
    unsigned int innerIndent() const;

    TextBuffer m_text;
    unsigned int m_baseIndent;
    std::vector<bool> m_emptyLevels; // per open container: nothing written into it yet
    bool m_afterKey = false;
};

// The JSON form of a string, quotes included, as DocumentWriter writes it.
std::string quotedText(std::string_view text);

} // namespace vesk::core_config
