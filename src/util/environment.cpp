/*
 * Builds an Environment from the process's environ and answers lookups on a map with a transparent
 * comparator, so string_view names are found without building a string.
 */
#include "util/environment.h"

#include <unistd.h>

namespace quillaby::util {

Environment Environment::fromProcess() {
    std::map<std::string, std::string, std::less<>> values;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const std::size_t equals = text.find('=');
        // Entries without '=' are skipped; the value is everything after the first '=', so "A=b=c"
        // gives A the value "b=c".
        if (equals == std::string_view::npos) continue;
        // For a name that appears twice, emplace keeps the first value.
        values.emplace(text.substr(0, equals), text.substr(equals + 1));
    }
    return Environment(std::move(values));
}

std::optional<std::string> Environment::operator()(std::string_view name) const {
    const auto found = _values.find(name);
    if (found == _values.end()) return std::nullopt;
    return found->second;
}

bool Environment::sets(std::string_view name) const {
    const auto found = _values.find(name);
    return found != _values.end() && !found->second.empty();
}

Environment Environment::withFallback(
    const std::map<std::string, std::string, std::less<>>& fallback) const {
    Environment merged = *this;
    for (const auto& [name, value] : fallback) {
        if (!sets(name)) merged._values.insert_or_assign(name, value);
    }
    return merged;
}

}  // namespace quillaby::util
