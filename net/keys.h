// The CURVE keys of a node's agent and of its callers, kept as files in one folder (the keys
// folder): ZUKA_NET_KEYS, or ~/.config/zuka/net without it.
//
//   server.key  server.pub   the agent's key pair
//   client.key  client.pub   a caller's key pair
//   allowed                  the public keys of the callers the agent accepts, one a line
//
// A key is the 40-character Z85 text that ZeroMQ reads. A secret key file must belong to this
// user and be readable by its owner only; one that others may read is refused, never used.
#pragma once

#include <stdint.h>

#include <array>
#include <string>
#include <vector>

namespace zuka::net {

using PublicKey = std::array<uint8_t, 32>;

std::string keys_directory();

// Writes a fresh agent and caller key pair into `dir` (made owner-only when missing) and the
// caller's public key into its allowed list. Refuses to overwrite existing secret keys.
bool generate_keys(const std::string& dir, std::string& why);

bool read_public_key(const std::string& path, std::string& key, std::string& why);
bool read_secret_key(const std::string& path, std::string& key, std::string& why);
// The allowed list: one Z85 key a line; blank lines and lines starting with '#' are skipped.
bool read_allowed(const std::string& path, std::vector<PublicKey>& keys, std::string& why);

// What a caller needs to reach an agent off loopback.
struct CallerKeys {
    std::string server_public, public_key, secret_key;
};
bool read_caller_keys(const std::string& dir, CallerKeys& keys, std::string& why);

// Loopback addresses (127.0.0.0/8) need no keys.
bool is_loopback_node(uint32_t node);  // network byte order
bool is_loopback_address(const std::string& address);

}  // namespace zuka::net
