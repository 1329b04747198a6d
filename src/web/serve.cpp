#include "web/serve.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <string>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/verb.hpp>

#include "web/assets.h"

namespace quillaby::web {
namespace {

namespace beast = boost::beast;

constexpr std::string_view kIndex = "/ui/index.html";

// The page's own files and the chart library are all it loads; Chart.js sets its sizes
// through element.style, which this policy allows, and needs nothing inline.
// The page's one inline script (it picks the layout from the address before the first paint,
// so nothing moves when the data comes) is allowed by its hash, worked out from the embedded
// page itself so that an edit of the script cannot leave a stale hash behind.
std::string inlineScriptHash() {
    const Asset* index = findAsset(kIndex);
    if (!index) return {};
    const std::string_view page = index->plain.view();
    constexpr std::string_view open = "<script>";
    const std::size_t start = page.find(open);
    if (start == std::string_view::npos) return {};
    const std::size_t end = page.find("</script>", start);
    if (end == std::string_view::npos) return {};
    const std::string_view script = page.substr(start + open.size(), end - start - open.size());
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    SHA256(reinterpret_cast<const unsigned char*>(script.data()), script.size(), digest.data());
    std::array<unsigned char, 4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1> text{};
    EVP_EncodeBlock(text.data(), digest.data(), static_cast<int>(digest.size()));
    return " 'sha256-" + std::string(reinterpret_cast<const char*>(text.data())) + "'";
}

const std::string& contentSecurityPolicy() {
    static const std::string policy =
        "default-src 'self'; script-src 'self'" + inlineScriptHash() +
        "; style-src 'self'; img-src 'self' data:; connect-src 'self'; object-src 'none'; "
        "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
    return policy;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Calls fn(item) for every comma-separated item of a header value, trimmed, empties skipped.
template <typename F>
void forEachItem(std::string_view list, F&& fn) {
    while (!list.empty()) {
        const std::size_t comma = list.find(',');
        const std::string_view item = trim(list.substr(0, comma));
        if (!item.empty()) fn(item);
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
}

struct Preference {
    std::string_view token;  // media range or content coding, as sent
    bool acceptable = true;  // false for q=0
};

// "token; a=b; q=0.5" -> the token and whether its weight is above zero. A weight that does
// not parse counts as acceptable: the sender meant to name the token.
Preference preferenceOf(std::string_view item) {
    Preference p;
    std::size_t semicolon = item.find(';');
    p.token = trim(item.substr(0, semicolon));
    while (semicolon != std::string_view::npos) {
        item.remove_prefix(semicolon + 1);
        semicolon = item.find(';');
        const std::string_view param = trim(item.substr(0, semicolon));
        if (param.size() >= 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=') {
            const std::string_view value = trim(param.substr(2));
            double q = 1;
            const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), q);
            if (ec == std::errc{} && end == value.data() + value.size()) p.acceptable = q > 0;
        }
    }
    return p;
}

std::string gzipTag(std::string_view plainTag) {
    // "abc" -> "abc-gz": a different representation needs a different strong tag.
    std::string tag(plainTag.substr(0, plainTag.size() - 1));
    tag += "-gz\"";
    return tag;
}

std::string_view pathOf(std::string_view target) {
    return target.substr(0, target.find_first_of("?#"));
}

bool acceptsHtml(std::string_view accept) {
    bool html = false;
    // Only an explicit text/html counts: API clients send */* or nothing, and must keep
    // getting JSON.
    forEachItem(accept, [&](std::string_view item) {
        const Preference p = preferenceOf(item);
        if (beast::iequals(p.token, "text/html") ||
            beast::iequals(p.token, "application/xhtml+xml"))
            html = html || p.acceptable;
    });
    return html;
}

bool etagMatches(std::string_view ifNoneMatch, std::string_view plainTag,
                 std::string_view gzipTagText) {
    bool match = false;
    forEachItem(ifNoneMatch, [&](std::string_view tag) {
        // If-None-Match compares weakly: W/"x" matches "x".
        if (tag.starts_with("W/")) tag.remove_prefix(2);
        if (tag == "*" || tag == plainTag || tag == gzipTagText) match = true;
    });
    return match;
}

}  // namespace

bool acceptsGzip(std::string_view acceptEncoding) {
    std::optional<bool> named;
    bool wildcard = false;
    forEachItem(acceptEncoding, [&](std::string_view item) {
        const Preference p = preferenceOf(item);
        if (beast::iequals(p.token, "gzip") || beast::iequals(p.token, "x-gzip"))
            named = p.acceptable;
        else if (p.token == "*")
            wildcard = p.acceptable;
    });
    return named.value_or(wildcard);
}

const Asset* findAsset(std::string_view url) {
    const auto assets = allAssets();
    const auto it =
        std::find_if(assets.begin(), assets.end(), [&](const Asset& a) { return a.url == url; });
    return it == assets.end() ? nullptr : &*it;
}

std::optional<http::response<http::string_body>> serveAsset(
    const http::request<http::string_body>& request) {
    if (request.method() != http::verb::get && request.method() != http::verb::head)
        return std::nullopt;
    const std::string_view path = pathOf(request.target());
    const Asset* asset = nullptr;
    if (path == "/ui" || path == "/ui/" || path == kIndex) {
        // The page names its files relative to the server's root, so that it works the same
        // under a viewer link's "/k/KEY/": it is served there only. The relative Location
        // keeps a viewer link's prefix.
        http::response<http::string_body> moved{http::status::found,
                                                request.version() == 10 ? 10u : 11u};
        moved.set(http::field::location, path == "/ui" ? "./" : "../");
        moved.set(http::field::cache_control, "no-cache");
        moved.prepare_payload();
        return moved;
    }
    if (path == "/") {
        if (!acceptsHtml(request[http::field::accept])) return std::nullopt;
        asset = findAsset(kIndex);
    } else if (path.starts_with("/ui/")) {
        asset = findAsset(path);
    }
    if (!asset) return std::nullopt;

    const bool gzip = asset->gzip.size > 0 && acceptsGzip(request[http::field::accept_encoding]);
    const std::string compressedTag = gzipTag(asset->etag);

    http::response<http::string_body> response{http::status::ok,
                                               request.version() == 10 ? 10u : 11u};
    response.set(http::field::etag, gzip ? std::string_view(compressedTag) : asset->etag);
    // Every use revalidates, so a new server version shows at once, and an unchanged file
    // costs a 304 without a body.
    response.set(http::field::cache_control, "no-cache");
    response.set(http::field::vary, "Accept-Encoding");
    response.set("Content-Security-Policy", contentSecurityPolicy());
    response.set("X-Content-Type-Options", "nosniff");
    response.set("Referrer-Policy", "no-referrer");

    if (etagMatches(request[http::field::if_none_match], asset->etag, compressedTag)) {
        response.result(http::status::not_modified);
        return response;
    }
    response.set(http::field::content_type, asset->contentType);
    if (gzip) response.set(http::field::content_encoding, "gzip");
    const Bytes& bytes = gzip ? asset->gzip : asset->plain;
    response.body().assign(bytes.view());
    response.prepare_payload();
    return response;
}

}  // namespace quillaby::web
