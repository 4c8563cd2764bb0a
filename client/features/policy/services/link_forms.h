#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vesk {

// Share links in common forms that a plain URI reading would take apart wrongly, written again as the plain
// URI link that says the same, so that the summary reader and the translator read one text alike:
// - socks, socks5, sudoku and mieru links whose body before "?" or "#" is the base64 of "user:pass@host:port"
//   or "host:port" (a widespread subscription form);
// - wireguard, wg and masque links whose key in the user info holds a raw "/" (it would end the authority);
// - hysteria2 and hy2 links with a port list or range after the host ("host:443,8443-8500"): the first port
//   becomes the port and the list the "ports" parameter (an explicit "ports" parameter still wins).
// Pure; any thread.
struct PlainLinkForm {
    enum class Kind {
        asWritten, // read the link as it stands
        rewritten, // read `text` instead
        malformed, // a base64 body that decodes to text but to no "host:port": the reader's own error
    };
    Kind kind = Kind::asWritten;
    std::string text;
};

// `link` is the trimmed link.
PlainLinkForm plainLinkForm(std::string_view link);

// A decimal port 1–65535 without sign or spaces; none otherwise.
std::optional<int> decimalPort(std::string_view text);

} // namespace vesk
