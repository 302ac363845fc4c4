// A running hmond for end-to-end tests.

#include "daemon.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libhmond.h>

namespace hmon_test {

// Runs hmond as a child process on a private machine root and sends it requests. A start writes a
// configuration if none exists, launches the program with PLATFORM_ROOT set to that root, and
// watches its captured output for the start-up line. Requests don't use the child object: they
// take the address from url() and, if asked, the authority from the configuration file under the
// root. The free functions at the end edit a JSON file and flatten the errors of an answer.
Daemon::Daemon(const std::string &copy_machine, std::string address)
    : root_(copy_machine), address_(address.empty() ? test_address() : std::move(address))
{
}

bool Daemon::start(const std::vector<std::string> &args)
{
    return start_with({}, args);
}

bool Daemon::start_after(const std::function<void(pid_t pid)> &before_run, const std::vector<std::string> &args)
{
    RemoveAtExit folder(make_temp_dir("gate-"));
    std::string gate = folder.path() + "/gate";
    if (mkfifo(gate.c_str(), 0600) != 0)
        return false;
    // The shell execs hmond once a line comes through the gate.
    if (!start_with({"/bin/sh", "-c", "read go < \"$0\" && exec \"$@\"", gate}, args))
        return false;
    // exec keeps the process id, so the shell's pid seen here is later hmond's, and whatever
    // before_run sets up is in place before hmond's first instruction.
    before_run(child_->pid());
    // The shell's open for reading lets an open for writing through.
    int fd = -1;
    // A non-blocking open for writing fails with ENXIO until the shell has the FIFO open for
    // reading, so it is retried. A blocking open would hang if the shell had died.
    wait_until([&] { return (fd = open(gate.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; });
    bool opened = fd >= 0 && write(fd, "go\n", 3) == 3;
    if (fd >= 0)
        close(fd);
    return opened && child_->wait_for_output("Start-up complete", 20000ms);
}

// Starts prefix followed by hmond -f and args; with no prefix, waits for the start to complete.
bool Daemon::start_with(const std::vector<std::string> &prefix, const std::vector<std::string> &args)
{
    // Whatever a test has already put at this path stays, even a FIFO or a folder.
    if (!file_exists(root_.at("etc/hmond_config.json")))
        root_.write("etc/hmond_config.json", "{\"bindAddrs\": [\"" + address_ + "\"]}", 0600);
    std::vector<std::string> argv = prefix;
    // Behind the gate prefix the shell takes the gate's path as $0 and everything from here on as
    // "$@", which it then execs.
    argv.insert(argv.end(), {build_path("bin/hmond"), "-f"});
    argv.insert(argv.end(), args.begin(), args.end());
    // The new process is created before the assignment destroys an earlier Child, so a daemon
    // still running would overlap with this one.
    child_ = std::make_unique<Child>(argv, std::map<std::string, std::string>{{"PLATFORM_ROOT", root_.path()}});
#ifdef HMON_EMULATOR
    // Not under qemu-i386: once a thread's signal handler returns, the
    // emulator gives it the thread-local storage of the newest thread, and
    // the shutdown signals every thread. The 64-bit tree checks the end.
    child_->expect_any_exit();
#endif
    // With a prefix the process is still held at the gate and can't report yet, so start_after()
    // does the waiting once it has opened it.
    return !prefix.empty() || child_->wait_for_output("Start-up complete", 20000ms);
}

int Daemon::stop(duration timeout)
{
    if (!child_)
        return -1;
    child_->signal(SIGTERM);
    auto status = child_->wait_exit(timeout);
    return status ? *status : -1;
}

std::string Daemon::url(const std::string &address) const
{
    return "tcp://" + (address.empty() ? address_ : address) + ":5555";
}

json_t *Daemon::config() const
{
    return json_loads(root_.read("etc/hmond_config.json").c_str(), 0, nullptr);
}

std::string Daemon::authority() const
{
    // A missing or malformed file makes cfg NULL, which the jansson getters accept, so the result
    // is then empty. The text is copied because it belongs to cfg.
    json_t *cfg = config();
    const char *a = json_string_value(json_object_get(cfg, "authority"));
    std::string out = a != nullptr ? a : "";
    json_decref(cfg);
    return out;
}

int Daemon::exec(const std::string &cmd, const std::string &params, bool with_authority, json_t **response,
                 json_t *data, const char *compression, int timeout_ms) const
{
    int epid;
    int sock = hmonc_connect(url().c_str(), &epid);
    if (sock < 0)
        return -1;
    std::string auth = with_authority ? authority() : "";
    int rc = hmonc_execute_cmd(sock, timeout_ms, cmd.c_str(), params.empty() ? nullptr : params.c_str(),
                               compression, with_authority ? auth.c_str() : nullptr, data, response, -1);
    hmonc_disconnect(sock, epid);
    return rc;
}

int Daemon::exec_beside_busy(const std::string &cmd, const std::string &params, json_t **response, int attempts,
                             int timeout_ms) const
{
    int rc = -1;
    // Only a negative rc is retried; an answer carrying an error code is zero or more and ends the
    // loop.
    for (int i = 0; i < attempts && rc < 0; i++) {
        json_t *answer = nullptr;
        rc = exec(cmd, params, false, &answer, nullptr, "none", timeout_ms);
        if (response != nullptr && (rc >= 0 || i == attempts - 1)) {
            // Drops the reference the caller's pointer held, so it must start as nullptr or as an
            // owned reference.
            json_decref(*response);
            *response = answer;
        } else {
            json_decref(answer);
        }
    }
    return rc;
}

std::string Daemon::raw(const std::string &request, const std::string &address) const
{
    auto [status, out] = run({build_path("tests/hmondp_raw"), url(address), "-"}, {}, 30000ms, request);
    return status == 0 ? out : "";
}

bool set_json_member(const std::string &path, const char *member, json_t *value)
{
    json_error_t why;
    json_t *object = json_load_file(path.c_str(), JSON_ALLOW_NUL, &why);
    bool ok = json_is_object(object) && json_object_set_new(object, member, value) == 0 &&
              json_dump_file(object, path.c_str(), JSON_INDENT(2)) == 0;
    // json_object_set_new() takes over value even when it fails, so value is released here only if
    // that call was never reached.
    if (!json_is_object(object))
        json_decref(value);
    json_decref(object);
    return ok;
}

std::vector<std::string> error_strings(json_t *response)
{
    std::vector<std::string> out;
    size_t i;
    json_t *e;
    json_array_foreach(json_object_get(response, "errors"), i, e)
    {
        const char *s = json_string_value(json_object_get(e, "errorString"));
        // A record without text still adds an empty string, which keeps positions in step with the
        // array.
        out.push_back(s != nullptr ? s : "");
    }
    return out;
}

std::vector<std::string> error_lines(json_t *errors)
{
    std::vector<std::string> out;
    size_t i;
    json_t *e;
    json_array_foreach(errors, i, e) {
        const char *severity = json_string_value(json_object_get(e, "errorSeverity"));
        const char *text = json_string_value(json_object_get(e, "errorString"));
        // Severity "ERROR", code 5 and text "x" give "ERROR 5 x"; a missing code reads as 0.
        out.push_back(std::string(severity != nullptr ? severity : "") + " " +
                      std::to_string(json_integer_value(json_object_get(e, "errorCode"))) + " " +
                      (text != nullptr ? text : ""));
    }
    return out;
}

} // namespace hmon_test
