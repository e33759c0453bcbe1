/*
 * Maps a result code to a fixed English phrase with one switch and no state. The phrases are
 * string literals, so the pointer stays valid for the whole run and must not be freed or written
 * to.
 */
#include "zuka/zuka.h"

extern "C" const char* zuka_error_text(long code) {
    switch (code) {
        // Creation calls return 0 on failure, so their result must not be passed here: it would
        // read as success.
        case ZUKA_OK:
            return "done";
        case ZUKA_EINVAL:
            return "invalid argument";
        case ZUKA_EBADH:
            return "no such object (zero, stale or foreign handle)";
        case ZUKA_EWOULDBLOCK:
            return "nothing to take now";
        case ZUKA_ETIMEDOUT:
            return "no answer within the time-out";
        case ZUKA_EDEAD:
            return "the partner died";
        case ZUKA_ENOSPC:
            return "the kernel's tables are full";
        case ZUKA_EEXIST:
            return "the name belongs to another object";
        case ZUKA_ENOTASK:
            return "the caller is not a task";
        case ZUKA_ENONODE:
            return "the node is not reachable";
        case ZUKA_EIO:
            return "the domain could not be attached";
        case ZUKA_EBUSY:
            return "busy";
        case ZUKA_ECANCELED:
            return "the exchange was given up";
        case ZUKA_ECORRUPT:
            return "the domain is damaged";
        case ZUKA_ESTALE:
            return "the port is no port of the node's running agent";
        case ZUKA_ENOSYS:
            return "the node does not run this service for remote callers";
        case ZUKA_ELIMIT:
            return "the node's agent grants this caller no more (its limit of ports per caller, "
                   "ZUKA_NET_PORTS_PER_CALLER, or of work queued for one caller)";
        default:
            // Positive results, such as a partner's handle or the 1 from rt_named_sem_leave, also
            // end here, so the function never returns null.
            return "unknown result";
    }
}
