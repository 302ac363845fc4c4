/*
 * Test support for the plug-in's in-process tests: the plug-in's log lines
 * captured in memory, hand-built XDR bytes, and nfs4_server children on a
 * test's own loopback addresses.
 */
#ifndef VAAI_PLUGIN_FIXTURE_H
#define VAAI_PLUGIN_FIXTURE_H

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "hmon_test.h"
#include "nas_plugin.h"

namespace vaai_test {

/* Log, warning and panic lines of the plug-in ("Log: ...", without the last line feed). */
class log_capture {
public:
    log_capture();    /* installs the capturing callbacks */
    ~log_capture();
    std::vector<std::string> lines() const;
    std::string text() const;   /* all lines, each ending with "\n" */
    size_t count(const std::string &fragment) const;
    void clear();
};

/* Bytes built by hand in XDR order. */
struct bytes {
    std::string b;
    bytes &u32(uint32_t v);
    bytes &u64(uint64_t v);
    bytes &opaque(const std::string &s);          /* count, contents, padding */
    bytes &fixed(const std::string &s);           /* contents, padding */
    bytes &raw(const std::string &s) { b += s; return *this; }
};

/* Encodes a request with the plug-in's codec; empty when encoding fails. */
std::string encode_args(COMPOUND4args *args);
/* Decodes reply bytes with the plug-in's codec; false when decoding fails. */
bool decode_res(const std::string &in, COMPOUND4res *res);

/*
 * An nfs4_server child serving <root>/srv/nfs on addr (a fresh machine root
 * of its own by default); the test fails unless the server ends cleanly.
 */
class test_server {
public:
    explicit test_server(const std::string &addr, const std::string &root = "");
    ~test_server();
    const std::string &addr() const { return addr_; }
    /* Writes the settings file of the machine root. */
    void settings(const std::string &json) const;
    /* The trace lines written so far. */
    std::vector<std::string> trace() const;
    /* Stops the server with SIGTERM and waits for its end. */
    void stop();
    const std::string &root() const { return root_; }

private:
    std::unique_ptr<hmon_test::MachineRoot> own_;
    std::string addr_, root_;
    std::unique_ptr<hmon_test::Child> child_;
};

/* Shortened durations for a test; reset at destruction. Pauses are recorded (and not slept). */
class short_durations {
public:
    short_durations();
    ~short_durations();
    static std::vector<uint64_t> pauses();
    /* Runs f inside every pause (for checks while a pause is on). */
    static void on_pause(void (*f)(uint64_t usec));
};

} // namespace vaai_test

#endif
