/*
 * Parses exposition text line by line into three maps: TYPE and HELP lines fill types and help,
 * keyed by family name, and each sample line fills samples, keyed by its series text. Any format
 * error throws at once, so a returned Exposition holds only text that passed every check. The set
 * of names already sampled links the two kinds of line: a sample needs a TYPE line for its exact
 * name before it, and a TYPE line for a name that already has samples is refused.
 */
#pragma once
// A small reader of the Prometheus text exposition format (version 0.0.4), strict enough to
// refuse what a scraper would refuse: samples without a TYPE line first, repeated HELP or
// TYPE lines, bad names, bad label escapes, values that are no numbers.
#include <cctype>
#include <charconv>
#include <cmath>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>

namespace quillaby::testing {

struct Exposition {
    std::map<std::string, std::string> types;  // family -> counter, gauge, ...
    std::map<std::string, std::string> help;
    // "name" or "name{label="value",...}" exactly as written -> value.
    std::map<std::string, double> samples;

    // Looks a series up by its exact text, labels and their order included; a missing series
    // throws std::out_of_range instead of reading as zero.
    double at(const std::string& series) const {
        const auto found = samples.find(series);
        if (found == samples.end()) throw std::out_of_range("no sample " + series);
        return found->second;
    }
};

// Letters, underscore and colon may appear anywhere, digits only after the first character: "a1"
// passes, while "1a" and "" fail. std::isalpha follows the current C locale.
inline bool isMetricName(const std::string& name) {
    if (name.empty()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        const bool ok = std::isalpha(c) || c == '_' || c == ':' || (i > 0 && std::isdigit(c));
        if (!ok) return false;
    }
    return true;
}

// Throws std::runtime_error naming the line that breaks the format.
inline Exposition parseExposition(const std::string& text) {
    Exposition out;
    std::set<std::string> sampled;
    std::istringstream lines(text);
    std::string line;
    int number = 0;
    // Every failure names the current line number and its text, both of which the loop below
    // updates before it runs any check.
    const auto fail = [&](const std::string& why) {
        throw std::runtime_error("line " + std::to_string(number) + " (" + line + "): " + why);
    };
    // A non-empty text must end in a line feed; an empty text passes and gives an empty
    // Exposition.
    if (!text.empty() && text.back() != '\n') throw std::runtime_error("no final line feed");
    while (std::getline(lines, line)) {
        ++number;
        if (line.empty()) continue;
        if (line[0] == '#') {
            // The keyword and the name are the first two whitespace-separated words after '#', so
            // "# TYPE x gauge" gives keyword TYPE and name x. Any other keyword, or none at all,
            // makes the line a plain comment.
            std::istringstream words(line.substr(1));
            std::string keyword, name;
            words >> keyword >> name;
            if (keyword != "HELP" && keyword != "TYPE") continue;  // a plain comment
            if (!isMetricName(name)) fail("bad metric name");
            std::string rest;
            // The rest of the line after the name, with leading spaces dropped, is the HELP text
            // or the type word. The type word must match an entry of kTypes exactly, so trailing
            // spaces make it fail.
            std::getline(words >> std::ws, rest);
            if (keyword == "HELP") {
                if (!out.help.emplace(name, rest).second) fail("second HELP");
            } else {
                static const std::set<std::string> kTypes{"counter", "gauge", "histogram",
                                                          "summary", "untyped"};
                if (!kTypes.count(rest)) fail("unknown type");
                if (sampled.count(name)) fail("TYPE after samples");
                if (!out.types.emplace(name, rest).second) fail("second TYPE");
            }
            continue;
        }
        // The metric name runs up to the first '{' or space. A line with neither is taken whole as
        // the name and then fails with "no value".
        std::size_t i = 0;
        while (i < line.size() && line[i] != '{' && line[i] != ' ') ++i;
        const std::string name = line.substr(0, i);
        if (!isMetricName(name)) fail("bad metric name");
        if (!out.types.count(name)) fail("sample without a TYPE line before it");
        if (i < line.size() && line[i] == '{') {
            ++i;
            // Each pass reads one name="value" pair. After the closing quote, one optional comma
            // is skipped, so a trailing comma before '}' is accepted.
            while (i < line.size() && line[i] != '}') {
                std::size_t start = i;
                while (i < line.size() &&
                       (std::isalnum(static_cast<unsigned char>(line[i])) || line[i] == '_'))
                    ++i;
                if (i == start || std::isdigit(static_cast<unsigned char>(line[start])))
                    fail("bad label name");
                if (line.compare(i, 2, "=\"") != 0) fail("label without =\"");
                i += 2;
                // A backslash must be followed by a backslash, a quote or n, and both characters
                // are skipped, so an escaped quote does not end the value.
                while (i < line.size() && line[i] != '"') {
                    if (line[i] == '\\') {
                        if (i + 1 >= line.size() ||
                            (line[i + 1] != '\\' && line[i + 1] != '"' && line[i + 1] != 'n'))
                            fail("bad escape in label value");
                        ++i;
                    }
                    ++i;
                }
                if (i >= line.size()) fail("unterminated label value");
                ++i;
                if (i < line.size() && line[i] == ',') ++i;
            }
            if (i >= line.size()) fail("unterminated labels");
            ++i;
        }
        // The series key is the text from the start through the closing '}', e.g. up{job="a"}, so
        // the same labels in another order make a different key.
        const std::string series = line.substr(0, i);
        if (i >= line.size() || line[i] != ' ') fail("no value");
        std::string value = line.substr(i + 1);
        // Only the first word after the space is the value: for "x 1 42" it is "1".
        if (const auto space = value.find(' '); space != std::string::npos)
            value = value.substr(0, space);  // an optional timestamp follows
        double parsed = 0;
        if (value == "+Inf") {
            parsed = INFINITY;
        } else if (value == "-Inf") {
            parsed = -INFINITY;
        } else if (value == "NaN") {
            parsed = NAN;
        } else {
            // from_chars must consume the whole value, so "1x" or an empty value fails. +Inf, -Inf
            // and NaN are accepted only in the exact spellings checked above.
            const auto [end, ec] =
                std::from_chars(value.data(), value.data() + value.size(), parsed);
            if (ec != std::errc{} || end != value.data() + value.size()) fail("value is no number");
        }
        // A second sample with identical series text fails. The name is recorded only after this,
        // so that a later TYPE line for it is refused.
        if (!out.samples.emplace(series, parsed).second) fail("repeated series");
        sampled.insert(name);
    }
    return out;
}

}  // namespace quillaby::testing
