/*
 * Finds, reads, checks and creates the files that hold CURVE keys, and tells loopback nodes from
 * the rest. The readers share one bounded read, which is stricter for secrets; the text must then
 * decode as Z85 before it reaches the caller. Creation goes the other way: it makes the folder,
 * refuses when a secret key is there, writes both pairs and then appends the caller's public key
 * to the allowed list. Functions that can fail return false and take a `why` string for the
 * reason.
 */
#include "net/keys.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zmq.h>

namespace zuka::net {
namespace {

constexpr size_t kZ85Key = 40;
constexpr off_t kMostKeyFile = 64 * 1024;  // an allowed list of about a thousand callers

// The whole file, at most kMostKeyFile bytes; `secret` also demands an owner-only file of ours.
bool read_file(const std::string& path, bool secret, std::string& text, std::string& why) {
    // O_NOFOLLOW refuses a symbolic link as the last part of the path. The checks below use the
    // open descriptor, so they judge the very file that is read, even if the path is replaced
    // meanwhile.
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        why = "cannot read " + path + ": " + strerror(errno);
        return false;
    }
    struct stat st {};
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMostKeyFile;
    if (!ok) why = path + " is no key file";
    // The mask covers every group and other bit: mode 0600 gives 0 and passes, 0640 gives 040 and
    // is refused.
    if (ok && secret && (st.st_uid != geteuid() || (st.st_mode & 077) != 0)) {
        why = path + " may be read by others than its owner (chmod 600 it, or make new keys)";
        ok = false;
    }
    text.clear();
    char buf[4096];
    for (ssize_t n; ok && (n = read(fd, buf, sizeof buf)) > 0;) {
        text.append(buf, static_cast<size_t>(n));
        // Counted again because the file may grow after fstat; clearing `ok` also ends the loop.
        if (text.size() > static_cast<size_t>(kMostKeyFile)) ok = false;
    }
    close(fd);
    return ok;
}

bool valid_key(const std::string& key) {
    uint8_t raw[32];
    // The length comes first: the decoder writes four bytes for five characters, so 40 characters
    // fill `raw` exactly and longer text would overrun it.
    return key.size() == kZ85Key && zmq_z85_decode(raw, key.c_str()) != nullptr;
}

// One key in the file, with or without a line end.
bool read_key(const std::string& path, bool secret, std::string& key, std::string& why) {
    std::string text;
    if (!read_file(path, secret, text, why)) return false;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    if (!valid_key(text)) {
        why = path + " holds no key";
        return false;
    }
    key = text;
    return true;
}

bool write_file(const std::string& path, const std::string& text, mode_t mode, std::string& why) {
    // O_EXCL makes an existing file an error, so a key is never overwritten here.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        why = "cannot write " + path + ": " + strerror(errno);
        return false;
    }
    // The umask can cut the mode given to open, for example 0644 to 0600 under 077; fchmod sets it
    // in full. A short write counts as failure.
    const bool ok = fchmod(fd, mode) == 0 &&
                    write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (close(fd) != 0 || !ok) {
        why = "cannot write " + path;
        return false;
    }
    return true;
}

}  // namespace

std::string keys_directory() {
    const char* dir = getenv("ZUKA_NET_KEYS");
    // A variable set to nothing counts as unset.
    if (dir != nullptr && *dir != '\0') return dir;
    const char* home = getenv("HOME");
    return std::string(home != nullptr && *home != '\0' ? home : ".") + "/.config/zuka/net";
}

bool generate_keys(const std::string& dir, std::string& why) {
    // The folder and its parents; a new folder is the owner's only.
    for (size_t at = 1; at != std::string::npos;) {
        // Each round makes one more level: "/home/u/k" gives "/home", "/home/u", then the whole
        // path once find returns npos. A level that exists is accepted.
        at = dir.find('/', at + 1);
        const std::string part = dir.substr(0, at);
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
            why = "cannot make " + part + ": " + strerror(errno);
            return false;
        }
    }
    for (const char* name : {"server.key", "client.key"}) {
        if (access((dir + "/" + name).c_str(), F_OK) == 0) {
            why = dir + " already holds keys (" + name + "); remove them to make new ones";
            return false;
        }
    }
    // 40 characters of Z85 and the closing NUL.
    char server_pub[41], server_sec[41], client_pub[41], client_sec[41];
    if (zmq_curve_keypair(server_pub, server_sec) != 0 ||
        zmq_curve_keypair(client_pub, client_sec) != 0) {
        why = "this ZeroMQ cannot make CURVE keys";
        return false;
    }
    const bool ok = write_file(dir + "/server.key", std::string(server_sec) + "\n", 0600, why) &&
                    write_file(dir + "/server.pub", std::string(server_pub) + "\n", 0644, why) &&
                    write_file(dir + "/client.key", std::string(client_sec) + "\n", 0600, why) &&
                    write_file(dir + "/client.pub", std::string(client_pub) + "\n", 0644, why);
    explicit_bzero(server_sec, sizeof server_sec);
    explicit_bzero(client_sec, sizeof client_sec);
    if (!ok) return false;
    // The allowed list grows: a caller's key pair made elsewhere is added by hand.
    const std::string allowed = dir + "/allowed";
    // No O_EXCL here: an existing list keeps its entries and the new key goes at its end.
    const int fd =
        open(allowed.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
    const std::string line = std::string(client_pub) + "\n";
    const bool added =
        fd >= 0 && write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    if (fd >= 0) close(fd);
    if (!added) why = "cannot write " + allowed;
    return added;
}

bool read_public_key(const std::string& path, std::string& key, std::string& why) {
    return read_key(path, false, key, why);
}

bool read_secret_key(const std::string& path, std::string& key, std::string& why) {
    return read_key(path, true, key, why);
}

bool read_allowed(const std::string& path, std::vector<PublicKey>& keys, std::string& why) {
    std::string text;
    if (!read_file(path, false, text, why)) return false;
    keys.clear();
    size_t line_no = 0;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        // Counted before blank and comment lines are skipped, so the number in the message matches
        // an editor's.
        ++line_no;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
            line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        PublicKey k{};
        // One bad line fails the whole list, but `keys` still holds the entries before it, so
        // callers must heed the result.
        if (line.size() != kZ85Key || zmq_z85_decode(k.data(), line.c_str()) == nullptr) {
            why = path + ": line " + std::to_string(line_no) + " is no key";
            return false;
        }
        keys.push_back(k);
    }
    return true;
}

bool read_caller_keys(const std::string& dir, CallerKeys& keys, std::string& why) {
    return read_public_key(dir + "/server.pub", keys.server_public, why) &&
           read_public_key(dir + "/client.pub", keys.public_key, why) &&
           read_secret_key(dir + "/client.key", keys.secret_key, why);
}

bool is_loopback_node(uint32_t node) {
    return (ntohl(node) >> 24) == 127;
}

bool is_loopback_address(const std::string& address) {
    in_addr a{};
    if (address == "localhost") return true;
    // inet_aton parses numeric addresses only and looks up no names, so any host name but
    // "localhost" counts as not loopback.
    return inet_aton(address.c_str(), &a) != 0 && is_loopback_node(a.s_addr);
}

}  // namespace zuka::net
