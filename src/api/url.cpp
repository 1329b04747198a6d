/*
 * Splits a request target into percent-decoded path segments and query name/value pairs. The
 * absolute form that proxies send is reduced to its path, and any fragment is dropped. Path
 * segments are split before decoding, so an encoded slash stays inside its segment. Param then
 * looks up a query value by name.
 */
#include "api/url.h"

#include <algorithm>

#include "util/hex.h"

namespace quillaby::api {
std::optional<std::string_view> Target::param(std::string_view name) const {
    // The first pair with the name wins: for "?a=1&a=2", param("a") gives "1".
    for (const auto& [key, value] : query)
        if (key == name) return std::string_view(value);
    return std::nullopt;
}

std::string percentDecode(std::string_view text, bool plusIsSpace) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // An escape needs two characters after the percent sign, and both must be hex digits. A
        // trailing "%4" or an escape such as "%zz" is copied unchanged.
        if (c == '%' && i + 2 < text.size()) {
            const int high = util::hexValue(text[i + 1]);
            const int low = util::hexValue(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out.push_back(static_cast<char>(high * 16 + low));
                i += 2;
                continue;
            }
        }
        // Plus stands for a space only where the caller asks for it: query names and values do,
        // path segments do not.
        out.push_back(plusIsSpace && c == '+' ? ' ' : c);
    }
    return out;
}

Target parseTarget(std::string_view target) {
    Target result;
    // Absolute form (proxies send it): the path starts after the authority.
    for (const std::string_view scheme : {"http://", "https://"}) {
        if (target.size() >= scheme.size() &&
            std::equal(scheme.begin(), scheme.end(), target.begin(), [](char a, char b) {
                return a == (b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : b);
            })) {
            target.remove_prefix(scheme.size());
            const auto pathStart = target.find_first_of("/?#");
            target =
                pathStart == std::string_view::npos ? std::string_view() : target.substr(pathStart);
            break;
        }
    }
    if (const auto hash = target.find('#'); hash != std::string_view::npos)
        target = target.substr(0, hash);
    std::string_view path = target;
    std::string_view query;
    if (const auto mark = target.find('?'); mark != std::string_view::npos) {
        path = target.substr(0, mark);
        query = target.substr(mark + 1);
    }
    // After the leading slash, every slash splits, and empty segments are kept: "/a//b/" gives
    // "a", "", "b", "". A bare "/" gives no segments.
    if (path.starts_with('/')) path.remove_prefix(1);
    if (!path.empty()) {
        for (;;) {
            const auto slash = path.find('/');
            result.segments.push_back(percentDecode(path.substr(0, slash), false));
            if (slash == std::string_view::npos) break;
            path.remove_prefix(slash + 1);
        }
    }
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view part = query.substr(0, amp);
        // Empty parts, as from "&&", are skipped. A part without "=" gets an empty value.
        if (!part.empty()) {
            const auto eq = part.find('=');
            std::string name = percentDecode(part.substr(0, eq), true);
            std::string value = eq == std::string_view::npos
                                    ? std::string()
                                    : percentDecode(part.substr(eq + 1), true);
            result.query.emplace_back(std::move(name), std::move(value));
        }
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return result;
}

}  // namespace quillaby::api
