// zuka name: the numbers that texts encode to, and the text a number encodes.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

#include <CLI/CLI.hpp>
#include <memory>
#include <string>
#include <vector>

#include "programs/zuka/commands.h"
#include "zuka/zuka.h"

namespace zuka_tool {

namespace {

// Turns texts into their numbers, or with -d one number back into text. add_name_commands binds
// the parser's results to a NameArgs, and cmd_name reads them once the chosen command runs.
// name_text uses the same decoding to label objects, falling back to the handle.
struct NameArgs {
    std::vector<std::string> texts;
    std::string number;  // -d
    CLI::Option* decode = nullptr;
};

int cmd_name(const NameArgs& a) {
    if (a.decode->count() == 0) {
        if (a.texts.empty()) return usage_error("%s", "name needs a text");
        for (const std::string& t : a.texts)
            printf("%u\n", nam2num(t.c_str()));
        return kDone;
    }
    if (!a.texts.empty()) return usage_error("%s", "name -d needs one number");
    const char* text = a.number.c_str();
    char* end = nullptr;
    // strtoull sets errno on overflow but never clears it, so an older error would look like one.
    errno = 0;
    unsigned long long n = strtoull(text, &end, 10);
    // strtoull negates after a minus sign: "-18446744073709551615" would yield 1 and pass the
    // range test.
    if (text[0] == '-' || end == text || *end != '\0' || errno != 0 || n > 0xFFFFFFFFull)
        return usage_error("not a 32-bit number: %s", text);
    char name[8];
    num2nam(static_cast<uint32_t>(n), name);
    if (name[0] == '\0') {
        fprintf(stderr, "zuka: %s is the number of no name\n", text);
        return kUsageError;
    }
    printf("%s\n", name);
    return kDone;
}

}  // namespace

std::string name_text(uint32_t name, uint32_t handle) {
    char text[8];
    num2nam(name, text);
    if (text[0] != '\0') return text;
    char anon[24];
    // The longest result, "#4294967295", needs 12 bytes with its terminator.
    snprintf(anon, sizeof anon, "#%u", handle);
    return anon;
}

void add_name_commands(CLI::App& app, Commands& commands) {
    // The options write into this object after this function returns; the command's lambda shares
    // ownership and keeps it alive.
    auto a = std::make_shared<NameArgs>();
    CLI::App* name = app.add_subcommand(
        "name", "print the number each text encodes to, or with -d the text a number encodes");
    name->add_option("TEXT", a->texts, "the texts, one number a line");
    a->decode = name->add_option("-d", a->number, "print the text NUMBER encodes (upper case)")
                    ->type_name("NUMBER");
    commands.push_back({name, "name", false, false, [a] { return cmd_name(*a); }});
}

}  // namespace zuka_tool
