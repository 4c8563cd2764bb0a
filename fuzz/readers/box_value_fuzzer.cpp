// Feeds arbitrary bytes to the reader of one stored box value. A damaged value is a format error (the box
// then opens as damaged); a value it accepts survives what the store does with it: copies, comparison and
// writing it back as text that reads as the same value.

#include "client/core/errors/app_exception.h"
#include "client/core/storage/box_file.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    vesk::Json value;
    try {
        value = vesk::detail::BoxFile::readValue(text);
    } catch (const vesk::FormatError &) {
        return 0;
    }
    const vesk::Json copy = value;
    // Strings the reader accepts are valid UTF-8, so writing never fails.
    const vesk::Json reread = vesk::detail::BoxFile::readValue(copy.dump());
    if (copy != value || reread != value) {
        std::abort();
    }
    return 0;
}
