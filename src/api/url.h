#pragma once
// Request targets as the routes see them: the path cut into percent-decoded segments and
// the query as decoded name/value pairs.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillaby::api {

struct Target {
    std::vector<std::string> segments;
    std::vector<std::pair<std::string, std::string>> query;

    // The value of the first parameter with this name, as the app's URL libraries read it.
    std::optional<std::string_view> param(std::string_view name) const;
};

// "%41" becomes "A"; an escape that is not two hexadecimal digits stays as written. With
// plusIsSpace (query parts), "+" becomes a space.
std::string percentDecode(std::string_view text, bool plusIsSpace);

// "/" and "" give no segments; "/api/meters/" gives "api", "meters", "". A slash encoded
// as %2F stays inside its segment. An absolute target (http://host/path) counts by its path.
Target parseTarget(std::string_view target);

}  // namespace quillaby::api
