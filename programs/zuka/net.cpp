// zuka net serve and zuka net keygen: this node's agent, and the CURVE keys of a node and its
// callers.
#include <stdio.h>

#include <CLI/CLI.hpp>
#include <memory>
#include <string>

#include "net/agent.h"
#include "net/keys.h"
#include "programs/zuka/commands.h"

namespace zuka_tool {

namespace {

// dir holds what the parser read, and given is the DIR option itself, whose count tells a folder
// named on the command line from none.
struct KeygenArgs {
    std::string dir;
    CLI::Option* given = nullptr;
};

int cmd_net_keygen(const KeygenArgs& a) {
    // A DIR that was given wins, even over ZUKA_NET_KEYS; otherwise the library picks the default
    // folder.
    const std::string dir = a.given->count() > 0 ? a.dir : zuka::net::keys_directory();
    std::string why;
    // On failure why holds the reason, which goes to standard error, and nothing is reported as
    // written.
    if (!zuka::net::generate_keys(dir, why)) {
        fprintf(stderr, "zuka: %s\n", why.c_str());
        return kUsageError;
    }
    printf(
        "wrote %s/server.key and server.pub (the agent's), client.key and client.pub (a "
        "caller's), and allowed the caller in %s/allowed; the .key files are secret: copy "
        "client.key, client.pub and server.pub to the callers' keys folder, server.key "
        "nowhere\n",
        dir.c_str(), dir.c_str());
    return kDone;
}

}  // namespace

void add_net_commands(CLI::App& app, Commands& commands) {
    CLI::App* net = app.add_subcommand("net", "serve this node to other nodes, and make its keys");
    // Exactly one of serve and keygen must follow, so a bare "zuka net" is a parse error.
    net->require_subcommand(1);

    // CLI11 keeps references to the members bound below and fills them at parse time, after this
    // function has returned. The command's lambda holds a copy of the shared pointer, which keeps
    // the struct alive until the command runs.
    auto options = std::make_shared<zuka::net::ServeOptions>();
    CLI::App* serve = net->add_subcommand(
        "serve",
        "serve this node's mailboxes and tasks to other nodes on the port ZUKA_NET_PORT names "
        "(default 7130), until Ctrl-C; off loopback only to callers with an allowed CURVE key");
    serve->add_option("--bind", options->bind, "the address to serve on")
        ->type_name("ADDR")
        ->capture_default_str();
    serve
        ->add_option("--keys", options->keys_dir,
                     "the node's keys and allowed callers (default: ZUKA_NET_KEYS, else "
                     "~/.config/zuka/net)")
        ->type_name("DIR");
    commands.push_back(
        {serve, "net", false, false, [options] { return zuka::net::serve(*options); }});

    // Shared with the lambda for the same reason as the serve options.
    auto keygen_args = std::make_shared<KeygenArgs>();
    CLI::App* keygen = net->add_subcommand(
        "keygen", "write a node's and a caller's CURVE key pairs and allow the caller");
    keygen_args->given =
        keygen->add_option("DIR", keygen_args->dir,
                           "the keys folder (default: ZUKA_NET_KEYS, else ~/.config/zuka/net)");
    commands.push_back(
        {keygen, "net", false, false, [keygen_args] { return cmd_net_keygen(*keygen_args); }});
}

}  // namespace zuka_tool
