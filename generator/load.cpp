// Reading a model description and checking it: every refusal names the file, the line and what to
// change, and the first one found ends the run before anything is written.
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <map>
#include <numeric>
#include <set>
#include <sstream>

#include "generator/model.h"
#include "zuka/edit_distance.h"
#include "zuka/zuka.h"

namespace dialos {

// Only final after check_block, which fills in a unit delay's missing initial values and gives
// each scope and mailbox block one state value.
int Model::state_doubles() const {
    int n = 0;
    for (const Block& b : blocks)
        n += static_cast<int>(b.state_text.size());
    return n;
}

int Model::link_doubles() const {
    int n = 0;
    for (const Link& l : links)
        n += l.size;
    return n;
}

namespace {

// Mailbox names are kernel names: at most six bytes, each one digit of the name's number.
constexpr size_t kKernelNameMax = 6;
// Beyond these a model is not one a person wrote: refuse before sizes overflow a table.
constexpr int kMaxBlocks = 10000;
constexpr int kMaxSignalSize = 1 << 20;
// Bounds states and links together: 16777216 doubles, or 128 MiB at 8 bytes each.
constexpr long long kMaxDoubles = 1 << 24;
// What the host protocol carries of a channel's name and unit, with the ending NUL.
constexpr size_t kMaxLabel = 63;
constexpr size_t kMaxUnit = 31;

// One row per block type: name is matched against the description's 'type', and what is the help
// text shown when no row matches.
struct Type {
    const char* name;
    BlockKind kind;
    const char* what;
};

// A new type needs a row here and a case in check_block; without that case its wires and
// parameters would go unchecked.
constexpr Type kTypes[] = {
    {"summation", BlockKind::summation,
     "adds its inputs, each times its sign (int: one per input)"},
    {"gain", BlockKind::gain, "a scalar gain or a matrix (real: 1 or rows x columns values)"},
    {"unit_delay", BlockKind::unit_delay, "its output is its input of the step before"},
    {"event_generator", BlockKind::event_generator, "the base-rate event; the last block"},
    {"scope", BlockKind::scope, "publishes its inputs as one sample per step"},
    {"mailbox_receive", BlockKind::mailbox_receive, "outputs the last message of a mailbox"},
    {"mailbox_send", BlockKind::mailbox_send, "overwrites a mailbox with its inputs every step"},
    {"function", BlockKind::function, "a function of the model's own block-function set"},
};

using zuka::edit_distance;

// 1 to max letters, digits or _: what names of C, of the kernel and of scopes are made of.
bool word_of(const std::string& s, size_t max) {
    // The cast matters because isalnum is undefined for negative values, which bytes above 0x7f
    // have where char is signed.
    return !s.empty() && s.size() <= max && std::all_of(s.begin(), s.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
    });
}

// Builds one Model from one file and is used once. Blocks are first read on their own, with inputs
// kept as names; then links get their final numbers, names become link indices, and the checks and
// the ordering run on the wired model. The first fault leaves as an exception, so a half-built
// model is never returned.
class Loader {
  public:
    explicit Loader(std::string file) : file_(std::move(file)) {}

    Model load();

  private:
    // Never returns, so code after a failed test may rely on the tested condition, and flag can
    // end in this call without returning a value.
    [[noreturn]] void fail(int line, const std::string& what) const {
        std::ostringstream msg;
        msg << file_ << ":" << line << ": " << what;
        throw DescriptionError(msg.str());
    }
    [[noreturn]] void fail(const YAML::Node& node, const std::string& what) const {
        fail(line_of(node), what);
    }
    // yaml-cpp counts lines from 0, editors from 1.
    static int line_of(const YAML::Node& node) { return node.Mark().line + 1; }

    void check_keys(const YAML::Node& map, std::initializer_list<const char*> known,
                    const char* where) const;
    std::string text(const YAML::Node& node, const char* key) const;
    std::string identifier(const YAML::Node& node, const char* key) const;
    std::string real_literal(const YAML::Node& node) const;
    std::string label(const YAML::Node& node, const char* key, size_t max) const;
    long long int32_value(const YAML::Node& node) const;
    int count(const YAML::Node& node, const char* what, int lo, int hi) const;
    bool flag(const YAML::Node& node) const;

    void read_block(const YAML::Node& node, int index);
    void read_outputs(const YAML::Node& list, Block& b);
    void wire_inputs();
    void number_links(const YAML::Node& root);
    void check_block(Block& b);
    void check_kernel_names();
    void check_names();
    void order(const YAML::Node& root);
    std::string block_title(const Block& b) const;

