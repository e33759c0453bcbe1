// zuka: the kernel tool. Encodes names, lists the objects of a domain, writes and reads data
// mailboxes, removes what dead programs left, and removes a whole domain. This file holds the
// command line and the global --node; the commands are in a file of their family each.
#include <stdio.h>

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

#include "kernel/inspect.h"
#include "net/node.h"
#include "programs/zuka/commands.h"

namespace zuka_tool {

zuka::net::RemoteNode* g_node = nullptr;

int node_failure(long code) {
    fprintf(stderr, "zuka: %s\n", g_node->describe(code).c_str());
    return kUsageError;
}

int usage_error(const char* fmt, const char* what) {
    fprintf(stderr, "zuka: ");
    fprintf(stderr, fmt, what);
    fprintf(stderr, "\nTry 'zuka --help'.\n");
    return kUsageError;
}

}  // namespace zuka_tool

namespace {

using namespace zuka_tool;

const char kFooter[] =
    "The domain is ZUKA_DOMAIN (set but empty is an error), or the machine's one domain when\n"
    "it is not set. --node ADDR runs ls, timing, top, mbx put, get and peek on the node at the\n"
    "IPv4 address ADDR through its agent ('zuka net serve' there), with the caller keys of the\n"
    "keys folder (ZUKA_NET_KEYS, else ~/.config/zuka/net) when ADDR is no loopback address.\n"
    "Exit status: 0 done, 1 bad usage or failure (also: the domain cannot be attached, or\n"
    "reset refused), 2 no such mailbox, 3 no message.";

}  // namespace

int main(int argc, char** argv) {
    zuka::kernel::declare_tool();
    CLI::App app{
        "zuka: the kernel tool. Encodes names, lists the objects of a domain and their timing, "
        "writes and reads data mailboxes, removes what dead programs left, and serves the "
        "domain to other nodes."};
    // Every subcommand's help ends with this; zuka's own adds how large a message is.
    app.footer(kFooter);
    app.require_subcommand(1, 1);
    app.fallthrough();
    // An option given twice counts with the value given last.
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    std::string node;
    CLI::Option* node_option =
        app.add_option("--node", node,
                       "run the command on the node at this IPv4 address, through its agent "
                       "(ls, timing, top, mbx put, get and peek)")
            ->type_name("ADDR");
    Commands commands;
    add_name_commands(app, commands);
    add_view_commands(app, commands);
    add_timing_commands(app, commands);
    add_mailbox_commands(app, commands);
    add_domain_commands(app, commands);
    add_net_commands(app, commands);
    app.footer(std::string(kMessageSizeText) + "\n\n" + kFooter);

    std::vector<std::string> args(argv, argv + argc);
    keep_put_values(args);
    std::vector<const char*> words;
    for (const std::string& a : args)
        words.push_back(a.c_str());
    try {
        app.parse(static_cast<int>(words.size()), words.data());
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        app.exit(e);
        return kUsageError;
    }
    const Command* chosen = nullptr;
    for (const Command& c : commands)
        if (c.app->parsed()) chosen = &c;
    if (chosen == nullptr) return usage_error("%s", "no command");

    // --node ADDR: the commands that work on another node's domain through its agent.
    zuka::net::RemoteNode remote;
    if (node_option->count() > 0) {
        if (!chosen->remote)
            return usage_error("--node serves ls, timing, top, mbx get, peek and put, not %s",
                               chosen->name.c_str());
        std::string why;
        if (!remote.open(node, why)) {
            fprintf(stderr, "zuka: %s\n", why.c_str());
            return kUsageError;
        }
        g_node = &remote;
    }
    // The commands that only look never make a domain: a typo in ZUKA_DOMAIN says "no domain".
    if (chosen->reader) zuka::kernel::declare_reader();
    return chosen->run();
}
