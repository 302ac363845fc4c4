/*
 * hmonc: the command-line client of the diagnostic daemon. It sends one
 * command with its parameters (and optional JSON data) and prints the
 * answer, prints the help of the daemon's commands, or follows the daemon's
 * published events. The protocol itself is libhmond's client.
 *
 * The program is split by concern: the command line (options.cpp, main.cpp),
 * requests and their answers (request.cpp), help lines (help.cpp), the
 * subscription (subscribe.cpp), the three output formats (output.cpp) and
 * the field filters of the parsable format (field_filter.cpp). Everything
 * but main() is linked into the unit tests too. This is the program's own
 * header, C++ only; the program exports nothing.
 */
#ifndef HMONC_H
#define HMONC_H

#include <stdio.h>

#include <memory>
#include <string>

#include <jansson.h>
#include <libhmond.h>

#define HMONC_VERSION_MAJOR 1
#define HMONC_VERSION_MINOR 0
#define HMONC_DEFAULT_SERVER "localhost"

/* Debug categories of the client. */
#define HMONC_DEBUG_GENERAL 0x1
#define HMONC_DEBUG_PROTOCOL 0x2
#define HMONC_DEBUG_CLIENT 0x40
#define HMONC_DEBUG_PUBLISHER 0x200

/* Where requests go and how. */
typedef struct hmonc_server_opts {
    const char *server;       /* host name or address text */
    const char *compression;  /* asked of the daemon: "none" or "deflate" */
    int timeout;              /* passed to the request call; -1: the library's default */
    const char *authority;    /* the authority for this server, or empty; never printed */
} hmonc_server_opts_t;

typedef enum {
    HMONC_OUTPUT_JSON = 0,
    HMONC_OUTPUT_PARSABLE = 1,
    HMONC_OUTPUT_PRETTY = 2
} hmonc_print_type_t;

/* How answers and published messages are printed. */
typedef struct hmonc_print_opts {
    hmonc_print_type_t type;
    FILE *out_file;                /* output stream */
    int indent_width;              /* 0 or more */
    const char *print_fields_str;  /* field filter (parsable output only), or NULL */
} hmonc_print_opts_t;

/* Owner of one JSON reference. */
struct hmonc_json_deleter {
    void operator()(json_t *js) const { json_decref(js); }
};
using hmonc_json_ptr = std::unique_ptr<json_t, hmonc_json_deleter>;

/* ---- Command line (options.cpp) ---------------------------------------- */

/* What the command line asks for. */
struct hmonc_cmdline {
    hmonc_server_opts_t server;
    hmonc_print_opts_t print;
    const char *out_file_name = nullptr;  /* -o, or NULL */
    const char *in_file_name = nullptr;   /* -i, or NULL */
    bool help = false;                    /* -h */
    bool subscribe = false;               /* -S */
    bool debug = false;                   /* -d */
    bool verbose = false;                 /* -v */
    bool quiet = false;                   /* -q */
    bool abort_on_exit = false;           /* -a */
    int n_args = 0;                       /* the command and its parameters */
    char **args = nullptr;
};

/* The defaults: "localhost" with its authority, no compression, indented output. */
void hmonc_default_cmdline(hmonc_cmdline *cmdline);

/*
 * Parses and checks the options (parsing stops at the command) and sets
 * the info level they ask for. Returns 0, or 1 after logging the error and
 * the usage.
 */
int hmonc_parse_cmdline(int argc, char **argv, hmonc_cmdline *cmdline);

void version(void);
void usage(void);

/* ---- Requests (request.cpp) -------------------------------------------- */

/* The authority text to present to server, or ""; valid until the next call. */
const char *authority_for_server(const char *server);

/*
 * Runs cmd with the parameter text params and the request data (or NULL)
 * on the server. Returns 0 with *response the decoded answer (new
 * reference), or -1 after logging the failure, with *response NULL.
 */
int hmonc_run_cmd(const hmonc_server_opts_t *server_opts, const char *cmd, const char *params,
                  json_t *data, json_t **response);

/* Runs argv[0] with the other arguments as parameters and prints the answer; the exit status. */
int do_cmd(const hmonc_server_opts_t *server_opts, const hmonc_print_opts_t *print_opts,
           json_t *data, int argc, char **argv);

/* ---- Help (help.cpp) --------------------------------------------------- */

/* The help line of argv[0], or the version and usage without an argument; the exit status. */
int do_help(const hmonc_server_opts_t *server_opts, int argc, char **argv);

/* Prints the one-line help of cmd; the exit status. */
int help_for_cmd(const hmonc_server_opts_t *server_opts, const char *cmd);

/* Prints "Commands available on %s:" and one line per entry of a help report. */
void print_command_list(const char *server, const json_t *help_report);

/* The help line of cmd from its help entry (without the line end). */
std::string help_line_for_entry(const char *cmd, const json_t *entry);

/* ---- Subscription (subscribe.cpp) -------------------------------------- */

/* Follows the topics argv[0..argc-1] (every topic without any); the exit status. */
int do_subscribe(const hmonc_server_opts_t *server_opts, const hmonc_print_opts_t *print_opts,
                 hmonc_receive_cb_fn_t cb, int argc, char **argv);

/* Subscription callbacks; arg is the hmonc_print_opts_t. Each releases data and returns 0. */
int print_hmond_msg(const char *topic, json_t *data, void *arg);
int print_hmond_msg_summary(const char *topic, json_t *data, void *arg);

/* ---- Output formats (output.cpp) --------------------------------------- */

/* Prints value (nothing for NULL) in the chosen format to print_opts->out_file. */
void print_data(const hmonc_print_opts_t *print_opts, json_t *value);

void hmonc_print_parsable_headers(FILE *stream, char **fields);
void hmonc_print_parsable_field_name(FILE *stream, const char *field);
void hmonc_print_parsable_data(FILE *stream, json_t *value, char **fields);
void hmonc_print_parsable_fields(FILE *stream, json_t *value, char **fields);
void hmonc_print_pretty_data(FILE *stream, const char *name, json_t *value, int indent,
                             int indent_width);

/* ---- Field filters (field_filter.cpp) ---------------------------------- */

/*
 * Splits text at the delimiters outside parentheses, cutting it in place.
 * Returns a new NULL-terminated list of new texts (free with free_args), or
 * NULL for no or empty text and for unbalanced parentheses (logged).
 */
char **str2args(char *text, char delim);
void free_args(char **args);

/*
 * Cuts sel at its first "(" so that it holds only the name; returns the
 * list of sub-selectors, or NULL when there is none or when the
 * parentheses do not match (logged).
 */
char **get_sub_args(char *sel);

#endif /* HMONC_H */
