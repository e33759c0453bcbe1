// A model as its description gives it, checked: blocks with their types, parameters and wires,
// the links in their buffer order and the order in which the step calls the blocks.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace dialos {

// A description that cannot be turned into code: one message that names the file, the line and
// what to change.
struct DescriptionError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

enum class BlockKind {
    summation,
    gain,
    unit_delay,
    event_generator,
    scope,
    mailbox_receive,
    mailbox_send,
    function,
};

struct Link {
    std::string name;
    std::string unit;
    int size = 1;
    int producer = -1;  // block index
    int line = 0;       // where the output is declared
    int offset = 0;     // first double in the link buffer
};

struct Block {
    int index = 0;
    int line = 0;
    BlockKind kind = BlockKind::function;
    std::string type;        // as written in the description
    std::string name;        // the diagram's name: names its parameters
    std::string label;       // a C name for the header's macros; optional
    std::string function;    // the block function it is called with
    bool generated = false;  // its function is a device wrapper the generator writes
    int function_type = 2004;
    std::string type_text;  // the parameter tables' type of the owning block
    int activation = 1;     // code stored before each step call
    bool feedthrough = true;
    std::vector<int> inputs;             // link indices
    std::vector<int> outputs;            // link indices
    std::vector<std::string> real_text;  // real parameter values as C literals
    std::vector<long long> ints;
    std::vector<std::string> state_text;  // initial discrete state as C literals
    int event_outputs = 0;
    int channels = 0;                 // as the description states them; 0: not stated
    std::vector<std::string> labels;  // a scope's channel names, one per channel; or none
    std::string device;               // scope or mailbox name
    std::string node;                 // mailbox node, "0" for this one
    std::string comment;
};

struct Model {
    std::string file;
    std::string name;
    std::string period_text;
    std::string doc;
    std::vector<Block> blocks;
    std::vector<Link> links;        // in buffer order
    std::vector<int> output_order;  // blocks with outputs, in data-flow order
    std::vector<int> update_order;  // output order, then the blocks without outputs

    int state_doubles() const;
    int link_doubles() const;
};

// Reads and checks a description; throws DescriptionError.
Model load_model(const std::string& path);

// The generated files, by file name; each begins with a line that says what made it.
struct GeneratedFile {
    std::string name;
    std::string text;
};
std::vector<GeneratedFile> emit_model(const Model& model, const std::string& description_name);

}  // namespace dialos
