/*
 * The daemon's own start-up, signal and shutdown machinery; internal to
 * hmond (plug-ins see hmond.h only).
 */
#ifndef HMOND_DAEMON_H
#define HMOND_DAEMON_H

#include "hmond.h"
#include "malloc_fail.h"

#include <string>

/* What the command line asked for. */
struct hmond_options {
    std::string pid_file;           /* "-p"; empty: the default under the machine root */
    std::string plugin_dir;         /* "-P" */
    std::string debug_mask;         /* "-d" */
    bool debug = false;             /* "-d" given */
    bool quiet = false;             /* "-q" */
    bool verbose = false;           /* "-v" */
    int workers = HMOND_DEFAULT_WORKERS;
    bool foreground = false;        /* "-f" */
    std::string log_file;           /* "-l" */
    std::string config_file;        /* "-c" */
    std::string snapshot_dir;       /* "-s" */
    bool abort_on_exit = false;     /* "-a" */
    bool no_publisher = false;      /* "-x" */
    bool help = false;              /* "-h" */
    bool mask_pending = false;      /* the mask must be applied again after the plug-ins load */
};

/* Parses the command line into opts and the daemon state; 0, or -1 after the error and usage. */
int hmond_parse_options(int argc, char **argv, hmond_options &opts);
void hmond_print_banner(void);
void hmond_print_usage(void);

/* Runs the whole life of the daemon; the process's exit status. */
int hmond_main(int argc, char **argv);

int write_pid(const char *path);
void set_snapshot_dir(const char *path);
json_t *configured_uuid(hmond_state_t *h);
json_t *configured_authority(hmond_state_t *h);

/* Sets up the heap for snapshot data (see heap_tuning.cpp); before any thread starts. */
extern "C" void hmond_tune_heap(void);

/* Reads HMOND_MALLOC_FAIL_PERCENTAGE; the percentage in force (0 to 100). */
int set_malloc_fail_perecentage(void);
extern "C" void *hmond_malloc(size_t size);

/*
 * The counts of the router's listeners (its front end), named as the
 * messaging library's socket statistics (nn_socket_stats_json()); new
 * reference, or NULL.
 */
json_t *router_listener_stats_json(hmond_router_t *router);
/* The same counts of a front end (a request_front::server): the router's, or the publisher's. */
json_t *front_stats_json(void *front);

/* Signals: handlers only note the signal; the thread logs it after its blocking call. */
extern "C" void signal_handler(int sig);
int hmond_install_signal_handlers(void);
/* Unblocks SIGUSR1 for the calling thread. */
void hmond_unblock_sigusr1(void);
/* Logs (and forgets) the signal that interrupted the calling thread, if any. */
void hmond_log_signal(void);

#endif
