/*
 * sedvaultctl: the self-encrypting drive library from the command line,
 * for people and tests, on the machine named by PLATFORM_ROOT. Each
 * sub-command calls one library function and prints its result as one
 * line: a status as "<code> <text>", a number for calls answering 0, 1 or
 * -1, "true" or "false" for a boolean. Exit status: 0 for a result of 0 or
 * true, 1 otherwise, 2 for a bad command line. Secrets (passcodes, PSIDs)
 * are read from standard input, one per line, and never printed.
 */
#ifndef SEDVAULTCTL_H
#define SEDVAULTCTL_H

#include <cstdint>
#include <optional>
#include <string>

/* One command line after the sub-command's name: its options, then its arguments. */
struct invocation {
    char **args;
    int nargs;
    bool p = false; /* -p: a passcode line on standard input */
    bool a = false; /* -a: accept an image without its passcode */
    bool f = false; /* -f: the passcode is forgotten */
};

struct sedvaultctl_command {
    const char *name;
    int min_args;
    int max_args;                         /* -1: no limit */
    const char *options;                  /* the option letters it takes */
    int (*run)(const invocation &inv);    /* returns the exit status */
    const char *usage;
};

/* Prints a status as "<code> <text>" (-1 as a number); the exit status for it. */
int print_status(int status);
/* Prints a number; the exit status for it (0 for 0). */
int print_number(int value);
/* Prints true or false; exit 0 for true. */
int print_bool(int value);
/* Prints a flag as 0 or 1. */
inline int flag(int b) { return b ? 1 : 0; }

/*
 * The next secret line of standard input, without its line feed; nothing
 * when there is none. A line over 1024 bytes is refused (exits 2).
 */
std::optional<std::string> read_secret_line();
/* The -p passcode (empty when -p is not given); exits 2 when -p finds no line. */
std::string passcode_of(const invocation &inv);
/* A passcode's bytes for the library: null when empty. */
inline const uint8_t *bytes_of(const std::string &s)
{
    return s.empty() ? nullptr : reinterpret_cast<const uint8_t *>(s.data());
}

/* The sub-commands, one file per family of calls. */
int cmd_status(const invocation &inv);
int cmd_status_ext(const invocation &inv);
int cmd_supported(const invocation &inv);
int cmd_text(const invocation &inv);
int cmd_initialized(const invocation &inv);
int cmd_create_keyfile(const invocation &inv);
int cmd_status_all(const invocation &inv);
int cmd_cache_exists(const invocation &inv);
int cmd_cache_create(const invocation &inv);
int cmd_cache_refresh(const invocation &inv);

int cmd_enable(const invocation &inv);
int cmd_disable(const invocation &inv);
int cmd_lock(const invocation &inv);
int cmd_unlock(const invocation &inv);
int cmd_unlock_all(const invocation &inv);
int cmd_revert(const invocation &inv);
int cmd_reset(const invocation &inv);

int cmd_sanitize(const invocation &inv);
int cmd_sanitize_all(const invocation &inv);
int cmd_pool_state(const invocation &inv);

int cmd_change_keys(const invocation &inv);
int cmd_passcode_status(const invocation &inv);
int cmd_passcode_enable(const invocation &inv);
int cmd_passcode_disable(const invocation &inv);
int cmd_passcode_change(const invocation &inv);
int cmd_export_key(const invocation &inv);
int cmd_import_key(const invocation &inv);
int cmd_key_valid(const invocation &inv);
int cmd_import_required(const invocation &inv);

#endif
