// How a domain's name maps onto its shared-memory object.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace zuka::kernel {

constexpr const char* kDefaultDomain = "default";
constexpr size_t kMaxDomainName = 64;

// The domain named by ZUKA_DOMAIN, or the machine's one domain when it is not set. Set but empty,
// it is passed on as it is, so that the check of names refuses it instead of taking it for the
// default: a script whose variable came out empty must not reach the machine's running programs.
inline const char* domain_from_environment() {
    const char* d = getenv("ZUKA_DOMAIN");
    return d != nullptr ? d : kDefaultDomain;
}

// A domain name becomes part of a path, so it may hold letters, digits, '.', '_' and '-' only.
inline bool valid_domain_name(const char* domain) {
    size_t n = strlen(domain);
    if (n == 0 || n > kMaxDomainName || domain[0] == '.') return false;
    for (size_t i = 0; i < n; ++i) {
        char c = domain[i];
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '.' || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

// Writes "/zuka-DOMAIN" into out; false for an invalid name.
inline bool domain_shm_name(const char* domain, char* out, size_t size) {
    if (!valid_domain_name(domain)) return false;
    return snprintf(out, size, "/zuka-%s", domain) < static_cast<int>(size);
}

}  // namespace zuka::kernel
