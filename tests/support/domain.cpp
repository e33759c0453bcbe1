/*
 * Builds a domain name from ZUKA_DOMAIN and the process id, exports it to children, and unlinks
 * the shared memory belonging to it.
 */
#include "support/domain.h"

#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include "kernel/domain_name.h"

namespace zuka::testing {

const std::string& test_domain() {
    static const std::string name = [] {
        const char* base = getenv("ZUKA_DOMAIN");
        std::string n = std::string(base != nullptr && *base != '\0' ? base : "t") + "-" +
                        std::to_string(getpid());
        // The static initialiser runs once, so the id is appended once: "t" becomes "t-4711".
        setenv("ZUKA_DOMAIN", n.c_str(), 1);
        return n;
    }();
    return name;
}

void remove_test_domain() {
    char shm[96];
    if (zuka::kernel::domain_shm_name(test_domain().c_str(), shm, sizeof shm)) shm_unlink(shm);
}

}  // namespace zuka::testing