    std::string file_;
    Model m_;
    std::map<std::string, int> link_of_;  // produced signal -> index in m_.links (declared order)
    // Indexed by block index, so it must grow together with m_.blocks, even for a block without
    // inputs.
    std::vector<std::vector<std::pair<std::string, int>>> input_names_;  // per block: name, line
};

void Loader::check_keys(const YAML::Node& map, std::initializer_list<const char*> known,
                        const char* where) const {
    for (const auto& kv : map) {
        const std::string key = kv.first.as<std::string>();
        // Refusing unknown keys catches a misspelt optional key, which would otherwise be ignored
        // and leave a default in place.
        if (std::find_if(known.begin(), known.end(), [&](const char* k) { return key == k; }) ==
            known.end()) {
            std::string list;
            for (const char* k : known)
                list += (list.empty() ? "" : ", ") + std::string(k);
            fail(kv.first, "unknown key '" + key + "' in " + where + "; the keys are: " + list);
        }
    }
}

std::string Loader::text(const YAML::Node& node, const char* key) const {
    // Takes the scalar as written, so an unquoted 12 becomes the text "12". A key with no value is
    // a YAML null, not a scalar, and is refused; a quoted empty text passes.
    if (!node.IsScalar()) fail(node, std::string("'") + key + "' must be a text");
    return node.Scalar();
}

std::string Loader::identifier(const YAML::Node& node, const char* key) const {
    const std::string s = text(node, key);
    // word_of refuses an empty text first, so s[0] is read only when there is a first character.
    if (!word_of(s, 64) || std::isdigit(static_cast<unsigned char>(s[0])))
        fail(node, std::string("'") + key + "' is '" + s +
                       "': write a C name (letters, digits and _, not starting with a digit, at "
                       "most 64 bytes)");
    return s;
}

// A channel's name or unit: shown by the host, and a column of a CSV header.
std::string Loader::label(const YAML::Node& node, const char* key, size_t max) const {
    const std::string s = text(node, key);
    const bool plain = std::all_of(s.begin(), s.end(), [](char c) {
        // Bytes from 0x80 up pass, so UTF-8 text works; max counts bytes, not characters, and a
        // degree sign takes two.
        return static_cast<unsigned char>(c) >= 0x20 && c != 0x7f && c != ',' && c != '"' &&
               c != '\\';
    });
    if (s.empty() || s.size() > max || !plain)
        fail(node, std::string("'") + key + "' is '" + s + "': write 1 to " + std::to_string(max) +
                       " bytes without commas, quotes, backslashes or control characters");
    return s;
}

// The value as a C double literal: the shortest text that reads back as the same double.
std::string Loader::real_literal(const YAML::Node& node) const {
    if (!node.IsScalar()) fail(node, "a real parameter value must be a number");
    const std::string& s = node.Scalar();
    double v = 0;
    const char* end = s.data() + s.size();
    auto [ptr, ec] = std::from_chars(s.data(), end, v);
    // from_chars stops at the first character it cannot use, so ptr must reach the end: "0.5x"
    // leaves the x and is refused. It also reads "inf" and "nan", hence the test for a finite
    // value. A leading plus sign is not accepted.
    if (s.empty() || ec != std::errc() || ptr != end || !std::isfinite(v))
        fail(node, "'" + s + "' is not a finite number; write a decimal value such as 0.5 or 1e-3");
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    std::string out(buf, res.ptr);
    // Keeps a whole value a double in C: 3 is printed as "3" and becomes "3.0", while "1e-05"
    // already has an exponent and stays.
    if (out.find_first_of(".en") == std::string::npos) out += ".0";
    return out;
}

long long Loader::int32_value(const YAML::Node& node) const {
    if (!node.IsScalar()) fail(node, "an integer parameter value must be a whole number");
    const std::string& s = node.Scalar();
    long long v = 0;
    const char* end = s.data() + s.size();
    auto [ptr, ec] = std::from_chars(s.data(), end, v);
    // Parsed as 64 bits and then held against the int32 limits, so 2147483648 is refused rather
    // than wrapped. "3.0" and "0x10" are refused because parsing stops before the end.
    if (s.empty() || ec != std::errc() || ptr != end || v < INT32_MIN || v > INT32_MAX)
        fail(node, "'" + s + "' is not a 32-bit whole number; integer parameters are int32");
    return v;
}

// lo and hi are themselves allowed. A number too big for an int sets ec and gets the same refusal
// as one outside the limits.
int Loader::count(const YAML::Node& node, const char* what, int lo, int hi) const {
    if (!node.IsScalar()) fail(node, std::string(what) + " must be a whole number");
    const std::string& s = node.Scalar();
    int v = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc() || ptr != s.data() + s.size() || v < lo || v > hi)
        fail(node, std::string(what) + " is '" + s + "'; write a whole number from " +
                       std::to_string(lo) + " to " + std::to_string(hi));
    return v;
}

