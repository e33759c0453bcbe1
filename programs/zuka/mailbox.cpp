// zuka mbx put, get and peek: the values of a data mailbox, as whole messages.
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <CLI/CLI.hpp>
#include <memory>
#include <string>
#include <vector>

#include "kernel/inspect.h"
#include "net/node.h"
#include "net/wire.h"
#include "programs/zuka/commands.h"
#include "zuka/zuka.h"

namespace zuka_tool {

const char kMessageSizeText[] =
    "Message size: a mailbox's message is as large as its capacity (a one-message mailbox,\n"
    "like PLANT) unless --size names the message size of a stream of smaller messages (a\n"
    "scope's: 4 bytes for the time and 4 per channel). A size that does not divide the\n"
    "capacity or the bytes the mailbox holds, and values that are not whole messages, would\n"
    "split messages and are refused; --force writes or takes them all the same.";

namespace {

// A word that strtod reads to its end.
bool is_number(const std::string& word) {
    char* end = nullptr;
    strtod(word.c_str(), &end);
    return end != word.c_str() && *end == '\0';
}

}  // namespace

// The parser takes "-4" for a value but "-.5" or "-inf" for an option; a blank before such a
// word keeps it a value of mbx put, and strtod skips the blank.
void keep_put_values(std::vector<std::string>& args) {
    size_t at = 1;  // past zuka's own options: the command
    while (at < args.size() && args[at].size() > 1 && args[at][0] == '-')
        at += args[at] == "--node" ? 2 : 1;
    if (at + 1 >= args.size() || args[at] != "mbx" || args[at + 1] != "put") return;
    for (size_t i = at + 2; i < args.size(); ++i) {
        const std::string& w = args[i];
        if (w.size() > 1 && w[0] == '-' && (w[1] < '0' || w[1] > '9') && is_number(w))
            args[i] = " " + w;
    }
}

namespace {

// A mailbox found by name, with what zuka needs to keep messages whole.
struct Mailbox {
    ZukaMbx handle = 0;
    int capacity = 0;
    int held = 0;
};

// The node's mailbox by name, with its capacity and bytes held from the node's listing.
int find_remote_mailbox(const char* name, Mailbox* m) {
    const long handle = g_node->get_adr(nam2num(name));
    if (handle < 0) return node_failure(handle);
    std::vector<zuka::kernel::ObjectInfo> objects;
    if (const long r = g_node->list(objects, nullptr); r != 0) return node_failure(r);
    for (const auto& o : objects) {
        if (handle == 0 || o.handle != static_cast<uint32_t>(handle) || o.kind != "mbx") continue;
        // What one answer carries bounds a message from or to another node.
        if (o.capacity > zuka::net::kMaxTransfer) {
            fprintf(stderr, "zuka: mailbox %s of %u bytes is too large for a remote message\n",
                    name, o.capacity);
            return kUsageError;
        }
        m->handle = o.handle;
        m->capacity = static_cast<int>(o.capacity);
        m->held = static_cast<int>(o.held);
        return 0;
    }
    fprintf(stderr, "zuka: no mailbox named %s on node %s\n", name, g_node->address().c_str());
    return kNoMailbox;
}

// Finds an existing mailbox by name; 0, or the exit status after saying why there is none.
int find_mailbox(const char* name, Mailbox* m) {
    size_t n = strlen(name);
    if (n == 0 || n > 6) {
        fprintf(stderr, "zuka: mailbox names have 1 to 6 characters: \"%s\"\n", name);
        return kNoMailbox;
    }
    if (g_node != nullptr) return find_remote_mailbox(name, m);
    if (!zuka::kernel::attached()) return kUsageError;  // the kernel said why
    m->handle = rt_get_adr(nam2num(name));
    if (m->handle == 0 || rt_mbx_info(m->handle, &m->capacity, &m->held) != 0) {
        fprintf(stderr, "zuka: no mailbox named %s\n", name);
        return kNoMailbox;
    }
    return 0;
}

// The message size that --size gives; false after a usage message.
bool parse_size(const std::string& text, long* size) {
    char* end = nullptr;
    errno = 0;
    *size = strtol(text.c_str(), &end, 10);
    if (end == text.c_str() || *end != '\0' || errno != 0 || *size <= 0 || *size > INT32_MAX) {
        usage_error("not a size in bytes: %s", text.c_str());
        return false;
    }
    return true;
}

// The checks that keep the messages of a mailbox whole: the message size divides the capacity
// (the mailbox is a stream of such messages) and the bytes held (it holds whole ones). The kernel
// records no message size, so these can only catch a size that cannot be right; the size itself
// comes from the user. False after saying why.
bool whole_messages(const char* name, const Mailbox& m, long message) {
    if (m.capacity % message != 0) {
        fprintf(stderr,
                "zuka: mailbox %s of %d bytes cannot hold messages of %ld bytes: the size would "
                "split its messages (--size names the message size; --force skips this check)\n",
                name, m.capacity, message);
        return false;
    }
    if (m.held % message != 0) {
        fprintf(stderr,
                "zuka: mailbox %s holds %d bytes, which are not whole messages of %ld bytes "
                "(--size names the message size; --force skips this check)\n",
                name, m.held, message);
        return false;
    }
    return true;
}

// What the mailbox commands were given.
struct MailboxArgs {
    std::string name;
    std::vector<std::string> values;  // put
    std::string size;
    CLI::Option* size_given = nullptr;
    bool force = false;
    bool f32 = false;  // get, peek: the last of --f32 and --f64 counts
};

int cmd_mbx_put(const MailboxArgs& a) {
    const char* name = a.name.c_str();
    std::vector<double> values;
    long message = 0;  // 0: the capacity
    if (a.size_given->count() > 0 && !parse_size(a.size, &message)) return kUsageError;
    for (const std::string& text : a.values) {
        char* end = nullptr;
        double v = strtod(text.c_str(), &end);
        if (end == text.c_str() || *end != '\0')
            return usage_error("not a number: %s", text.c_str());
        values.push_back(v);
    }
    if (values.empty()) return usage_error("%s", "mbx put needs at least one value");
    Mailbox m;
    if (int status = find_mailbox(name, &m); status != 0) return status;
    // Doubles go out in the machine's order, which is little-endian on every target we run.
    const long size = static_cast<long>(values.size() * sizeof(double));
    if (size > m.capacity) {
        fprintf(stderr, "zuka: a message of %ld bytes does not fit mailbox %s of %d bytes\n", size,
                name, m.capacity);
        return kUsageError;
    }
    if (message == 0) message = m.capacity;
    if (!a.force) {
        if (!whole_messages(name, m, message)) return kUsageError;
        if (size % message != 0) {
            fprintf(stderr,
                    "zuka: mailbox %s takes messages of %ld bytes (%ld doubles); %zu value%s "
                    "would make part of one, and the reader would take it with the rest of an "
                    "older one (--size names the message size; --force writes it anyway)\n",
                    name, message, message / static_cast<long>(sizeof(double)), values.size(),
                    values.size() == 1 ? "" : "s");
            return kUsageError;
        }
    }
    const long sent = g_node != nullptr
                          ? g_node->mbx_ovrwr_send(m.handle, values.data(), static_cast<int>(size))
                          : rt_mbx_ovrwr_send(m.handle, values.data(), static_cast<int>(size));
    if (g_node != nullptr && (sent == ZUKA_ETIMEDOUT || sent == ZUKA_ESTALE))
        return node_failure(sent);
    if (sent == ZUKA_EBUSY) {
        // Another writer holds the mailbox's writer claim: one stopped or descheduled in the
        // middle of its copy. It lets go when it goes on, or at the next registry call after it
        // died; the message is fine, the moment is not.
        fprintf(stderr,
                "zuka: mailbox %s is busy: another writer holds it (one stopped in the middle of "
                "a write); nothing was written, try again\n",
                name);
        return kUsageError;
    }
    if (sent != 0) {
        fprintf(stderr, "zuka: mailbox %s refused the message: %s\n", name, zuka_error_text(sent));
        return kUsageError;
    }
    return kDone;
}

// mbx get (take: the message is taken) and mbx peek (it stays for the mailbox's reader).
int cmd_mbx_read(const MailboxArgs& a, bool take) {
    const char* name = a.name.c_str();
    const bool f32 = a.f32;
    long size = 0;  // 0: the capacity
    if (a.size_given->count() > 0 && !parse_size(a.size, &size)) return kUsageError;
    Mailbox m;
    if (int status = find_mailbox(name, &m); status != 0) return status;
    if (size == 0) size = m.capacity;
    const long width = f32 ? 4 : 8;
    if (size > m.capacity || size % width != 0) {
        fprintf(stderr, "zuka: --size %ld must be a multiple of %ld and at most %d bytes\n", size,
                width, m.capacity);
        return kUsageError;
    }
    if (!a.force && !whole_messages(name, m, size)) return kUsageError;
    std::vector<unsigned char> msg(static_cast<size_t>(size));
    const int n = static_cast<int>(size);
    long got = 0;
    if (g_node != nullptr)
        got = take ? g_node->mbx_receive_if(m.handle, msg.data(), n)
                   : g_node->peek(m.handle, msg.data(), n);
    else
        got = take ? rt_mbx_receive_if(m.handle, msg.data(), n)
                   : zuka::kernel::peek_mailbox(m.handle, msg.data(), n);
    if (g_node != nullptr && (got == ZUKA_ETIMEDOUT || got == ZUKA_ESTALE))
        return node_failure(got);
    if (g_node != nullptr && got == ZUKA_ENOSYS) {
        fprintf(stderr, "zuka: the agent of node %s cannot look at a mailbox: it is older\n",
                g_node->address().c_str());
        return kUsageError;
    }
    if (got == ZUKA_EBUSY) {
        // An overwrite kept moving the bytes under every try: a writer stopped in the middle.
        fprintf(stderr, "zuka: mailbox %s is busy: a writer keeps overwriting it; try again\n",
                name);
        return kUsageError;
    }
    if (got != 0) return kNoMessage;
    for (long off = 0; off < size; off += width) {
        if (off > 0) putchar(' ');
        if (f32) {
            float v;
            memcpy(&v, msg.data() + off, sizeof v);
            printf("%.9g", static_cast<double>(v));
        } else {
            double v;
            memcpy(&v, msg.data() + off, sizeof v);
            printf("%.17g", v);
        }
    }
    putchar('\n');
    return kDone;
}

// The options that put, get and peek share.
void add_size_options(CLI::App* cmd, MailboxArgs& a, const char* force_help) {
    a.size_given =
        cmd->add_option("--size", a.size, "the message size (default: the mailbox's capacity)")
            ->type_name("BYTES");
    cmd->add_flag("--force", a.force, force_help);
}

// get and peek: a mailbox and how to read its message.
void add_read_options(CLI::App* cmd, MailboxArgs& a) {
    cmd->add_option("NAME", a.name, "the mailbox")->required();
    cmd->add_flag_callback(
           "--f32", [&a] { a.f32 = true; }, "the values are single precision")
        ->trigger_on_parse();
    cmd->add_flag_callback(
           "--f64", [&a] { a.f32 = false; }, "the values are doubles (default)")
        ->trigger_on_parse();
    add_size_options(cmd, a, "take a message size that would split messages all the same");
}

}  // namespace

void add_mailbox_commands(CLI::App& app, Commands& commands) {
    const std::string footer = std::string(kMessageSizeText) + "\n\n" + app.get_footer();
    CLI::App* mbx = app.add_subcommand("mbx", "write and read the values of data mailboxes");
    mbx->require_subcommand(1);
    mbx->footer(footer);

    auto put_args = std::make_shared<MailboxArgs>();
    CLI::App* put = mbx->add_subcommand(
        "put",
        "overwrite a mailbox with the values as little-endian doubles, one message or several "
        "whole ones");
    put->footer(footer);
    put->add_option("NAME", put_args->name, "the mailbox")->required();
    put->add_option("VALUE", put_args->values, "the values, negative ones too (-4, -.5)")
        ->type_name("NUMBER")
        ->required();
    add_size_options(put, *put_args, "write values that are not whole messages all the same");
    commands.push_back(
        {put, "mbx put", false, true, [put_args] { return cmd_mbx_put(*put_args); }});

    auto get_args = std::make_shared<MailboxArgs>();
    CLI::App* get = mbx->add_subcommand(
        "get",
        "take one message without waiting and print its values; exit status 3 when no whole "
        "message is there");
    get->footer(footer);
    add_read_options(get, *get_args);
    commands.push_back(
        {get, "mbx get", true, true, [get_args] { return cmd_mbx_read(*get_args, true); }});

    auto peek_args = std::make_shared<MailboxArgs>();
    CLI::App* peek = mbx->add_subcommand(
        "peek", "print the oldest message as mbx get does, but leave it for the mailbox's reader");
    peek->footer(footer);
    add_read_options(peek, *peek_args);
    commands.push_back(
        {peek, "mbx peek", true, true, [peek_args] { return cmd_mbx_read(*peek_args, false); }});
}

}  // namespace zuka_tool
