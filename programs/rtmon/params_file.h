// A parameter file: a tuned set of parameter values kept across restarts of a target. Comment
// lines (#), the model's name on "# model NAME", then one element a line, its full selector and
// its value. rtmon params and the console's Save and Load read and write the same text.
#pragma once

#include <istream>
#include <string>
#include <vector>

#include "programs/rtmon/host_client.h"
#include "runtime/host_protocol.h"

namespace rtmon {

// Real values print as the shortest text that reads back the same double.
std::string number_text(double v);

// A finite number and nothing after it.
bool parse_value(const std::string& text, double* v);

// The file of every element of a target (its host task `target`) that runs `model`.
std::string params_file_text(const std::string& target, const std::string& model,
                             const std::vector<Element>& elements);

// Reads a file (named `source` in the messages) into one batch of changes for a target that
// runs `model` with `elements`. Every line is checked first: one that names no element, a value
// that is not a number, an element set twice, a file of another model or one that sets nothing
// refuses the whole file (false, with why as "SOURCE:LINE: what").
bool parse_params_file(std::istream& in, const std::string& source, const std::string& model,
                       const std::vector<Element>& elements, std::vector<RtChangeRecord>& changes,
                       std::string& why);

}  // namespace rtmon