bool Loader::flag(const YAML::Node& node) const {
    // Only these two spellings count; other forms such as yes, on or True are refused.
    if (node.IsScalar()) {
        if (node.Scalar() == "true") return true;
        if (node.Scalar() == "false") return false;
    }
    fail(node, "write true or false");
}

std::string Loader::block_title(const Block& b) const {
    // Gives for example "block 3 (gain 'Kp')", or "block 3 (gain)" for a block without a name.
    std::string t = "block " + std::to_string(b.index) + " (" + b.type;
    if (!b.name.empty()) t += " '" + b.name + "'";
    return t + ")";
}

void Loader::read_outputs(const YAML::Node& list, Block& b) {
    if (!list.IsSequence()) fail(list, "'outputs' must be a list of signal names");
    for (const YAML::Node& o : list) {
        Link l;
        l.line = line_of(o);
        // An output is either a bare signal name or a map that may add size and unit; a bare name
        // keeps the size and unit that Link starts with.
        if (o.IsMap()) {
            check_keys(o, {"name", "size", "unit"}, "an output");
            if (!o["name"]) fail(o, "an output needs a name");
            l.name = identifier(o["name"], "name");
            if (o["size"]) l.size = count(o["size"], "an output's size", 1, kMaxSignalSize);
            if (o["unit"]) l.unit = label(o["unit"], "unit", kMaxUnit);
        } else {
            l.name = identifier(o, "output");
        }
        l.producer = b.index;
        // A signal name has one producer in the whole model. wire_inputs relies on this when it
        // looks an input up by name alone.
        auto it = link_of_.find(l.name);
        if (it != link_of_.end()) {
            const Link& first = m_.links[it->second];
            fail(l.line, "signal '" + l.name + "' is already the output of block " +
                             std::to_string(first.producer) + " (line " +
                             std::to_string(first.line) +
                             "); an input is fed by one output: give this output another name");
        }
        // The size before push_back is the index of the new link, so both uses must come before
        // it.
        link_of_[l.name] = static_cast<int>(m_.links.size());
        b.outputs.push_back(static_cast<int>(m_.links.size()));
        m_.links.push_back(l);
    }
}

// Reads one block without looking at its wires. Inputs stay names here because a block may read a
// signal that a later block outputs, as in a feedback loop; matching sizes and counts waits for
// check_block.
void Loader::read_block(const YAML::Node& node, int index) {
    if (!node.IsMap()) fail(node, "a block is a map with at least a 'type'");
    check_keys(node,
               {"type", "name", "label", "function", "inputs", "outputs", "real", "int", "state",
                "feedthrough", "scope", "mailbox", "node", "channels", "labels", "comment"},
               "a block");
    Block b;
    b.index = index;
    b.line = line_of(node);
    if (!node["type"]) fail(node, "block " + std::to_string(index) + " has no 'type'");
    b.type = text(node["type"], "type");
    const Type* type = nullptr;
    for (const Type& t : kTypes)
        if (b.type == t.name) type = &t;
    if (type == nullptr) {
        std::string list;
        for (const Type& t : kTypes)
            list += std::string("\n  ") + t.name + ": " + t.what;
        fail(node["type"], "unknown block type '" + b.type + "'; the types are:" + list);
    }
    b.kind = type->kind;
    if (node["name"]) b.name = text(node["name"], "name");
    if (node["label"]) b.label = identifier(node["label"], "label");
    if (node["comment"]) b.comment = text(node["comment"], "comment");
    if (node["function"]) b.function = identifier(node["function"], "function");
    if (node["feedthrough"]) {
        if (b.kind != BlockKind::function)
            fail(node["feedthrough"],
                 "'feedthrough' is for function blocks; a " + b.type + " block's is known");
        b.feedthrough = flag(node["feedthrough"]);
    }

    // The line is kept with each name so that a refusal in wire_inputs can point at the input
    // itself, not at its block.
    std::vector<std::pair<std::string, int>> inputs;
    if (node["inputs"]) {
        if (!node["inputs"].IsSequence())
            fail(node["inputs"], "'inputs' must be a list of signals");
        for (const YAML::Node& i : node["inputs"])
            inputs.emplace_back(identifier(i, "input"), line_of(i));
    }
    if (node["outputs"]) read_outputs(node["outputs"], b);
    if (node["real"]) {
        if (!node["real"].IsSequence()) fail(node["real"], "'real' must be a list of numbers");
        for (const YAML::Node& v : node["real"])
            b.real_text.push_back(real_literal(v));
    }
    if (node["int"]) {
        if (!node["int"].IsSequence()) fail(node["int"], "'int' must be a list of whole numbers");
        for (const YAML::Node& v : node["int"])
            b.ints.push_back(int32_value(v));
    }
    if (node["state"]) {
        const YAML::Node& s = node["state"];
        // A list gives initial values, while a plain number gives a count of zeros: [5] is one
        // value of 5.0, but 5 is five values of 0.0.
        if (s.IsSequence()) {
            for (const YAML::Node& v : s)
                b.state_text.push_back(real_literal(v));
        } else {
            b.state_text.assign(count(s, "'state'", 0, kMaxSignalSize), "0.0");
        }
    }
    // Called for types that cannot work without the key. The text is only taken here; check_names
    // and check_kernel_names test its characters and length.
    auto device_name = [&](const char* key) {
        if (!node[key]) fail(node, "a " + b.type + " block needs '" + key + "'");
        b.device = text(node[key], key);
    };
    auto refuse = [&](const char* key) {
        if (node[key]) fail(node[key], "a " + b.type + " block takes no '" + key + "'");
    };
    switch (b.kind) {
        case BlockKind::scope:
            device_name("scope");
            refuse("mailbox");
            refuse("node");
            break;
        case BlockKind::mailbox_receive:
        case BlockKind::mailbox_send:
            device_name("mailbox");
            refuse("scope");
            b.node = node["node"] ? text(node["node"], "node") : "0";
            // With these characters kept out, the text can stand between double quotes as it is. A
            // missing key gives "0", which passes, so node["node"] exists whenever this refusal is
            // reached.
            if (b.node.empty() || b.node.size() > 255 ||
                b.node.find_first_of("\"\\\n\r\t") != std::string::npos)
                fail(node["node"],
                     "'node' is '" + b.node + "': write 0 for this node or a node's address");
            break;
        default:
            refuse("scope");
            refuse("mailbox");
            refuse("node");
            refuse("channels");
    }
    if (node["labels"]) {
        if (b.kind != BlockKind::scope) fail(node["labels"], "only a scope block takes 'labels'");
        if (!node["labels"].IsSequence())
            fail(node["labels"], "'labels' must be a list of channel names, one per channel");
        for (const YAML::Node& l : node["labels"])
            b.labels.push_back(label(l, "label", kMaxLabel));
    }
    // The range starts at 1 because check_block takes 0 to mean that no channel count was given.
    if (node["channels"]) {
        // Checked against the wires once the inputs are known.
        b.channels = count(node["channels"], "'channels'", 1, kMaxSignalSize);
    }
    input_names_.push_back(std::move(inputs));
    m_.blocks.push_back(std::move(b));
}

