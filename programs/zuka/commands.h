// The zuka tool's commands: what each family of them (names.cpp, objects.cpp, timing.cpp,
// mailbox.cpp, net.cpp) adds to the command line, and the pieces they share.
#pragma once

#include <stdint.h>
#include <time.h>

#include <functional>
#include <string>
#include <vector>

#include "kernel/inspect.h"

namespace CLI {
class App;
}

namespace zuka::net {
class RemoteNode;
}

namespace zuka_tool {

// Exit statuses.
constexpr int kDone = 0;
constexpr int kUsageError = 1;  // bad usage or failure
constexpr int kNoMailbox = 2;   // no such mailbox (or task)
constexpr int kNoMessage = 3;

// The node that --node names, reached through its agent; null: this node's domain.
extern zuka::net::RemoteNode* g_node;

// Says why the node failed a request; the exit status.
int node_failure(long code);

// "zuka: " and the message, with a pointer to the help; the exit status.
int usage_error(const char* fmt, const char* what);

// A command as the command line gives it.
struct Command {
    CLI::App* app = nullptr;  // its subcommand, parsed when the command was given
    std::string name;         // as the refusal of --node names it: "ls", "set", "mbx peek"
    bool reader = false;      // it only looks: it never makes a domain
    bool remote = false;      // --node runs it on another node
    std::function<int()> run;
};
using Commands = std::vector<Command>;

// Each family adds its subcommands to the tool's app and its commands to the list.
void add_name_commands(CLI::App& app, Commands& commands);     // name
void add_view_commands(CLI::App& app, Commands& commands);     // ls, top
void add_timing_commands(CLI::App& app, Commands& commands);   // timing, set release-margin
void add_mailbox_commands(CLI::App& app, Commands& commands);  // mbx put, get, peek
void add_domain_commands(CLI::App& app, Commands& commands);   // gc, check, reset
void add_net_commands(CLI::App& app, Commands& commands);      // net serve, net keygen

// What mbx put must take as values although the parser would take them for options: a word that
// starts with '-' and no digit yet reads as a number ("-.5", "-inf").
void keep_put_values(std::vector<std::string>& args);

// How much a message of a mailbox is, as the help of the mailbox commands and of zuka tell it.
extern const char kMessageSizeText[];

// An object's name, or "#HANDLE" for an unnamed one.
std::string name_text(uint32_t name, uint32_t handle);
// Nanoseconds as microseconds, with a tenth.
std::string us(int64_t ns);
// A release margin: "off", "100us", "1500ns".
std::string margin_text(int64_t ns);
// The timing summary of a periodic task, one line.
std::string timing_line(const zuka::kernel::TimingSnapshot& t);
int64_t monotonic_ns(clockid_t clock);

}  // namespace zuka_tool
