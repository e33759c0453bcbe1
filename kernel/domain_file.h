// What a domain's file tells before any byte of it is trusted: who owns it, which programs map
// it, and its removal. None of this reads the arena, which may be damaged or forged.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace zuka::kernel {

// True when the domain file open at fd belongs to this process's effective user and only that
// user may read or write it; otherwise says why on standard error. Root gets no exception: a
// domain that another user made first could be rewritten under root's programs.
bool domain_file_trusted(const char* domain, int fd);

// The processes, other than this one, that map more of the file open at fd than its header: the
// programs attached to it. Found in /proc, so a damaged process table in the arena cannot hide
// one. A program that is still waiting for a creator maps the header only and does not count.
std::vector<pid_t> programs_mapping(int fd);

// "12, 345": the list for a message.
std::string pid_list(const std::vector<pid_t>& pids);

// Removes the shared-memory object named shm, but only while that name still refers to the file
// open at fd: two programs that both found a creator dead must not remove the domain that the
// first of them has created anew in the meantime. 0 when removed, ENOENT when the name is gone
// or refers to another file by now, or the errno of the removal.
int unlink_if_same(const char* shm, int fd);

}  // namespace zuka::kernel
