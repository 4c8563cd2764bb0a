#pragma once

#include "client/shared/json.h"

#include <QByteArray>
#include <QtGlobal>

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::core_config {

// Text in a list of fixed-size blocks: one growing buffer of megabytes would be mapped afresh, and
// faulted in page by page, at each doubling. Writers ask for room, write through the pointer and
// commit the end.
class TextBlocks {
public:
    TextBlocks() = default;
    TextBlocks(TextBlocks &&other) noexcept;
    TextBlocks &operator=(TextBlocks &&other) noexcept;
    TextBlocks(const TextBlocks &) = delete;
    TextBlocks &operator=(const TextBlocks &) = delete;
    ~TextBlocks() = default;

    // Room for `count` more bytes; write them from the returned position, then commit().
    char *room(std::size_t count)
    {
        if (static_cast<std::size_t>(m_end - m_at) < count) {
            addBlock(count);
        }
        return m_at;
    }
    void commit(char *end) { m_at = end; }
    void append(std::string_view text);
    // Takes over the text of `other` after this text.
    void splice(TextBlocks &&other);
    std::size_t size() const;
    QByteArray toByteArray() const;

private:
    struct Block {
        std::unique_ptr<char[]> data;
        std::size_t size = 0; // bytes written (the last block's count is m_at)
        std::size_t capacity = 0;
    };
    void addBlock(std::size_t count);
    void closeLast();

    std::vector<Block> m_blocks;
    char *m_at = nullptr;
    char *m_end = nullptr;
};

// Writes a JSON value as text, part by part, exactly as the JSON library's own pretty printer writes
// the same value with an indent of two spaces: non-ASCII characters as they are, invalid UTF-8 in a
// string replaced by U+FFFD. Large sections can so go out as they are made, without first being built
// as one tree of values.
//
// A writer writes one value. Containers are opened and closed explicitly, and every value inside an
// object follows its key(). A writer made for a nesting depth writes a value that another writer
// takes in at that depth (fragment()), so that parts can be made in any order and joined in order.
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
    // The value that `part` wrote; `part` was made for this position's depth.
    void fragment(DocumentWriter &&part);

    QByteArray text() const;

private:
    // Separator and indent before the next value: nothing after a key or at the top.
    void beginValue();
    void open(char bracket);
    void close(char bracket);
    unsigned int innerIndent() const;

    TextBlocks m_text;
    unsigned int m_baseIndent;
    std::vector<bool> m_emptyLevels; // per open container: nothing written into it yet
    bool m_afterKey = false;
};

// The JSON form of a string, quotes included, as DocumentWriter writes it.
std::string quotedText(std::string_view text);

} // namespace vesk::core_config
