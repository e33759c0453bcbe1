// Object names must encode bit for bit alike in every program of the machine.
#include <gtest/gtest.h>

#include <string>

#include "zuka/zuka.h"

namespace {

struct Encoding {
    std::string name;
    uint32_t number;
};

TEST(Names, EncodeAsEveryProgramDoes) {
    const Encoding table[] = {
        {"IFTASK", 1753072292u},
        {"iftask", 1753072292u},
        {"IFTASKXYZ", 1753072292u},
        {"HTMRCN", 1694846270u},
        {"MNT0", 1402014u},
        {"MNT1", 1402015u},
        {"MNT999", 2132474343u},
        {"BRT0", 755589u},
        {"PLANT", 61472183u},
        {"0", 3u},
        {"A", 13u},
        {"a", 13u},
        {"_", 39u},
        {"-", 40u},
        {"\x80", 40u},
        {"\xff", 40u},
        {"A B", 18227u},
        {"------", 3518743762u},
        {"", 4294967295u},
    };
    for (const auto& e : table)
        EXPECT_EQ(nam2num(e.name.c_str()), e.number) << '"' << e.name << '"';
}

TEST(Names, DecodeGivesTheUpperCaseText) {
    char text[8];
    for (const char* name :
         {"IFTASK", "HTMRCN", "MNT0", "MNT999", "BRT0", "PLANT", "RTS12", "0", "A", "_", "Z9_Q"}) {
        EXPECT_STREQ(num2nam(nam2num(name), text), name);
    }
    EXPECT_STREQ(num2nam(nam2num("fdbk"), text), "FDBK");
    EXPECT_STREQ(num2nam(nam2num("a b"), text), "A-B");  // every other byte decodes as one
    // Numbers that no name yields decode to the empty text.
    for (uint32_t n : {0u, 1u, 2u, 3518743763u, 0xFFFFFFFFu, 39u * 39u + 2u}) {
        EXPECT_STREQ(num2nam(n, text), "") << n;
    }
}

TEST(Names, EveryShortNameRoundTrips) {
    // All names of up to two characters from the 38 digit classes.
    const std::string alphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ_-";
    char text[8];
    for (char c1 : alphabet) {
        std::string one(1, c1);
        EXPECT_STREQ(num2nam(nam2num(one.c_str()), text), one.c_str());
        for (char c2 : alphabet) {
            std::string two = one + c2;
            EXPECT_STREQ(num2nam(nam2num(two.c_str()), text), two.c_str());
        }
    }
}

}  // namespace
