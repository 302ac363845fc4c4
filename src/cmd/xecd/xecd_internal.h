/*
 * Internal to xecd: the command line, signals, and the safe forms of
 * request texts for the log. Not part of the daemon's contract (xecd.h).
 */
#ifndef XECD_INTERNAL_H
#define XECD_INTERNAL_H

#include "xecd.h"

#include <functional>
#include <optional>
#include <string>

/* What the command line asked for. */
struct xecd_options {
    std::string pid_file;      /* "-p"; empty: the default under the machine root */
    std::string log_file;      /* "-l" */
    std::string config_file;   /* "-c" */
    bool debug = false;        /* "-d" given */
    bool quiet = false;        /* "-q" */
    bool verbose = false;      /* "-v" */
    int workers = XECD_DEFAULT_WORKERS;
    bool foreground = false;   /* "-f" */
    bool abort_on_exit = false;
    bool help = false;
};

/* Parses the command line; 0, or the process's exit status (1) after the message. */
int xecd_parse_options(int argc, char **argv, xecd_options &opts, xecd_state_t *x);
void xecd_print_help(void);

/* Installs the handler for SIGTERM, SIGUSR1 and SIGHUP and blocks them in the calling thread. */
int xecd_install_signal_handlers(void);
void xecd_unblock_sigusr1(void);
/*
 * Waits (with SIGTERM and SIGHUP let through) until fd is readable, a
 * signal arrives or timeout_ms passes (-1: no limit); poll's result, -1 with
 * EINTR after a signal. fd -1 waits for a signal alone. A signal that came
 * before the call ends the wait at once.
 */
int xecd_wait_main(int fd, int timeout_ms);
/* Logs a signal the main thread's handler could not act on, once. */
void xecd_log_unexpected_signal(void);

/* The JSON value of one request message (new reference), or NULL with error set. */
json_t *xecd_parse_request(const char *msg, size_t len, json_error_t *error);
/* Unpacks the four members of a request strictly; 0, or -1 with error set. */
int xecd_unpack_request(json_t *request, const char **uuid, const char **authority, const char **op, json_t **args,
                        json_error_t *error);

/*
 * The hidden positions of the description whose path is an argument
 * vector's first entry (bit n modulo 32 hides entry n); nullopt when they
 * cannot be known (the entry is no string, or names no description).
 */
typedef std::function<std::optional<uint32_t>(const char *path)> hidden_positions_of;
/* The positions through the current script descriptions. */
hidden_positions_of description_positions(xecd_state_t *x);

/*
 * A request, or the member name of one (name NULL for a whole request,
 * "args" for its arguments), for traces (new reference): every member
 * named "authority", at any depth, shows "********"; so does every entry of
 * an argument vector, at any depth, at the positions that hidden_of gives
 * for its first entry. An argument vector is an "argv" member or an "args"
 * member that is an array. NULL when arguments are there whose positions
 * cannot be known: an "argv" that is no array, an "args" that is neither
 * an object nor an array, a vector with an entry that is no string or a
 * first entry that hidden_of knows nothing of (with hidden_of empty, any
 * vector). Such a value is never shown.
 */
json_t *masked_request(json_t *request, const hidden_positions_of &hidden_of = nullptr, const char *name = nullptr);
/*
 * The one way a request's text reaches a trace (category, label in front):
 * masked as masked_request() shows it, or, when its hidden positions cannot
 * be known, only its size.
 */
void trace_request(uint32_t category, const char *label, json_t *request, const hidden_positions_of &hidden_of,
                   int json_flags = JSON_COMPACT, const char *name = nullptr);
/* The trace of a request message that did not parse: its size and the parser's message, never its text. */
void trace_unparsed_request(size_t size, const json_error_t &error);
/* A parser message cut before the input it quotes (" near '..."). */
std::string parser_message(const char *text);

/* The n bytes of text with every byte outside a valid UTF-8 sequence as U+FFFD; *repaired tells whether one was. */
std::string valid_utf8_text(const char *text, size_t n, bool *repaired);
/* The length of the n bytes of text without a last character that a cut after them split (n when none was). */
size_t utf8_whole_length(const char *text, size_t n);

#endif
