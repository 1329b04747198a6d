#pragma once
// The browser dashboard's entry point into the API server: answers the page at "/" for
// browsers and the files under "/ui/", and leaves every other request to the JSON API.
// Thread safety: stateless; the embedded files are read-only.
#include <optional>
#include <string_view>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace quillaby::web {

namespace http = boost::beast::http;

// The answer for a GET or HEAD of "/" whose Accept header names text/html, or of an embedded
// file under "/ui/" ("/ui", "/ui/" and "/ui/index.html" redirect to the page at "/"); none
// for anything else, which the API then answers as before. The answer is complete (headers,
// body, length) apart from keep-alive.
std::optional<http::response<http::string_body>> serveAsset(
    const http::request<http::string_body>& request);

// Whether an Accept-Encoding header value accepts gzip (by name, or by a wildcard when gzip
// is not named), honouring q=0.
bool acceptsGzip(std::string_view acceptEncoding);

}  // namespace quillaby::web
