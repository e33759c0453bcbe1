// zuka: the kernel tool. Encodes names, lists the objects of a domain, writes and reads data
// mailboxes, and removes what dead programs left.
#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "kernel/inspect.h"
#include "zuka/zuka.h"

namespace {

constexpr int kUsageError = 1;
constexpr int kNoMailbox = 2;
constexpr int kNoMessage = 3;

const char kUsage[] =
    "Usage: zuka COMMAND ...\n"
    "\n"
    "Commands:\n"
    "  name TEXT...                       print the number each text encodes to\n"
    "  name -d NUMBER                     print the text a number encodes (upper case)\n"
    "  ls                                 list the live objects of the domain\n"
    "  mbx put NAME VALUE...              overwrite mailbox NAME with one message of\n"
    "                                     little-endian doubles\n"
    "  mbx get NAME [--f32|--f64] [--size BYTES]\n"
    "                                     take one message without waiting and print its\n"
    "                                     values (default: doubles, the mailbox's capacity);\n"
    "                                     exit status 3 when no whole message is there\n"
    "  gc                                 remove what dead programs left\n"
    "  check                              report the domain's consistency: every index,\n"
    "                                     offset, size, count, owner, link and lock word;\n"
    "                                     exit status 1 when anything is damaged\n"
    "\n"
    "The domain is ZUKA_DOMAIN, or the machine's one domain when it is not set.\n"
    "Exit status: 0 done, 1 bad usage or failure, 2 no such mailbox, 3 no message.\n";

int usage_error(const char* fmt, const char* what) {
    fprintf(stderr, "zuka: ");
    fprintf(stderr, fmt, what);
    fprintf(stderr, "\nTry 'zuka --help'.\n");
    return kUsageError;
}

bool is_help(const char* a) {
    return strcmp(a, "--help") == 0 || strcmp(a, "-h") == 0;
}

int cmd_name(int argc, char** argv) {
    if (argc < 1) return usage_error("%s", "name needs a text");
    if (strcmp(argv[0], "-d") == 0) {
        if (argc != 2) return usage_error("%s", "name -d needs one number");
        char* end = nullptr;
        errno = 0;
        unsigned long long n = strtoull(argv[1], &end, 10);
        if (argv[1][0] == '-' || end == argv[1] || *end != '\0' || errno != 0 || n > 0xFFFFFFFFull)
            return usage_error("not a 32-bit number: %s", argv[1]);
        char text[8];
        num2nam(static_cast<uint32_t>(n), text);
        if (text[0] == '\0') {
            fprintf(stderr, "zuka: %s is the number of no name\n", argv[1]);
            return kUsageError;
        }
        printf("%s\n", text);
        return 0;
    }
    for (int i = 0; i < argc; ++i)
        printf("%u\n", nam2num(argv[i]));
    return 0;
}

std::string name_text(uint32_t name, uint32_t handle) {
    char text[8];
    num2nam(name, text);
    if (text[0] != '\0') return text;
    char anon[24];
    snprintf(anon, sizeof anon, "#%u", handle);
    return anon;
}

int cmd_ls(int argc, char**) {
    if (argc != 0) return usage_error("%s", "ls takes no arguments");
    std::vector<zuka::kernel::ObjectInfo> objects;
    if (!zuka::kernel::list_objects(objects)) return kUsageError;
    printf("%-8s %-5s %-10s %s\n", "NAME", "KIND", "OWNER", "STATE");
    for (const auto& o : objects) {
        char owner[32];
        snprintf(owner, sizeof owner, "%d%s", o.owner_pid, o.owner_alive ? "" : "(gone)");
        printf("%-8s %-5s %-10s ", name_text(o.name, o.handle).c_str(), o.kind.c_str(), owner);
        if (o.kind == "task") {
            printf("priority %d %s %s\n", o.priority, o.state.c_str(), o.hard ? "hard" : "soft");
        } else if (o.kind == "sem") {
            printf("count %d\n", o.count);
        } else {
            printf("capacity %u held %u users %u\n", o.capacity, o.held, o.users);
        }
    }
    return 0;
}

// Finds an existing mailbox by name; prints why not and returns 0 when there is none.
ZukaMbx find_mailbox(const char* name, int* capacity) {
    size_t n = strlen(name);
    if (n == 0 || n > 6) {
        fprintf(stderr, "zuka: mailbox names have 1 to 6 characters: \"%s\"\n", name);
        return 0;
    }
    ZukaMbx m = rt_get_adr(nam2num(name));
    int held = 0;
    if (m == 0 || rt_mbx_info(m, capacity, &held) != 0) {
        fprintf(stderr, "zuka: no mailbox named %s\n", name);
        return 0;
    }
    return m;
}

int cmd_mbx_put(int argc, char** argv) {
    if (argc < 2) return usage_error("%s", "mbx put needs a name and at least one value");
    std::vector<double> values;
    for (int i = 1; i < argc; ++i) {
        char* end = nullptr;
        double v = strtod(argv[i], &end);
        if (end == argv[i] || *end != '\0') return usage_error("not a number: %s", argv[i]);
        values.push_back(v);
    }
    int capacity = 0;
    ZukaMbx m = find_mailbox(argv[0], &capacity);
    if (m == 0) return kNoMailbox;
    // Doubles go out in the machine's order, which is little-endian on every target we run.
    const int size = static_cast<int>(values.size() * sizeof(double));
    if (size > capacity) {
        fprintf(stderr, "zuka: a message of %d bytes does not fit mailbox %s of %d bytes\n", size,
                argv[0], capacity);
        return kUsageError;
    }
    if (rt_mbx_ovrwr_send(m, values.data(), size) != 0) {
        fprintf(stderr, "zuka: mailbox %s refused the message\n", argv[0]);
        return kUsageError;
    }
    return 0;
}

int cmd_mbx_get(int argc, char** argv) {
    if (argc < 1) return usage_error("%s", "mbx get needs a name");
    bool f32 = false;
    long size = -1;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--f32") == 0) {
            f32 = true;
        } else if (strcmp(argv[i], "--f64") == 0) {
            f32 = false;
        } else if (strcmp(argv[i], "--size") == 0 && i + 1 < argc) {
            char* end = nullptr;
            size = strtol(argv[++i], &end, 10);
            if (end == argv[i] || *end != '\0' || size <= 0)
                return usage_error("not a size in bytes: %s", argv[i]);
        } else {
            return usage_error("unknown option for mbx get: %s", argv[i]);
        }
    }
    int capacity = 0;
    ZukaMbx m = find_mailbox(argv[0], &capacity);
    if (m == 0) return kNoMailbox;
    if (size < 0) size = capacity;
    const long width = f32 ? 4 : 8;
    if (size > capacity || size % width != 0) {
        fprintf(stderr, "zuka: --size %ld must be a multiple of %ld and at most %d bytes\n", size,
                width, capacity);
        return kUsageError;
    }
    std::vector<unsigned char> msg(static_cast<size_t>(size));
    if (rt_mbx_receive_if(m, msg.data(), static_cast<int>(size)) != 0) return kNoMessage;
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
    return 0;
}

