// The life of the daemon: start-up in its fixed order, the main loop that
// waits for the run flag to clear, and the shutdown under the watchdog.
//
// A failed start-up step logs its message and ends the process with status
// 1, after stopping and releasing whatever start-up had built so far (the
// threads that run, the requests queued on each manager's port, the
// managers, sockets and configuration), so nothing is left behind.

#include "daemon.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include <nanomsg/nn.h>
#include <plat_root.h>
#include <procfs.h>

#include "plat_fileio.h"

namespace {

// A name's position fixes its mask bit: register_debug_categories() gives "General" 1, "Protocol"
// 2, "Router" 4, and so on up to "Publisher" at 512. A name inserted in the middle would shift the
// bit of every name after it, so new ones belong at the end.
const char *const debug_categories[] = {
    "General", "Protocol", "Router", "Worker", "Snapshot",
    "Transfer", "Client", "KStat", "Event", "Publisher",
};

const char default_pid_file[] = "/var/run/hmond.pid";
const char default_log_file[] = "/var/log/morvek/hmond.log";
const char default_config_file[] = "/etc/hmond_config.json";
const char default_snapshot_dir[] = "/var/hmond";

// Only the built-in default goes through plat_path(); a path given by the user is returned exactly
// as typed. An empty option counts as not given.
std::string option_or_default(const std::string &option, const char *fixed_path)
{
    return option.empty() ? plat_path(fixed_path) : option;
}

void register_debug_categories()
{
    uint32_t bit = 1;
    for (const char *name : debug_categories) {
        debug_register_mask_desc(bit, &global_debug_mask, name);
        bit <<= 1;
    }
}

// The first match wins, so debug beats verbose and verbose beats quiet. With none of the three the
// level stays untouched, and apply_configured_logging() may then set it from the configuration.
void set_log_level(const hmond_options &opts)
{
    if (opts.debug)
        set_info_level(INFO_DEBUG);
    else if (opts.verbose)
        set_info_level(INFO_INFO);
    else if (opts.quiet)
        set_info_level(INFO_ERROR);
    set_abort_on_error(opts.abort_on_exit ? B_TRUE : B_FALSE);
}

// Ends a failed start: with "-a" the process dumps core, otherwise status 1.
int start_failed(const hmond_options &opts)
{
    if (opts.abort_on_exit) {
        INFO_MSG(INFO_WARN, "Dumping core by request\n");
        abort();
    }
    return 1;
}

// Returns 0 when start-up may go on, in the foreground or in the detached child, and -1 otherwise.
// In the foreground a log file is used only if one was named, and not being root is merely
// reported.
int become_daemon(const hmond_options &opts)
{
    if (opts.foreground) {
        if (getuid() != 0)
            INFO_MSG(INFO_ERROR, "HMOND will run with restricted functionality as non-root user\n");
        if (!opts.log_file.empty() && set_log_file(opts.log_file.c_str()) != 0)
            return -1;
        return 0;
    }
    if (getuid() != 0) {
        INFO_MSG(INFO_ERROR, "HMOND can only be run in daemon mode as root\n");
        return -1;
    }
    // The log file is opened before detaching, so a daemon that could not
    // log anywhere never starts: the failure is still on standard error.
    std::string log = option_or_default(opts.log_file, default_log_file);
    if (set_log_file(log.c_str()) != 0) {
        INFO_MSG(INFO_ERROR, "Failed to open log file %s\n", log.c_str());
        return -1;
    }
    // daemon() forks and only the child returns from it. The pid file, the saved main thread and
    // every thread must therefore come after this call, since threads do not survive into a forked
    // child.
    if (daemon(0, 0) != 0) {
        INFO_MSG(INFO_ERROR, "Failed to daemonize: %s\n", strerror(errno));
        return -1;
    }
    return 0;
}

// Level and mask from the configuration, unless the command line set them.
void apply_configured_logging(const hmond_options &opts, bool &mask_pending, std::string &mask)
{
    if (!opts.debug && !opts.verbose && !opts.quiet) {
        const char *level_text = hmond_conf_get_string(&hmond, nullptr, "infoLevel", nullptr);
        info_level_t level;
        if (level_text != nullptr && str2info_level(level_text, &level) == 0) {
            set_info_level(level);
            INFO_MSG(INFO_INFO, "Configured info level to %s\n", info_level2str(level));
        }
    }
    // Only the debug option shields the mask; verbose and quiet fix the level but still let the
    // configured mask through. A configured mask replaces both the text and the pending flag that
    // came from the options.
    if (!opts.debug) {
        const char *mask_text = hmond_conf_get_string(&hmond, nullptr, "debugMask", nullptr);
        if (mask_text != nullptr) {
            mask = mask_text;
            if (set_debug_masks_from_string(mask_text, B_FALSE) == 0) {
                INFO_MSG(INFO_INFO, "Configured debug mask to %s\n", debug_masks2str());
                mask_pending = false;
            } else {
                // The mask was not accepted yet. It is kept without a message and tried once more
                // by retry_pending_mask(), after the snapshot managers have been loaded.
                mask_pending = true;
            }
        }
    }
}

// Runs once the snapshot managers are loaded. Success also raises the level to INFO_DEBUG,
// whatever level was chosen before; with nothing pending it changes nothing.
void retry_pending_mask(bool pending, const std::string &mask)
{
    if (pending && set_debug_masks_from_string(mask.c_str(), B_TRUE) == 0) {
        set_info_level(INFO_DEBUG);
        INFO_MSG(INFO_INFO, "Setting debug mask to %s\n", debug_masks2str());
    }
}

// Router, workers, router thread and pingers, in that order.
int start_request_path(hmond_state_t *h, const hmond_options &opts, hmond_sw_t *sw)
{
    // Asking for no workers is not a failure: the daemon then runs without router, workers or
    // pinger threads, and start-up still succeeds.
    if (opts.workers < 1) {
        INFO_MSG(INFO_WARN, "No workers have been started\n");
        return 0;
    }
    if (hmond_init_router(h) != 0) {
        INFO_MSG(INFO_ERROR, "Failed to initialise the message router\n");
        return -1;
    }
    DEBUG_MSG(HMOND_DEBUG_GENERAL, "Starting workers after %s\n", stopwatch_str(sw));
    // The result is a count, so one running worker is enough to continue even if more were
    // requested.
    if (hmond_start_workers(h, opts.workers) < 1) {
        INFO_MSG(INFO_WARN, "Failed to start any worker threads\n");
        return -1;
    }
    DEBUG_MSG(HMOND_DEBUG_GENERAL, "Starting router after %s\n", stopwatch_str(sw));
    if (hmond_start_router(h) != 0) {
        INFO_MSG(INFO_ERROR, "Failed to start the router thread\n");
        return -1;
    }
    DEBUG_MSG(HMOND_DEBUG_GENERAL, "Starting pingers after %s\n", stopwatch_str(sw));
    if (hmond_start_pingers(h) != 0) {
        INFO_MSG(INFO_WARN, "Failed to start pinger threads\n");
        return -1;
    }
    return 0;
}

// The change applies to the calling thread only; threads started earlier keep the signal mask they
// inherited when they were created.
void unblock_sigterm()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

int start_up(hmond_options &opts, int argc, char **argv, hmond_sw_t *sw)
{
    hmond_state_t *h = &hmond;
    stopwatch_start(sw);
    gettimeofday(&h->sod, nullptr);
    plat_root();  // resolve the machine root before anything changes directory

    hmond_tune_heap();
    set_malloc_fail_perecentage();
    // Jansson must get its allocator before it creates its first value, otherwise memory from one
    // allocator could be released by another.
    if (malloc_fail_active())
        json_set_alloc_funcs(hmond_malloc, free);
    // A seed of 0 lets Jansson choose one itself. Seeding here, before any thread exists and
    // before the first JSON object is made, keeps the hash seed from being set by racing threads.
    json_object_seed(0);

    // Set ahead of option parsing so that a later step can clear it. If it is already clear when
    // start-up ends, the daemon still starts fully, makes one pass through main_loop() and shuts
    // down.
    h->run = B_TRUE;
    h->max_msgsz = HMOND_DEFAULT_MAX_MSGSZ;
    register_debug_categories();

    if (hmond_parse_options(argc, argv, opts) != 0)
        return -1;
    if (opts.help)
        return 0;
    if (!opts.plugin_dir.empty())
        hmond_plugin_dir = strdup(opts.plugin_dir.c_str());
    // Applied before become_daemon() so that its messages already obey the chosen level.
    set_log_level(opts);

    if (become_daemon(opts) != 0)
        return -1;
    std::string pid_file = option_or_default(opts.pid_file, default_pid_file);
    if (write_pid(pid_file.c_str()) != 0) {
        INFO_MSG(INFO_ERROR, "Failed to create HMOND pid file\n");
        return -1;
    }
    h->main_thread = pthread_self();
    plat_thread_register();
    hmond_install_signal_handlers();
    if (gethostname(h->my_hostname, sizeof(h->my_hostname)) != 0) {
        INFO_MSG(INFO_ERROR, "Failed to obtain hostname.\n");
        return -1;
    }
    // gethostname() need not terminate a name that was cut to fit the buffer.
    h->my_hostname[sizeof(h->my_hostname) - 1] = '\0';

    // The state record owns this copy; release_state() frees it.
    h->config_filename = strdup(option_or_default(opts.config_file, default_config_file).c_str());
    if (hmond_load_config(h) != 0) {
        INFO_MSG(INFO_ERROR, "Failed to load configuration\n");
        return -1;
    }
    if ((h->uuid_js = configured_uuid(h)) == nullptr) {
        INFO_MSG(INFO_ERROR, "Failed to set UUID\n");
        return -1;
    }
    if ((h->authority_js = configured_authority(h)) == nullptr) {
        INFO_MSG(INFO_ERROR, "Failed to set authority\n");
        return -1;
    }
    std::string mask = opts.debug_mask;
    bool mask_pending = opts.mask_pending;
    apply_configured_logging(opts, mask_pending, mask);

    INFO_MSG(INFO_WARN, "Starting HMOND %s %s on %s%s%s\n", opts.foreground ? "process" : "daemon",
             hmond_uuid_str(h), h->my_hostname,
             h->run ? "" : ", will exit immediately after initialisation",
             opts.abort_on_exit ? ", dumping core on exit" : "");

    if ((h->peers_js = json_object()) == nullptr) {
        INFO_MSG(INFO_ERROR, "Failed to allocate peers\n");
        return -1;
    }
    // Only prepares the pingers. Their threads start at the end of start_request_path(), and not
    // at all when there are no workers.
    if (hmond_init_pingers(h) < 0) {
        INFO_MSG(INFO_WARN, "Failed to start pinger threads\n");
        return -1;
    }
    set_snapshot_dir(option_or_default(opts.snapshot_dir, default_snapshot_dir).c_str());

    // Having no managers is tolerated, here and when they are started below; only a warning is
    // logged.
    if (hmond_load_snapshot_managers(h) < 1)
        INFO_MSG(INFO_WARN, "No snapshot managers are availabe\n");
    retry_pending_mask(mask_pending, mask);

    if (!opts.no_publisher) {
        DEBUG_MSG(HMOND_DEBUG_GENERAL, "Starting the publisher after %s\n", stopwatch_str(sw));
        if (hmond_init_publisher(h) != 0) {
            INFO_MSG(INFO_ERROR, "Failed to initialise the publisher\n");
            return -1;
        }
    } else {
        INFO_MSG(INFO_WARN, "No events will be published\n");
    }

    DEBUG_MSG(HMOND_DEBUG_GENERAL, "Starting snapshot mgrs after %s\n", stopwatch_str(sw));
    if (hmond_start_snapshot_managers(h) < 1)
        INFO_MSG(INFO_WARN, "No snapshot managers have started\n");

    if (start_request_path(h, opts, sw) != 0)
        return -1;
    unblock_sigterm();
    malloc_fail_startup_complete();
    INFO_MSG(INFO_WARN, "Start-up complete for HMOND instance %s on %s (%s)\n", hmond_uuid_str(h),
             h->my_hostname, stopwatch_str(sw));
    return 0;
}

void main_loop()
{
    // With no descriptors poll() is just a sleep of up to 250 ms, so a cleared run flag is noticed
    // within about that time, or sooner if a signal interrupts the sleep. Signals are logged here,
    // in ordinary thread context. The body runs at least once, even if the flag is already clear.
    do {
        if (poll(nullptr, 0, 250) < 0 && errno == EINTR)
            hmond_log_signal();
    } while (hmond.run);
}

// The shutdown steps, under the watchdog when there is one: every
// component that was started is stopped and released.
void stop_components(hmond_state_t *h, const hmond_options &opts, hmond_deadman_t *deadman)
{
    // Workers are told to stop and waited for before nn_term(), which makes blocked and later
    // nanomsg calls fail with ETERM. The router is shut down after that, and the worker records
    // are freed only once router and publisher are down.
    hmond_start_shutdown(h);
    hmond_wait_for_workers_shutdown(h);
    nn_term();

    hmond_deadman_reset(deadman, 10, "shutting down router");
    hmond_shutdown_router(h);
    hmond_deadman_reset(deadman, 10, "shutting down publisher");
    hmond_shutdown_publisher(h);
    hmond_free_workers(h);
    hmond_deadman_reset(deadman, 10, "shutting down pingers");
    hmond_shutdown_pingers(h);
    hmond_deadman_reset(deadman, 60, "shutting down snapshot managers");
    hmond_shutdown_snapshot_managers(h, opts.abort_on_exit ? B_FALSE : B_TRUE);
}

// What the state record still owns once every component is down.
void release_state(hmond_state_t *h)
{
    // json_decref() and free() both accept null, so this also works after a start that failed
    // before some of these were set. Clearing the pointers makes a second call harmless. No thread
    // may still be using the record.
    json_decref(h->peers_js);
    json_decref(h->authority_js);
    json_decref(h->uuid_js);
    json_decref(h->config_js);
    h->peers_js = h->authority_js = h->uuid_js = h->config_js = nullptr;
    free(h->config_filename);
    free(h->snapshot_dir);
    h->config_filename = h->snapshot_dir = nullptr;
}

// After a failed start: the same steps without the watchdog and the
// shutdown lines (the start's own failure message says what happened).
void abandon_start(const hmond_options &opts)
{
    stop_components(&hmond, opts, nullptr);
    release_state(&hmond);
}

void shut_down(const hmond_options &opts)
{
    hmond_state_t *h = &hmond;
    // The watchdog is started before the first step, so waiting for the workers is covered too.
    // Its action follows the abort option: abort the process, or quit.
    hmond_deadman_t *deadman =
        hmond_start_deadman(h, 120, opts.abort_on_exit ? HMOND_DEADMAN_ABORT : HMOND_DEADMAN_QUIT,
                            "shutdown", "shutting down workers");
    INFO_MSG(INFO_WARN, "Initiating shutdown for HMOND instance %s on %s\n", hmond_uuid_str(h),
             h->my_hostname);
    stop_components(h, opts, deadman);
    hmond_stop_deadman(deadman);

    INFO_MSG(INFO_WARN, "Shutdown complete for HMOND instance %s on %s\n", hmond_uuid_str(h),
             h->my_hostname);
    // Comes last because the message above still takes the UUID and host name from the record.
    release_state(h);
}

} // namespace

