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

struct sedvaultctl_command {
    const char *name;
    int nargs;                      /* arguments after the name */
    int (*run)(char **args);        /* returns the exit status */
    const char *usage;
};

/* Prints a status as "<code> <text>"; the exit status for it. */
int print_status(int status);
/* Prints a number; the exit status for it (0 for 0). */
int print_number(int value);
/* Prints a flag as 0 or 1. */
inline int flag(int b) { return b ? 1 : 0; }

/* The sub-commands, one file per family of calls. */
int cmd_status(char **args);
int cmd_status_ext(char **args);
int cmd_supported(char **args);
int cmd_text(char **args);
int cmd_initialized(char **args);
int cmd_create_keyfile(char **args);
int cmd_status_all(char **args);
int cmd_cache_exists(char **args);
int cmd_cache_create(char **args);
int cmd_cache_refresh(char **args);

#endif
