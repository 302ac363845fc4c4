// The life of xecd: start-up in its fixed order, the main loop (which
// serves the legacy protocol and reloads the script descriptions on
// SIGHUP), and the shutdown under the watchdog.
//
// The pid file's lock is held for the life of the process, so a second
// instance on the same file stops before it opens the database. A failed
// start-up step logs its message and ends the process with status 1 (an
// abort with "-a"), and so does a main loop that ends on a failure, after
// the orderly shutdown. The descriptor limit is raised to its hard limit
// before anything is opened, so clients never use up the daemon's
// descriptors (the router bounds them well below it); scripts run with the
// limit the daemon was started with.

#include "xecd.h"
#include "xecd_execution.h"
#include "xecd_internal.h"
#include "xecd_services.h"

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>

#include <daemon_support.h>
#include <nanomsg/nn.h>
#include <plat_root.h>

namespace {

const char default_pid_file[] = "/var/run/xecd.pid";
const char default_log_file[] = "/var/log/morvek/xecd.log";
const char exec_log_path[] = "/var/log/morvek/xecd_exec.log";
const char default_config_file[] = "/orva/conf/xecd/config.json";
const char scripts_path[] = "/orva/conf/xecd/script_config.d";
const char cmd_db_path[] = "/var/cache/xecd.db";

struct category {
    uint32_t bit;
    const char *name;
};
const category categories[] = {
    {XECD_DEBUG_GENERAL, "General"}, {XECD_DEBUG_PROTOCOL, "Protocol"}, {XECD_DEBUG_ROUTER, "Router"},
    {XECD_DEBUG_WORKER, "Worker"},   {XECD_DEBUG_CONTRACT, "Contract"}, {XECD_DEBUG_DB, "DB"},
    {XECD_DEBUG_COMMAND, "Command"}, {XECD_DEBUG_LEGACY, "Legacy"},
};

std::string option_or_default(const std::string &option, const char *fixed_path)
{
    return option.empty() ? plat_path(fixed_path) : option;
}

// Every way out of start-up: with "-a" the abort after its line, else the exit status.
int leave_start_up(const xecd_options &opts, int status)
{
    if (opts.abort_on_exit) {
        INFO_MSG(INFO_WARN, "Dumping core by request\n");
        abort();
    }
    return status;
}

// Daemon mode needs root; the log file is opened before detaching, so a
// daemon that could not log anywhere says so on standard error.
bool become_daemon(const xecd_options &opts)
{
    if (opts.foreground) {
        if (getuid() != 0)
            INFO_MSG(INFO_ERROR, "xecd will run with restricted functionality as non-root user\n");
        return opts.log_file.empty() || set_log_file(opts.log_file.c_str()) == 0;
    }
    if (getuid() != 0) {
        INFO_MSG(INFO_ERROR, "xecd can only be run in daemon mode as root\n");
        return false;
    }
    if (set_log_file(option_or_default(opts.log_file, default_log_file).c_str()) != 0)
        return false;
    if (daemon(0, 0) != 0) {
        INFO_MSG(INFO_ERROR, "Failed to daemonize: %s\n", strerror(errno));
        return false;
    }
    return true;
}

void apply_configured_logging(xecd_state_t *x, const xecd_options &opts)
{
    if (!opts.debug && !opts.verbose && !opts.quiet) {
        const char *text = xecd_conf_get_string(x, nullptr, "infoLevel", nullptr);
        info_level_t level;
        if (text != nullptr && str2info_level(text, &level) == 0) {
            INFO_MSG(INFO_INFO, "Configured info level to %s\n", info_level2str(level));
            set_info_level(level);
        }
    }
    if (!opts.debug) {
        const char *mask = xecd_conf_get_string(x, nullptr, "debugMask", nullptr);
        if (mask != nullptr && set_debug_masks_from_string(mask, B_FALSE) == 0)
            INFO_MSG(INFO_INFO, "Configured debug mask to %s\n", debug_masks2str());
    }
}

// Raises the soft descriptor limit to the hard one, keeping the limit the
// daemon was started with for the scripts.
void raise_descriptor_limit()
{
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return;
    xecd_script_nofile = limit;
    xecd_script_nofile_set = true;
    if (limit.rlim_cur == limit.rlim_max)
        return;
    rlim_t was = limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &limit) == 0)
        DEBUG_MSG(XECD_DEBUG_GENERAL, "Descriptor limit raised from %llu to %llu\n", (unsigned long long)was,
                  (unsigned long long)limit.rlim_cur);
    else
        INFO_MSG(INFO_WARN, "Unable to raise the descriptor limit to %llu: %s\n",
                 (unsigned long long)limit.rlim_max, strerror(errno));
}

