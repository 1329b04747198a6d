#pragma once
// A headless chromium started by a test, driven over its DevTools protocol: pages, script
// evaluation, screenshots, and every console error, uncaught exception and failed load the
// page reports.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "process.h"

namespace quillaby::testing {

class Browser {
  public:
    using Json = nlohmann::json;

    // The chromium program on PATH, or none (tests skip then).
    static std::optional<std::filesystem::path> find();

    // Starts chromium with a fresh profile; throws when it does not come up.
    explicit Browser(const std::filesystem::path& program);
    ~Browser();
    Browser(const Browser&) = delete;
    Browser& operator=(const Browser&) = delete;

    class Page {
      public:
        // Sets the viewport in CSS pixels.
        void resize(int width, int height, bool mobile = false);
        // Emulates the system's light or dark colour scheme.
        void colorScheme(const std::string& scheme);
        // Loads a URL and waits for its load event.
        void navigate(const std::string& url);
        // Evaluates a script expression (promises awaited) and returns its value; throws with
        // the exception's text when the script throws.
        Json evaluate(const std::string& expression);
        // Polls an expression until it is truthy; false when the limit passes first.
        bool waitFor(const std::string& expression,
                     std::chrono::milliseconds limit = std::chrono::seconds(10));
        // PNG bytes of the viewport.
        std::string screenshot();
        // One protocol call in this page's session (throttling, key presses, scripts to run
        // before a document's own).
        Json call(const std::string& method, Json params = Json::object());
        // Presses and releases one key ("Tab", "Enter", "ArrowRight") in the focused element.
        void press(const std::string& key);

      private:
        friend class Browser;
        Page(Browser& browser, std::string session)
            : _browser(browser), _session(std::move(session)) {}
        Browser& _browser;
        std::string _session;
    };

    Page newPage();

    // What pages reported as errors so far, one text each; taking them clears the list.
    std::vector<std::string> takeProblems();

    // One protocol call; throws on an error answer or after `limit` without an answer.
    Json call(const std::string& method, Json params = Json::object(),
              const std::string& session = {},
              std::chrono::milliseconds limit = std::chrono::seconds(20));

  private:
    struct Connection;
    void _onEvent(const Json& message);

    TempDir _profile;
    std::unique_ptr<Process> _process;
    std::unique_ptr<Connection> _connection;
    std::vector<std::string> _problems;
    std::vector<std::string> _loaded;  // sessions whose page fired its load event
    int _nextId = 1;
};

}  // namespace quillaby::testing
