/*
 * A running hmond for end-to-end tests: its own machine root, its own
 * loopback address (the only one in its configuration's "bindAddrs"), and
 * helpers to send it requests through the client library or verbatim.
 */
#ifndef HMON_TEST_DAEMON_H
#define HMON_TEST_DAEMON_H

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <jansson.h>

#include "hmon_test.h"

namespace hmon_test {

class Daemon {
public:
    /* A daemon on a new empty machine root, or on a copy of a machine. */
    explicit Daemon(const std::string &copy_machine = "", std::string address = "");

    MachineRoot &root() { return root_; }
    const std::string &address() const { return address_; }
    /*
     * The running daemon. Each daemon started must end with status 0 (a
     * clean exit: no leak), or the test fails when it is destroyed, which
     * stops one still running with SIGTERM; a test that ends it otherwise
     * names the status it expects with child().expect_exit(). Under the
     * emulator of the 32-bit tree the end is not checked.
     */
    Child &child() { return *child_; }
    std::string output() const { return child_ ? child_->output() : ""; }

    /*
     * Starts hmond -f with args (default "-v -w 4"), writing a configuration
     * that binds only this daemon's address unless one exists; waits for
     * "Start-up complete". Returns false (with the output) when it does not
     * come. A daemon started before must have ended.
     */
    bool start(const std::vector<std::string> &args = {"-v", "-w", "4"});
    /*
     * start() with a step between the daemon's process being made and its
     * program running: a shell holds the process at a gate (a FIFO) until
     * before_run(pid) has returned, then runs hmond in it, so that pid is the
     * daemon's own.
     */
    bool start_after(const std::function<void(pid_t pid)> &before_run,
                     const std::vector<std::string> &args = {"-v", "-w", "4"});
    /* SIGTERM; the exit status, or -1 when the daemon outlives the timeout. */
    int stop(duration timeout = 30000ms);

    std::string url(const std::string &address = "") const;
    /* The daemon's configuration file, parsed (new reference), or NULL. */
    json_t *config() const;
    std::string authority() const;

    /* One command through the client library; the answer's error code, or negative. */
    int exec(const std::string &cmd, const std::string &params = "", bool with_authority = false,
             json_t **response = nullptr, json_t *data = nullptr, const char *compression = "none",
             int timeout_ms = 10000) const;
    /*
     * exec() for a command sent while another request keeps a worker busy:
     * the router hands requests to the workers in turn, busy or not, so a
     * command that gets no answer within timeout_ms is sent again (and
     * reaches the next worker), up to attempts times in all.
     */
    int exec_beside_busy(const std::string &cmd, const std::string &params, json_t **response = nullptr,
                         int attempts = 5, int timeout_ms = 3000) const;
    /* The bytes of request sent verbatim; the raw answer. */
    std::string raw(const std::string &request, const std::string &address = "") const;

private:
    bool start_with(const std::vector<std::string> &prefix, const std::vector<std::string> &args);

    MachineRoot root_;
    std::string address_;
    std::unique_ptr<Child> child_;
};

/* Sets member of the JSON object in the file at path to value (taken over); false when it cannot. */
bool set_json_member(const std::string &path, const char *member, json_t *value);

/* The "errorString" members of an answer's "errors", in order. */
std::vector<std::string> error_strings(json_t *response);
/* Each record of an "errors" array as "<errorSeverity> <errorCode> <errorString>", in order. */
std::vector<std::string> error_lines(json_t *errors);

} // namespace hmon_test

#endif
