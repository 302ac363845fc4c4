/*
 * End-to-end support for the NAS plug-in's tests: a machine root with an
 * export, an nfs4_server on the test's own loopback address, the harness
 * nas_host run against it, and the server's trace read back as JSON.
 */
#ifndef NAS_ENV_H
#define NAS_ENV_H

#include <sys/stat.h>

#include <map>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <jansson.h>

#include "hmon_test.h"

namespace nas_e2e {

using namespace hmon_test;

/*
 * A machine root with srv/nfs/export and an nfs4_server on it, which must
 * end with status 0 at SIGTERM when the fixture goes: a leak it shows at
 * exit fails the test.
 */
class nas_env {
public:
    explicit nas_env(const std::string &settings = "", bool serve = true) : addr_(test_address())
    {
        root_.write("srv/nfs/export/.keep", "");
        if (!settings.empty())
            set(settings);
        if (serve) {
            server_ = std::make_unique<Child>(std::vector<std::string>{build_path("tests/nfs4_server"), "-a", addr_},
                                              std::map<std::string, std::string>{{"PLATFORM_ROOT", root_.path()}});
            EXPECT_TRUE(server_->wait_for_output("listening on " + addr_ + ":2049")) << server_->output();
        }
    }
    const std::string &addr() const { return addr_; }
    const MachineRoot &root() const { return root_; }
    void set(const std::string &settings) const { root_.write("platform/nfs_server.json", settings); }

    /*
     * nas_host with the standard datastore and extra arguments; returns its
     * output. The test fails unless nas_host ends with status: 0 when every
     * call gave VIX_OK, 1 when one did not, 2 on a usage error. A program
     * the sanitizers stop (a leak at exit) ends with another status, so no
     * test can pass over it.
     */
    std::string host(int status, const std::vector<std::string> &args) const
    {
        std::vector<std::string> argv{build_path("tests/nas_host"), "--plugin",
                                      build_path("lib/mvk-vaai-nas-diskplugin.so"), "--server", addr_,
                                      "--remote", "/export", "--local", "/volumes/ds1"};
        argv.insert(argv.end(), args.begin(), args.end());
        auto [rc, out] = run(argv, {{"PLATFORM_ROOT", root_.path()}}, 60000ms);
        if (rc != status) {
            std::string cmd;
            for (const std::string &a : args)
                cmd += " " + a;
            ADD_FAILURE() << "nas_host" << cmd << " ended with status " << rc << ", not with status " << status
                          << ":\n" << out;
        }
        return out;
    }

    /* The trace, one JSON object per request. */
    std::vector<json_t *> trace() const
    {
        std::vector<json_t *> out;
        std::string all = root_.read("var/log/nfs_server.jsonl");
        size_t at = 0;
        while (at < all.size()) {
            size_t nl = all.find('\n', at);
            std::string line = all.substr(at, nl - at);
            at = nl == std::string::npos ? all.size() : nl + 1;
            if (json_t *j = json_loads(line.c_str(), 0, nullptr))
                out.push_back(j);
        }
        return out;
    }

private:
    MachineRoot root_;
    std::string addr_;
    std::unique_ptr<Child> server_;
};

struct trace_lines {
    std::vector<json_t *> v;
    explicit trace_lines(std::vector<json_t *> t) : v(std::move(t)) {}
    ~trace_lines()
    {
        for (json_t *j : v)
            json_decref(j);
    }
    size_t size() const { return v.size(); }
    json_t *operator[](size_t i) const { return v.at(i); }
};

inline std::string str(json_t *o, const char *key)
{
    const char *s = json_string_value(json_object_get(o, key));
    return s ? s : "";
}

inline json_int_t num(json_t *o, const char *key)
{
    return json_integer_value(json_object_get(o, key));
}

inline json_t *first_op(json_t *line)
{
    return json_array_get(json_object_get(line, "ops"), 0);
}

inline bool has_line(const std::string &out, const std::string &line)
{
    return ("\n" + out).find("\n" + line + "\n") != std::string::npos;
}

inline std::vector<std::string> lines_of(const std::string &out)
{
    std::vector<std::string> lines;
    std::istringstream in(out);
    std::string l;
    while (std::getline(in, l))
        lines.push_back(l);
    return lines;
}

inline bool starts_ends(const std::string &l, const std::string &prefix, const std::string &suffix)
{
    return l.size() >= prefix.size() + suffix.size() && l.compare(0, prefix.size(), prefix) == 0 &&
           l.compare(l.size() - suffix.size(), suffix.size(), suffix) == 0;
}

/* A line of a hexadecimal session address: prefix, 0x and hex digits, suffix. */
inline bool session_line(const std::string &l, const std::string &prefix, const std::string &suffix)
{
    if (!starts_ends(l, prefix + "0x", suffix))
        return false;
    std::string digits = l.substr(prefix.size() + 2, l.size() - prefix.size() - 2 - suffix.size());
    return !digits.empty() && digits.find_first_not_of("0123456789abcdef") == std::string::npos;
}

inline size_t count(const std::string &out, const std::string &fragment)
{
    size_t n = 0;
    for (size_t at = out.find(fragment); at != std::string::npos; at = out.find(fragment, at + 1))
        n++;
    return n;
}


} // namespace nas_e2e

#endif