// Returns a new reference that the caller owns, or null when the setting is absent or
// json_string() cannot build the value. start_up() treats null as fatal.
json_t *configured_uuid(hmond_state_t *h)
{
    const char *s = hmond_conf_get_string(h, nullptr, "hmondUUID", nullptr);
    return s != nullptr ? json_string(s) : nullptr;
}

// Same contract as configured_uuid(): an owned reference, or null, which ends the start.
json_t *configured_authority(hmond_state_t *h)
{
    const char *s = hmond_conf_get_string(h, nullptr, "authority", nullptr);
    return s != nullptr ? json_string(s) : nullptr;
}

// Keeps its own copy of the path and frees the previous one first, so the argument must not be
// hmond.snapshot_dir itself. The directory is not created: if it is missing or is not a directory,
// the field becomes null and start-up carries on.
void set_snapshot_dir(const char *path)
{
    struct stat st;
    free(hmond.snapshot_dir);
    if (plat::file_status(path, st) == 0 && S_ISDIR(st.st_mode)) {
        hmond.snapshot_dir = strdup(path);
        INFO_MSG(INFO_INFO, "Snapshots will be saved in  %s\n", path);
    } else {
        hmond.snapshot_dir = nullptr;
        INFO_MSG(INFO_INFO, "No snapshot state directory %s - state will not be persistent\n", path);
    }
}