// Starts the daemon; -1 when it runs, else the status to leave start-up with.
int start_up(xecd_state_t *x, xecd_options &opts, int argc, char **argv, xecd_sw_t *sw)
{
    stopwatch_start(sw);
    plat_root();  // resolve the machine root before anything changes directory
    json_set_alloc_funcs(malloc, free);
    json_object_seed(0);
    for (const category &c : categories)
        debug_register_mask_desc(c.bit, &global_debug_mask, c.name);
    if (int status = xecd_parse_options(argc, argv, opts, x); status != 0)
        return status;
    if (opts.help) {
        xecd_print_help();
        return 0;
    }
    if (!become_daemon(opts))
        return 1;
    raise_descriptor_limit();
    set_exec_log_file(plat_path(exec_log_path).c_str());
    std::string pid_file = option_or_default(opts.pid_file, default_pid_file);
    if (daemon_support::lock_pid_file(pid_file.c_str()) < 0) {
        INFO_MSG(INFO_ERROR, "Unable to create xecd pid file\n");
        return 1;
    }
    x->main_thread = pthread_self();
    if (xecd_install_signal_handlers() != 0)
        return 1;
    if (gethostname(x->my_hostname, sizeof(x->my_hostname)) != 0) {
        INFO_MSG(INFO_ERROR, "Unable to obtain hostname.\n");
        return 1;
    }
    x->my_hostname[sizeof(x->my_hostname) - 1] = '\0';
    x->config_filename = strdup(option_or_default(opts.config_file, default_config_file).c_str());
    x->scripts_dir = plat_path_dup(scripts_path);
    x->cmd_db_filename = plat_path_dup(cmd_db_path);
    if (xecd_load_config(x) != 0) {
        INFO_MSG(INFO_ERROR, "Failed to load configuration\n");
        return 1;
    }
    if (xecd_load_scripts(x) != 0) {
        INFO_MSG(INFO_ERROR, "Failed to load scripts\n");
        return 1;
    }
    const char *uuid = xecd_conf_get_string(x, nullptr, "xecdUUID", nullptr);
    if (uuid == nullptr || (x->uuid_js = json_string(uuid)) == nullptr) {
        INFO_MSG(INFO_ERROR, "Unable to set UUID\n");
        return 1;
    }
    apply_configured_logging(x, opts);
    INFO_MSG(INFO_WARN, "Starting xecd %s %s on %s%s%s\n", opts.foreground ? "process" : "daemon", xecd_uuid_str(x),
             x->my_hostname, x->run ? "" : ", will exit immediately after initialisation",
             opts.abort_on_exit ? ", dumping core on exit" : "");
    if (xecd_cmd_db_open(x) != 0) {
        INFO_MSG(INFO_ERROR, "Failed to initialise command database.\n");
        return 1;
    }
    if (opts.workers < 1) {
        INFO_MSG(INFO_ERROR, "No workers are configured, exiting.\n");
        return 1;
    }
    if (xecd_init_router(x) != 0) {
        INFO_MSG(INFO_ERROR, "Unable to initialise the message router\n");
        return 1;
    }
    DEBUG_MSG(XECD_DEBUG_GENERAL, "Starting workers after %s\n", stopwatch_str(sw));
    if (xecd_start_workers(x, (uint32_t)opts.workers) < 1) {
        INFO_MSG(INFO_WARN, "Unable to start any worker threads\n");
        return 1;
    }
    DEBUG_MSG(XECD_DEBUG_GENERAL, "Starting router after %s\n", stopwatch_str(sw));
    if (xecd_start_router(x) != 0) {
        INFO_MSG(INFO_ERROR, "Unable to start the router thread\n");
        return 1;
    }
    if (xec_legacy_start(x) != 0) {
        INFO_MSG(INFO_ERROR, "Failed to initialise xec legacy support\n");
        return 1;
    }
    INFO_MSG(INFO_WARN, "Start-up complete for xecd instance %s on %s (%s)\n", xecd_uuid_str(x), x->my_hostname,
             stopwatch_str(sw));
    return -1;
}

// The main loop; false when it ended on a failure.
bool main_loop(xecd_state_t *x)
{
    do {
        if (xec_legacy_poll(x) != 0) {
            INFO_MSG(INFO_ERROR, "Exiting due to failure in legacy xec support\n");
            return false;
        }
        xecd_log_unexpected_signal();
        if (x->reload_scripts) {
            if (xecd_load_scripts(x) != 0)
                INFO_MSG(INFO_WARN, "Failed to re-load script configuraiton\n");
            else
                INFO_MSG(INFO_WARN, "Re-loaded script configuraton\n");
            x->reload_scripts = B_FALSE;
        }
    } while (x->run);
    return true;
}

void shut_down(xecd_state_t *x, const xecd_options &opts)
{
    xec_legacy_stop(x);
    xecd_deadman_t *deadman = xecd_start_deadman(x, 120, opts.abort_on_exit ? XECD_DEADMAN_ABORT : XECD_DEADMAN_QUIT,
                                                 "shutdown", "shutting down workers");
    INFO_MSG(INFO_WARN, "Initiating shutdown for xecd instance %s on %s\n", xecd_uuid_str(x), x->my_hostname);
    xecd_start_shutdown(x);
    xecd_wait_for_workers_shutdown(x);
    nn_term();
    xecd_deadman_reset(deadman, 10, "shutting down router");
    xecd_shutdown_router(x);
    xecd_free_workers(x);
    xecd_stop_deadman(deadman);
    xecd_cmd_db_close(x);
    INFO_MSG(INFO_WARN, "Shutdown complete for xecd instance %s on %s\n", xecd_uuid_str(x), x->my_hostname);
    // Asynchronous executions still running are not waited for: their
    // descriptions stay (the process ends under them), their records stay
    // RUNNING and read LOST at the next start.
    pthread_mutex_lock(&x->daemon_mutex);
    x->xecd_scripts = free_idle_xecd_scripts(x->xecd_scripts);
    pthread_mutex_unlock(&x->daemon_mutex);
    json_decref(x->uuid_js);
    json_decref(x->config_js);
    x->uuid_js = x->config_js = nullptr;
    free(x->config_filename);
    free(x->scripts_dir);
    free(x->cmd_db_filename);
    x->config_filename = x->scripts_dir = x->cmd_db_filename = nullptr;
}

} // namespace

int main(int argc, char **argv)
{
    xecd_options opts;
    xecd_sw_t sw = {};
    if (int status = start_up(&xecd, opts, argc, argv, &sw); status >= 0)
        return leave_start_up(opts, status);
    bool orderly = main_loop(&xecd);
    shut_down(&xecd, opts);
    if (opts.abort_on_exit) {
        INFO_MSG(INFO_WARN, "Dumping core by request\n");
        abort();
    }
    return orderly ? 0 : 1;
}
