// The host interface's requests.
#pragma once

#include "zuka/zuka.h"

#ifdef __cplusplus
extern "C" {
#endif

// Serves one request whose word came from client, with all its exchanges.
int rt_serve_request(ZukaTask client, long request);

#ifdef __cplusplus
}
#endif
