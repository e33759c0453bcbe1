/*
 * Judges a domain's shared-memory file by its metadata and removes it when no other process is
 * using it. The ownership check stands alone on an open descriptor, while a reset builds the
 * object's name, opens it, scans /proc for processes that map it, and unlinks it only if that scan
 * comes back empty. Device and inode identify the file throughout, since a name can be given to a
 * new file. The descriptor stays open across these steps, which keeps the inode number from being
 * reused while it is compared.
 */
#include "kernel/domain_file.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>

#include "kernel/domain_name.h"
#include "kernel/inspect.h"

namespace zuka::kernel {
namespace {

// Bytes of the file (device, inode) that process pid maps; 0 when it maps none or its map
// cannot be read (a process of another user, which has no business in this user's domain).
unsigned long bytes_mapped(long pid, dev_t dev, ino_t ino) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%ld/maps", pid);
    FILE* f = fopen(path, "re");
    if (f == nullptr) return 0;
    unsigned long total = 0;
    char* line = nullptr;
    size_t room = 0;
    // getline enlarges one buffer as needed and reuses it for each line, so it is freed once,
    // after the loop.
    while (getline(&line, &room, f) > 0) {
        unsigned long from = 0, to = 0, inode = 0;
        unsigned maj = 0, min = 0;
        // Permissions and offset are skipped and not counted, hence 5 fields. A line
        // "7f0000000000-7f0000003000 rw-s 00000000 00:19 42" adds 0x3000, or 12288 bytes, when
        // device and inode match.
        if (sscanf(line, "%lx-%lx %*s %*s %x:%x %lu", &from, &to, &maj, &min, &inode) != 5)
            continue;
        if (inode == ino && maj == major(dev) && min == minor(dev) && to > from) total += to - from;
    }
    free(line);
    fclose(f);
    return total;
}

}  // namespace

bool domain_file_trusted(const char* domain, int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        fprintf(stderr, "zuka: cannot examine domain \"%s\": %s\n", domain, strerror(errno));
        return false;
    }
    if (st.st_uid != geteuid()) {
        fprintf(stderr,
                "zuka: domain \"%s\" belongs to user %u, not to this user (%u): refusing to "
                "attach to it\n",
                domain, static_cast<unsigned>(st.st_uid), static_cast<unsigned>(geteuid()));
        return false;
    }
    // Tests the group and other bits only: 0640 leaves 0040 and is refused, 0600 leaves 0.
    if ((st.st_mode & 0077) != 0) {
        fprintf(stderr,
                "zuka: domain \"%s\" is open to other users (mode %04o, owner only is 0600): "
                "refusing to attach to it\n",
                domain, static_cast<unsigned>(st.st_mode & 07777));
        return false;
    }
    return true;
}

std::vector<pid_t> programs_mapping(int fd) {
    std::vector<pid_t> pids;
    struct stat st {};
    if (fstat(fd, &st) != 0) return pids;
    const unsigned long header_page = static_cast<unsigned long>(sysconf(_SC_PAGESIZE));
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return pids;
    const long self = getpid();
    while (dirent* e = readdir(proc)) {
        char* end = nullptr;
        long pid = strtol(e->d_name, &end, 10);
        // Keeps only names that are wholly a positive number: "self" yields no digits and "12ab"
        // stops at the a.
        if (end == e->d_name || *end != '\0' || pid <= 0 || pid == self) continue;
        // The mappings of one process are summed, so with 4096-byte pages a program that maps one
        // page is left out and one that maps two counts.
        if (bytes_mapped(pid, st.st_dev, st.st_ino) > header_page)
            pids.push_back(static_cast<pid_t>(pid));
    }
    closedir(proc);
    std::sort(pids.begin(), pids.end());
    return pids;
}

std::string pid_list(const std::vector<pid_t>& pids) {
    std::string text;
    for (pid_t p : pids) {
        if (!text.empty()) text += ", ";
        text += std::to_string(p);
    }
    return text;
}

int unlink_if_same(const char* shm, int fd) {
    // Whoever removes the name holds the old file's lock meanwhile, so a second remover finds
    // the name gone or given to a new file when it gets the lock.
    while (flock(fd, LOCK_EX) != 0)
        if (errno != EINTR) return errno;
    // Stands unless the name still opens the same file, so a vanished name and a replaced one give
    // the same answer.
    int result = ENOENT;
    int now = shm_open(shm, O_RDONLY, 0);
    struct stat old_st {
    }, now_st{};
    if (now >= 0 && fstat(fd, &old_st) == 0 && fstat(now, &now_st) == 0 &&
        old_st.st_dev == now_st.st_dev && old_st.st_ino == now_st.st_ino) {
        // The errno is saved here because the close and unlock below may overwrite it.
        result = shm_unlink(shm) == 0 ? 0 : errno;
    }
    if (now >= 0) close(now);
    flock(fd, LOCK_UN);
    return result;
}

ResetOutcome reset_domain(const char* domain) {
    ResetOutcome r;
    char shm[96];
    if (!domain_shm_name(domain, shm, sizeof shm)) {
        r.result = ResetResult::Failed;
        r.error = EINVAL;
        return r;
    }
    // Opened without O_CREAT, so resetting a domain that does not exist reports Missing and
    // creates nothing.
    int fd = shm_open(shm, O_RDONLY, 0);
    if (fd < 0) {
        r.result = errno == ENOENT ? ResetResult::Missing : ResetResult::Failed;
        r.error = errno;
        return r;
    }
    r.users = programs_mapping(fd);
    if (!r.users.empty()) {
        r.result = ResetResult::InUse;
    } else {
        // ENOENT here means that another remover got there first, which counts as Missing, not as
        // a failure.
        r.error = unlink_if_same(shm, fd);
        r.result = r.error == 0        ? ResetResult::Removed
                   : r.error == ENOENT ? ResetResult::Missing
                                       : ResetResult::Failed;
    }
    close(fd);
    return r;
}

}  // namespace zuka::kernel
