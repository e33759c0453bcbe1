// The peers of the connections this program accepts, taken by the accept call itself: a
// connection that is refused during its handshake is closed before anyone else could ask its
// address, so the agent reads it from here to name the caller it refused.
#pragma once

#include <string>

namespace zuka::net {

// From now on every accepted connection's peer is kept until it is taken (a bounded number).
void keep_accepted_peers();
// The peer of the oldest connection accepted on descriptor fd not yet taken; "" when none.
std::string take_accepted_peer(int fd);

}  // namespace zuka::net
