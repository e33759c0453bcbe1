// Kernel objects are registered under a 32-bit number made from a short text: each of the first
// six bytes is one base-39 digit from 1 to 38, so names of different lengths never collide and no
// name encodes to 0. Every program on the machine must encode alike, bit for bit.
#include <stdint.h>

#include "zuka/zuka.h"

namespace {

constexpr uint32_t kBase = 39;
constexpr int kSignificant = 6;
constexpr uint32_t kEmptyName = 0xFFFFFFFFu;

constexpr uint32_t digit_of(unsigned char c) {
    if (c >= '0' && c <= '9') return c - 47u;
    if (c >= 'A' && c <= 'Z') return c - 54u;
    if (c >= 'a' && c <= 'z') return c - 86u;
    if (c == '_') return 37u;
    return 38u;
}

constexpr char text_of(uint32_t digit) {
    if (digit >= 1 && digit <= 10) return static_cast<char>('0' + digit - 1);
    if (digit >= 11 && digit <= 36) return static_cast<char>('A' + digit - 11);
    if (digit == 37) return '_';
    return '-';  // every other byte encodes as 38; one of them stands for all
}

}  // namespace

extern "C" uint32_t nam2num(const char* name) {
    if (name == nullptr) return kEmptyName;
    uint32_t acc = 0;
    int digits = 0;
    for (; digits < kSignificant && name[digits] != '\0'; ++digits) {
        acc = acc * kBase + digit_of(static_cast<unsigned char>(name[digits]));
    }
    return digits == 0 ? kEmptyName : acc + 2;
}

extern "C" char* num2nam(uint32_t num, char* name) {
    if (name == nullptr) return name;
    // Numbers that no non-empty name yields come back as the empty text.
    if (num < 3 || num > 3518743762u) {
        name[0] = '\0';
        return name;
    }
    uint32_t acc = num - 2;
    char reversed[kSignificant];
    int n = 0;
    while (acc > 0 && n < kSignificant) {
        uint32_t d = acc % kBase;
        if (d == 0) {  // a zero digit never occurs in an encoded name
            name[0] = '\0';
            return name;
        }
        reversed[n++] = text_of(d);
        acc /= kBase;
    }
    if (acc != 0) {
        name[0] = '\0';
        return name;
    }
    for (int i = 0; i < n; ++i)
        name[i] = reversed[n - 1 - i];
    name[n] = '\0';
    return name;
}