int cmd_gc(int argc, char**) {
    if (argc != 0) return usage_error("%s", "gc takes no arguments");
    int n = zuka::kernel::collect_garbage();
    if (n < 0) return kUsageError;
    printf("removed %d dead program%s\n", n, n == 1 ? "" : "s");
    return 0;
}

int cmd_check(int argc, char**) {
    if (argc != 0) return usage_error("%s", "check takes no arguments");
    std::vector<std::string> problems;
    if (!zuka::kernel::check_domain(problems)) return kUsageError;
    for (const auto& p : problems)
        printf("%s\n", p.c_str());
    if (problems.empty()) {
        printf("consistent\n");
        return 0;
    }
    printf("%zu problem%s\n", problems.size(), problems.size() == 1 ? "" : "s");
    return kUsageError;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || is_help(argv[1])) {
        fputs(kUsage, argc < 2 ? stderr : stdout);
        return argc < 2 ? kUsageError : 0;
    }
    for (int i = 2; i < argc; ++i) {
        if (is_help(argv[i])) {
            fputs(kUsage, stdout);
            return 0;
        }
    }
    const std::string cmd = argv[1];
    if (cmd == "name") return cmd_name(argc - 2, argv + 2);
    if (cmd == "ls") return cmd_ls(argc - 2, argv + 2);
    if (cmd == "gc") return cmd_gc(argc - 2, argv + 2);
    if (cmd == "check") return cmd_check(argc - 2, argv + 2);
    if (cmd == "mbx" && argc >= 3) {
        const std::string sub = argv[2];
        if (sub == "put") return cmd_mbx_put(argc - 3, argv + 3);
        if (sub == "get") return cmd_mbx_get(argc - 3, argv + 3);
    }
    return usage_error("unknown command: %s", argv[1]);
}
