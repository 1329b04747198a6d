#pragma once
// The process environment, read once by main and handed down: what configures the server is
// then visible in one place, and a test gives each component the variables it wants without
// touching the process's own.
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace quillaby::util {

class Environment {
  public:
    Environment() = default;
    explicit Environment(std::map<std::string, std::string, std::less<>> values)
        : _values(std::move(values)) {}

    // Every variable of the running process.
    static Environment fromProcess();

    // The variable's value, or nothing when it is unset.
    std::optional<std::string> operator()(std::string_view name) const;
    // Whether the variable is set to a text that is not empty.
    bool sets(std::string_view name) const;

    // These variables with `fallback`'s values for those that are unset or empty: what the
    // environment does not say, the stored settings do.
    Environment withFallback(const std::map<std::string, std::string, std::less<>>& fallback) const;

  private:
    std::map<std::string, std::string, std::less<>> _values;
};

}  // namespace quillaby::util
