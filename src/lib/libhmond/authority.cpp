// The authority a client presents to a daemon.
//
// Only a daemon on this machine can be vouched for: its configuration file
// holds the token, and a user who may read that file may present it. For
// any other server there is nothing to present. The token is never logged.

#include "libhmond.h"
#include "plat_fileio.h"
#include "plat_root.h"
#include "protocol_codec_internal.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>

namespace {

constexpr const char *CONFIG_PATH = "/etc/hmond_config.json";

// "localhost", a 127.0.0.0/8 or ::1 address, each optionally in brackets.
bool is_local_server(std::string name)
{
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']')
        name = name.substr(1, name.size() - 2);
    if (name == "localhost")
        return true;
    struct in_addr v4;
    if (inet_pton(AF_INET, name.c_str(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    struct in6_addr v6;
    if (inet_pton(AF_INET6, name.c_str(), &v6) == 1)
        return IN6_IS_ADDR_LOOPBACK(&v6);
    return false;
}

json_t *local_authority()
{
    std::string path = plat_path(CONFIG_PATH);
    // Through the machine-file layer: a FIFO or a device in the
    // configuration's place never holds up the client.
    json_t *raw = nullptr;
    std::string why;
    if (plat::load_json(path, &raw, why, 0) != 0) {
        DEBUG_MSG(hmondp::DEBUG_CLIENT, "No authority: cannot read %s: %s\n", path.c_str(), why.c_str());
        return nullptr;
    }
    hmondp::json_ptr config(raw);
    json_t *authority = json_object_get(config.get(), "authority");
    if (!json_is_string(authority)) {
        DEBUG_MSG(hmondp::DEBUG_CLIENT, "No authority in %s\n", path.c_str());
        return nullptr;
    }
    return json_incref(authority);
}

} // namespace

extern "C" json_t *authority_json(const char *server)
{
    try {
        if (server == nullptr || !is_local_server(server))
            return nullptr;
        return local_authority();
    } catch (...) {
        return nullptr;
    }
}