// Must run after the last block is read and before wire_inputs: inputs are then resolved to the
// final indices, and offsets follow the final order.
void Loader::number_links(const YAML::Node& root) {
    // The link buffer follows the declared order of the outputs, unless the description fixes it.
    if (!root["links"]) return;
    const YAML::Node& list = root["links"];
    if (!list.IsSequence()) fail(list, "'links' must be the list of every output's signal name");
    std::vector<Link> ordered;
    // Maps a declared index to its place in 'links': outputs declared as a, b, c and listed as c,
    // a, b give 1, 2, 0.
    std::vector<int> new_index(m_.links.size(), -1);
    std::set<std::string> seen;
    for (const YAML::Node& n : list) {
        const std::string name = identifier(n, "link");
        auto it = link_of_.find(name);
        if (it == link_of_.end())
            fail(n, "'" + name + "' in 'links' is the output of no block; list outputs only");
        if (!seen.insert(name).second) fail(n, "'" + name + "' is listed twice in 'links'");
        new_index[it->second] = static_cast<int>(ordered.size());
        ordered.push_back(m_.links[it->second]);
    }
    // Once this passes, no entry of new_index is left at -1, so the renumbering below can use each
    // one unchecked.
    for (const Link& l : m_.links)
        if (!seen.count(l.name))
            fail(list, "'links' leaves out '" + l.name + "' (line " + std::to_string(l.line) +
                           "); list every output once, or drop 'links'");
    // Block outputs and link_of_ both hold link indices and must change together with m_.links.
    // The inputs need no change, as wire_inputs has not filled them yet.
    for (Block& b : m_.blocks)
        for (int& o : b.outputs)
            o = new_index[o];
    for (auto& kv : link_of_)
        kv.second = new_index[kv.second];
    m_.links = std::move(ordered);
}

