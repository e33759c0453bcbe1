/*
 * Turns a target's elements into parameter text and such text back into a batch of changes. Both
 * directions share the layout of selector, blank, value, and number_text writes finite values in a
 * form that parse_value reads back exactly. Reading stops at the first bad line, and changes may
 * then hold the entries before it, so use the batch only when the result is true.
 */
#include "programs/rtmon/params_file.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include <map>
#include <sstream>

namespace rtmon {

std::string number_text(double v) {
    char buf[40];
    // 17 significant digits are enough for any finite double, so the loop ends with an exact text:
    // 0.1 passes at 6 digits, 1234567 needs 7.
    for (int digits = 6; digits <= 17; ++digits) {
        snprintf(buf, sizeof buf, "%.*g", digits, v);
        if (strtod(buf, nullptr) == v) break;
    }
    return buf;
}

bool parse_value(const std::string& text, double* v) {
    char* end = nullptr;
    *v = strtod(text.c_str(), &end);
    // strtod stops at the terminator of an empty text too, hence the separate test. An overflow
    // such as 1e999 becomes infinity and is refused. *v is written even when the result is false.
    return !text.empty() && *end == '\0' && isfinite(*v);
}

std::string params_file_text(const std::string& target, const std::string& model,
                             const std::vector<Element>& elements) {
    std::string out = "# rtmon parameters of target " + target + ", " +
                      std::to_string(elements.size()) + " elements\n# model " + model + "\n";
    // The full selector, which rtmon set takes.
    for (const Element& e : elements)
        out += full_selector(e) + " " + number_text(e.value) + "\n";
    return out;
}

bool parse_params_file(std::istream& in, const std::string& source, const std::string& model,
                       const std::vector<Element>& elements, std::vector<RtChangeRecord>& changes,
                       std::string& why) {
    changes.clear();
    std::map<int, int> line_of;  // element -> the line that sets it
    std::string line;
    for (int n = 1; std::getline(in, line); ++n) {
        const std::string where = source + ":" + std::to_string(n) + ": ";
        const size_t first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos) continue;
        if (line[first] == '#') {
            std::istringstream words(line.substr(first + 1));
            std::string key, saved;
            // Other comments pass unread, and a file without a model line is not checked against
            // the model.
            if (words >> key >> saved && key == "model" && saved != model) {
                why = where + "saved from model " + saved + "; the target runs " + model;
                return false;
            }
            continue;
        }
        const size_t last = line.find_last_not_of(" \t\r");
        // The last blank splits the line, so a selector may contain blanks. In "PID gain  2.5"
        // last is 12 and gap is 9: the value is "2.5", and sel_end moves back to 7, giving "PID
        // gain".
        const size_t gap = line.find_last_of(" \t", last);
        if (gap == std::string::npos || gap < first) {
            why = where + "a line is a selector and a value";
            return false;
        }
        const std::string value = line.substr(gap + 1, last - gap);
        const size_t sel_end = line.find_last_not_of(" \t", gap);
        const std::string sel = line.substr(first, sel_end - first + 1);
        std::string unknown;
        const int k = resolve_selector(sel, elements, &unknown);
        if (k < 0) {
            why = where + unknown;
            return false;
        }
        double v = 0;
        if (!parse_value(value, &v)) {
            why = where + "not a number: " + value;
            return false;
        }
        // Keyed by the element's index, not its text, so two spellings that resolve to one element
        // still count as a repeat.
        auto [it, fresh] = line_of.emplace(k, n);
        if (!fresh) {
            why = where + sel + " is set again (line " + std::to_string(it->second) + ")";
            return false;
        }
        changes.push_back({k, 0, v});
    }
    // getline ends the loop at the end of the file and on a read error alike; bad() tells them
    // apart, so a partly read file is not accepted.
    if (in.bad()) {
        why = "cannot read " + source;
        return false;
    }
    if (changes.empty()) {
        why = source + " sets no element";
        return false;
    }
    return true;
}

}  // namespace rtmon
