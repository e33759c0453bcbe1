// The host interface's requests.
#pragma once

#include "zuka/zuka.h"

#ifdef __cplusplus
extern "C" {
#endif

// How long the server waits for one message of a request, and how long a whole request may last
// from its request word on. A request that reaches either bound is over: the server answers
// nothing more to it, and the client's late message is refused.
#define RT_HOST_EXCHANGE_TIMEOUT_NS 2000000000LL
#define RT_HOST_REQUEST_TIMEOUT_NS 3000000000LL

// Serves one request whose word came from client, with all its exchanges. A stop (endInterface)
// cuts it off at its next exchange.
int rt_serve_request(ZukaTask client, long request);

#ifdef __cplusplus
}
#endif