// Turns input names into link indices in the order the description lists them, which is what pairs
// the k-th input of a summation with its k-th sign. Link offsets are then laid out in final link
// order.
void Loader::wire_inputs() {
    for (Block& b : m_.blocks) {
        for (const auto& [name, line] : input_names_[b.index]) {
            auto it = link_of_.find(name);
            if (it == link_of_.end()) {
                // The closest names help with a typo.
                std::string near;
                // A name within two edits is offered, so sped finds speed. Several candidates come
                // out in sorted order because the map is sorted.
                for (const auto& kv : link_of_)
                    if (edit_distance(kv.first, name) <= 2)
                        near += (near.empty() ? "" : ", ") + kv.first;
                fail(line, "input '" + name + "' of " + block_title(b) +
                               " is wired to nothing: no block outputs it" +
                               (near.empty() ? "; name an output of another block"
                                             : "; did you mean " + near + "?"));
            }
            b.inputs.push_back(it->second);
        }
    }
    // Running sum of sizes: links of 1, 3 and 2 doubles get the offsets 0, 1 and 4, and the buffer
    // holds 6.
    int offset = 0;
    for (Link& l : m_.links) {
        l.offset = offset;
        offset += l.size;
    }
}

// What each type requires of its wires and parameters, and what the generated code records.
void Loader::check_block(Block& b) {
    auto width = [&](const std::vector<int>& links) {
        long long w = 0;
        for (int l : links)
            w += m_.links[l].size;
        return w;
    };
    // The text is built before need is called, even when ok is true, so it may only read things
    // that exist in both cases. Checks on the number of wires therefore come before lines that
    // index them.
    auto need = [&](bool ok, const std::string& what) {
        if (!ok) fail(b.line, block_title(b) + ": " + what);
    };
    const size_t nin = b.inputs.size(), nout = b.outputs.size();
    const bool wants_function = b.kind == BlockKind::function;
    // 'function' names the block function of a function block and is an optional wrapper name for
    // scopes and mailboxes; the other types have a fixed one or none.
    if (!b.function.empty() && !wants_function && b.kind != BlockKind::scope &&
        b.kind != BlockKind::mailbox_receive && b.kind != BlockKind::mailbox_send)
        fail(b.line, block_title(b) + " calls the library's function; drop 'function'");
    const int channels = b.channels;
    auto no_params = [&] {
        need(b.real_text.empty() && b.ints.empty(), "takes no parameters; drop 'real' and 'int'");
    };
    switch (b.kind) {
        case BlockKind::summation: {
            need(nin >= 1 && nout == 1, "needs at least one input and exactly one output");
            const int n = m_.links[b.outputs[0]].size;
            for (int l : b.inputs)
                need(m_.links[l].size == n, "input '" + m_.links[l].name + "' has " +
                                                std::to_string(m_.links[l].size) +
                                                " elements and the output " + std::to_string(n) +
                                                "; a summation adds signals of one size");
            need(b.real_text.empty(), "takes no real parameter; its signs are 'int'");
            // Without 'int' every input is added. The sign count must match because summation,
            // given several inputs, reads int_params[j] for each input j.
            if (b.ints.empty()) b.ints.assign(nin, 1);
            need(b.ints.size() == nin, "has " + std::to_string(nin) + " inputs and " +
                                           std::to_string(b.ints.size()) +
                                           " signs in 'int'; give one sign per input");
            b.function = "summation";
            b.function_type = 4;
            b.type_text = "SUMMATION";
            b.activation = 3;
            break;
        }
        case BlockKind::gain: {
            need(nin == 1 && nout == 1, "needs exactly one input and one output");
            const int in = m_.links[b.inputs[0]].size, out = m_.links[b.outputs[0]].size;
            need(b.ints.empty(), "takes no integer parameter");
            const size_t r = b.real_text.size();
            // One value is a scalar whatever the sizes, which agrees with gainblk: it takes the
            // scalar path when the parameter count is 1.
            if (r == 1) {
                need(in == out, "a scalar gain keeps the size: its input has " +
                                    std::to_string(in) + " elements and its output " +
                                    std::to_string(out));
            } else {
                // An input of 3 and an output of 2 need 6 values, the first two being the column
                // for the first input element. The product is taken as size_t, since two sizes of
                // 1048576 would overflow an int.
                need(r == static_cast<size_t>(in) * out,
                     "'real' has " + std::to_string(r) + " values; a gain has 1, or " +
                         std::to_string(out) + " x " + std::to_string(in) + " = " +
                         std::to_string(static_cast<long long>(in) * out) +
                         " for its output's rows by its input's columns, column by column");
            }
            b.function = "gainblk";
            b.function_type = 4;
            b.type_text = "GAINBLK";
            break;
        }
        case BlockKind::unit_delay: {
            need(nin == 1 && nout == 1, "needs exactly one input and one output");
            no_params();
            const int n = m_.links[b.inputs[0]].size;
            need(m_.links[b.outputs[0]].size == n, "its input and output differ in size");
            // Starts from zero when no state is given; otherwise one value per element is needed,
            // because dollar4 copies that many between its state and its signals.
            if (b.state_text.empty()) b.state_text.assign(n, "0.0");
            need(b.state_text.size() == static_cast<size_t>(n),
                 "'state' has " + std::to_string(b.state_text.size()) +
                     " initial values for a signal of " + std::to_string(n) + "; give one each");
            b.function = "dollar4";
            b.function_type = 4;
            b.type_text = "DOLLAR_f";
            // The output comes from the state, not from this step's input, so order need not place
            // the input's producer first. This is what lets a unit delay close a feedback loop.
            b.feedthrough = false;
            break;
        }
        case BlockKind::event_generator:
            need(nin == 0 && nout == 0, "has no inputs or outputs");
            need(b.real_text.empty() && b.state_text.empty(), "takes only 'int'");
            // Also reached for the generator that load adds, which arrives without 'int' and gets
            // its value here.
            if (b.ints.empty()) b.ints.assign(1, 1);
            need(b.ints.size() == 1, "'int' has one value");
            b.function.clear();
            b.function_type = 0;
            b.type_text = "EVTGEN_f";
            b.event_outputs = 1;
            break;
        case BlockKind::scope:
            need(nin >= 1 && nout == 0, "needs at least one input and no outputs");
            no_params();
            // 'channels' is only a cross-check: the real count is the summed size of the inputs,
            // so two inputs of 2 and 3 elements make 5 channels.
            if (channels != 0)
                need(width(b.inputs) == channels,
                     "shows " + std::to_string(channels) + " channels but its inputs carry " +
                         std::to_string(width(b.inputs)) +
                         " values; make 'channels' match the inputs, or drop it");
            if (!b.labels.empty())
                need(static_cast<long long>(b.labels.size()) == width(b.inputs),
                     "has " + std::to_string(b.labels.size()) + " labels for " +
                         std::to_string(width(b.inputs)) + " channels; give one per channel");
            // Without a 'function' key, a scope named speed gets the wrapper o_scope_speed, and
            // generated marks the name as made here.
            if (b.function.empty()) {
                b.function = "o_scope_" + b.device;
                b.generated = true;
            }
            // Replaces whatever 'state' held, so a scope counts for exactly one double in
            // state_doubles.
            b.state_text.assign(1, "0.0");
            b.type_text = "C_ZUKA_BLK";
            break;
        case BlockKind::mailbox_receive:
        case BlockKind::mailbox_send: {
            const bool receive = b.kind == BlockKind::mailbox_receive;
            need(receive ? nin == 0 && nout >= 1 : nin >= 1 && nout == 0,
                 receive ? "needs outputs and no inputs" : "needs inputs and no outputs");
            no_params();
            const long long w = width(receive ? b.outputs : b.inputs);
            if (channels != 0)
                need(w == channels, "carries " + std::to_string(w) + " values, not 'channels' " +
                                        std::to_string(channels));
            if (b.function.empty()) {
                b.function = (receive ? "i_mbx_rcvif_" : "o_mbx_ovrwr_send_") + b.device;
                b.generated = true;
            }
            b.state_text.assign(1, "0.0");
            b.type_text = "C_ZUKA_BLK";
            break;
        }
        case BlockKind::function:
            // Wires, parameters and state are not checked further, since their meaning belongs to
            // the named function.
            need(!b.function.empty(), "needs 'function': the name of its block function");
            b.type_text = "C_ZUKA_BLK";
            break;
    }
}