// Only asks the threads to stop; stop_components() does the waiting. Each worker's run flag is
// cleared before SIGUSR1 is sent, so a worker woken by the signal finds it already false. Workers
// that never started have no valid thread to signal and are skipped.
void hmond_start_shutdown(hmond_state_t *h)
{
    for (uint32_t i = 0; i < h->n_workers; i++) {
        hmond_worker_t *w = &h->hmond_workers[i];
        w->run = B_FALSE;
        if (w->started) {
            INFO_MSG(INFO_INFO, "Signalling worker for %s\n", w->url);
            pthread_kill(w->thread, SIGUSR1);
        }
    }
    hmond_signal_snapshot_managers(h);
    hmond_signal_pingers(h);
}

int hmond_main(int argc, char **argv)
{
    hmond_options opts;
    hmond_sw_t sw = {};
    if (start_up(opts, argc, argv, &sw) != 0) {
        // Cleanup precedes start_failed(), which may abort and never return.
        abandon_start(opts);
        return start_failed(opts);
    }
    // A help request returned from start_up() before anything was started, so there is nothing to
    // shut down.
    if (opts.help) {
        hmond_print_banner();
        hmond_print_usage();
        return 0;
    }
    main_loop();
    shut_down(opts);
    // The abort follows an orderly shutdown, so the core shows the process after its components
    // were stopped and its state released.
    if (opts.abort_on_exit) {
        INFO_MSG(INFO_WARN, "Dumping core by request\n");
        abort();
    }
    return 0;
}