// Mailboxes meet other programs under their kernel names; names the kernel cannot tell apart
// would meet each other's traffic.
void Loader::check_kernel_names() {
    // Keyed by the kernel number, not the text, so names that differ only in case meet here. The
    // pointers stay valid because m_.blocks does not grow during the loop.
    std::map<uint32_t, const Block*> seen;
    for (const Block& b : m_.blocks) {
        if (b.kind != BlockKind::mailbox_receive && b.kind != BlockKind::mailbox_send) continue;
        const std::string& n = b.device;
        if (!word_of(n, kKernelNameMax))
            fail(b.line, block_title(b) + ": mailbox name '" + n +
                             "' is not a kernel name; write 1 to 6 letters, digits or _");
        const uint32_t num = nam2num(n.c_str());
        auto [it, fresh] = seen.emplace(num, &b);
        if (fresh) continue;
        const Block& other = *it->second;
        if (other.device != n)
            fail(b.line, block_title(b) + ": mailboxes '" + n + "' and '" + other.device +
                             "' (block " + std::to_string(other.index) +
                             ") are one kernel name (the case of letters does not count); "
                             "rename one");
        // A sender and a receiver of one mailbox may live in the same model. The node is not
        // compared, so the same name on two nodes counts as the same mailbox.
        if (other.kind == b.kind)
            fail(b.line, block_title(b) + ": mailbox '" + n + "' is also " +
                             (b.kind == BlockKind::mailbox_send ? "sent" : "received") +
                             " by block " + std::to_string(other.index) +
                             "; one block per mailbox and direction");
    }
}

void Loader::check_names() {
    // The three sets are separate, so a block's name may equal another block's label. Blocks
    // without a name or label are skipped in that set.
    std::map<std::string, const Block*> names, labels, functions;
    for (const Block& b : m_.blocks) {
        if (!b.name.empty()) {
            auto [it, fresh] = names.emplace(b.name, &b);
            if (!fresh)
                fail(b.line, "two blocks are named '" + b.name + "' (blocks " +
                                 std::to_string(it->second->index) + " and " +
                                 std::to_string(b.index) +
                                 "); the host tells parameters apart by name: rename one");
        }
        if (!b.label.empty()) {
            auto [it, fresh] = labels.emplace(b.label, &b);
            if (!fresh) fail(b.line, "two blocks have the label '" + b.label + "'; rename one");
        }
        // A device wrapper keeps one block's device index: one block per wrapper.
        if (b.generated || b.kind == BlockKind::scope || b.kind == BlockKind::mailbox_receive ||
            b.kind == BlockKind::mailbox_send) {
            // Function blocks are left out of this test, so several of them may call one block
            // function.
            auto [it, fresh] = functions.emplace(b.function, &b);
            if (!fresh)
                fail(b.line, block_title(b) + " and block " + std::to_string(it->second->index) +
                                 " would share the wrapper " + b.function +
                                 ", which serves one block; give the " +
                                 (b.kind == BlockKind::scope ? "scope" : "mailbox") +
                                 " another name");
        }
        if (b.kind == BlockKind::scope) {
            const std::string& n = b.device;
            if (!word_of(n, 64))
                fail(b.line, block_title(b) + ": scope name '" + n +
                                 "'; write 1 to 64 letters, digits or _");
        }
    }
}

// Data-flow order: a block that reads an input in its output call comes after the block that
// writes it. Blocks whose outputs do not depend on their inputs at the same step (unit delays,
// function blocks marked so) break cycles; a cycle without one is an algebraic loop.
void Loader::order(const YAML::Node& root) {
    // in_pass marks the blocks with outputs. waiting counts the inputs of a block whose producers
    // are not yet computed, and readers lists the blocks to release after each producer.
    const int n = static_cast<int>(m_.blocks.size());
    std::vector<std::vector<int>> readers(n);
    std::vector<int> waiting(n, 0);
    std::vector<bool> in_pass(n, false);
    for (const Block& b : m_.blocks)
        in_pass[b.index] = !b.outputs.empty();
    for (const Block& b : m_.blocks) {
        if (!in_pass[b.index] || !b.feedthrough) continue;
        for (int l : b.inputs) {
            const int p = m_.links[l].producer;
            // A block that reads two signals of one producer is entered twice and waits for two,
            // so the countdown still ends at exactly 0.
            readers[p].push_back(b.index);
            ++waiting[b.index];
        }
    }
    std::vector<int> computed;
    if (root["order"]) {
        // The description fixes the order; it must still respect the data flow.
        const YAML::Node& list = root["order"];
        if (!list.IsSequence()) fail(list, "'order' must be a list of block indices");
        std::vector<bool> done(n, false);
        for (const YAML::Node& e : list) {
            const int k = count(e, "a block index in 'order'", 0, n - 1);
            const Block& b = m_.blocks[k];
            if (!in_pass[k])
                fail(e, block_title(b) + " has no outputs: it is not in the output pass; drop it");
            if (done[k]) fail(e, "block " + std::to_string(k) + " is twice in 'order'");
            // done[k] is set after this test, so a feedthrough block that reads its own output is
            // refused too.
            if (b.feedthrough)
                for (int l : b.inputs)
                    if (!done[m_.links[l].producer])
                        fail(e, block_title(b) + " reads '" + m_.links[l].name + "' before block " +
                                    std::to_string(m_.links[l].producer) +
                                    " computes it; move it after that block");
            done[k] = true;
            computed.push_back(k);
        }
        for (int k = 0; k < n; ++k)
            if (in_pass[k] && !done[k])
                fail(list, "'order' leaves out " + block_title(m_.blocks[k]) +
                               "; list every block that has outputs");
    } else {
        // In rounds: every block whose inputs are all computed, in index order, then those that
        // this round made ready.
        std::vector<int> round;
        // If block 0 reads block 2, block 2 reads block 1, and block 1 is a unit delay, the rounds
        // are 1, then 2, then 0.
        for (int k = 0; k < n; ++k)
            if (in_pass[k] && waiting[k] == 0) round.push_back(k);
        while (!round.empty()) {
            std::vector<int> next;
            for (int k : round) {
                computed.push_back(k);
                for (int r : readers[k])
                    if (--waiting[r] == 0) next.push_back(r);
            }
            // Blocks are released in the order of their producers; sorting restores index order
            // within the round, so a given wiring yields one fixed order.
            std::sort(next.begin(), next.end());
            round = std::move(next);
        }
        if (computed.size() !=
            static_cast<size_t>(std::count(in_pass.begin(), in_pass.end(), true))) {
            // Name the blocks on the loop: those still waiting that some waiting block reads.
            std::string loop;
            int first = -1;
            for (int k = 0; k < n; ++k)
                if (in_pass[k] && waiting[k] > 0) {
                    if (first < 0) first = k;
                    loop += (loop.empty() ? "" : ", ") + std::to_string(k);
                }
            // Fewer computed blocks than blocks in the pass means at least one still waits, so
            // first is a valid index here.
            fail(m_.blocks[first].line,
                 "algebraic loop: blocks " + loop +
                     " each wait for another's output in the same step; put a unit_delay in the "
                     "loop");
        }
    }
    m_.output_order = computed;
    m_.update_order = computed;
    // Blocks without outputs, such as scopes and mailbox senders, are listed for the update pass
    // only, after the computed ones and in index order. The event generator is in neither list.
    for (const Block& b : m_.blocks)
        if (!in_pass[b.index] && b.kind != BlockKind::event_generator)
            m_.update_order.push_back(b.index);
}

Model Loader::load() {
    YAML::Node root;
    try {
        root = YAML::LoadFile(file_);
    } catch (const YAML::BadFile&) {
        // A file that cannot be opened has no line to name, so the text is built without fail.
        throw DescriptionError(file_ + ": cannot read it");
    } catch (const YAML::ParserException& e) {
        fail(e.mark.line + 1, "not valid YAML: " + e.msg);
    }
    if (!root.IsMap()) fail(1, "a description is a map with 'model', 'period' and 'blocks'");
    check_keys(root, {"model", "period", "doc", "blocks", "links", "order"}, "the description");
    m_.file = file_;
    if (!root["model"]) fail(root, "no 'model': give the model's name");
    m_.name = identifier(root["model"], "model");
    if (!root["period"]) fail(root, "no 'period': give the base period in seconds");
    m_.period_text = real_literal(root["period"]);
    if (!(std::stod(m_.period_text) > 0))
        fail(root["period"], "the period must be above 0 seconds");
    if (root["doc"]) m_.doc = text(root["doc"], "doc");
    const YAML::Node& blocks = root["blocks"];
    // A missing key has no position of its own, so the refusal then points at the description as a
    // whole.
    if (!blocks || !blocks.IsSequence() || blocks.size() == 0)
        fail(blocks ? blocks : root, "'blocks' must be a list of blocks");
    if (blocks.size() > static_cast<size_t>(kMaxBlocks))
        fail(blocks, "more than " + std::to_string(kMaxBlocks) + " blocks");
    int index = 0;
    for (const YAML::Node& b : blocks)
        read_block(b, index++);
    // Every step fires the base-rate event: its generator is the last block, added if missing.
    for (const Block& b : m_.blocks)
        if (b.kind == BlockKind::event_generator && b.index != index - 1)
            fail(b.line, "the event_generator must be the last block (or left out: it is added)");
    // A generator found here is the last block and thus the only one, because the loop above
    // refuses one at an earlier index.
    if (m_.blocks.back().kind != BlockKind::event_generator) {
        Block evt;
        evt.index = index;
        evt.line = line_of(blocks);
        evt.kind = BlockKind::event_generator;
        evt.type = "event_generator";
        m_.blocks.push_back(evt);
        // The added block has no inputs, but wire_inputs looks up an entry for each block index.
        input_names_.emplace_back();
    }
    // The order of these steps matters: links get final numbers before wiring, and wiring comes
    // before check_block, which needs sizes. check_block in turn sets the wrapper names that
    // check_names compares, the state values that are counted, and the feedthrough of unit delays
    // that order reads.
    number_links(root);
    wire_inputs();
    for (Block& b : m_.blocks)
        check_block(b);
    check_names();
    check_kernel_names();
    long long doubles = m_.state_doubles() + static_cast<long long>(m_.link_doubles());
    if (doubles > kMaxDoubles)
        fail(blocks, "the model's storage would hold " + std::to_string(doubles) +
                         " doubles; at most " + std::to_string(kMaxDoubles));
    order(root);
    return m_;
}

}  // namespace

// Refusals raised as DescriptionError pass through unchanged; a YAML exception is turned into one,
// so a caller handles one type for a bad description.
Model load_model(const std::string& path) {
    try {
        return Loader(path).load();
    } catch (const YAML::Exception& e) {
        // A value of the wrong kind where yaml-cpp converts: name the place it gives.
        throw DescriptionError(path + ":" + std::to_string(e.mark.line + 1) + ": " + e.msg);
    }
}

}  // namespace dialos
