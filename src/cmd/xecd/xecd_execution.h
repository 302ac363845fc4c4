/*
 * Execution of scripts: the process contract run, the statistics of a
 * time-out, the command database and the operations. Internal to xecd.
 */
#ifndef XECD_EXECUTION_H
#define XECD_EXECUTION_H

#include "xecd.h"

#include <sys/resource.h>
#include <sys/types.h>

#include <libcontract.h>

#include <string>
#include <vector>

#ifdef __cplusplus
extern "C" {
#endif

/* One captured stream of a child. */
typedef struct pipe_desc {
    const char *pipe_name;  /* "stdout" or "stderr" */
    int pipe_fd;
    char *pipe_data;
    size_t pipe_datasz;
    size_t pipe_bufsz;
} pipe_desc_t;

/* The descriptor limit scripts run with (the daemon's own at start-up), when xecd_script_nofile_set. */
extern struct rlimit xecd_script_nofile;
extern bool xecd_script_nofile_set;

/* Runs the script with argv in a contract of its own; the execution state. */
xecd_exec_state_t execute_command(xecd_script_t *script, const char **argv, char **out_str, char **err_str,
                                  int *exit_status, xecd_error_t **errors);
int read_pipes(pipe_desc_t *pipes, int n, int initial_timeout, const struct timespec *start, xecd_error_t **errors);
int timeout_remaining(int initial_timeout, const struct timespec *start);

/* Statistics (new references). */
json_t *system_stats_json(void);
json_t *system_load_json(void);
json_t *ps_stats_json(void);
json_t *process_stats_json(pid_t pid);
json_t *process_stats_for_dir_json(const char *pid_dir);
int read_procfile(const char *pid_dir, const char *proc_file, void *buf, size_t size);
json_t *file_tail_json(const char *filename, size_t n_lines);

/* The command database. */
int xecd_db_start_cmd(xecd_state_t *x, const char *request_uuid, const char *name, json_t *args_js,
                      xecd_error_t **errors);
/*
 * As xecd_db_start_cmd with the start time start (a now_str() text), in one
 * transaction with the look-up of the UUID: 0 when the RUNNING record was
 * inserted; 1 when the UUID is recorded already, with that record's state
 * and name in *cmd_statep and *cmd_namep (the caller frees them); -1 after
 * the errors pushed.
 */
int xecd_db_claim_cmd(xecd_state_t *x, const char *request_uuid, const char *name, json_t *args_js,
                      const char *start, char **cmd_statep, char **cmd_namep, xecd_error_t **errors);
int xecd_db_complete_cmd(xecd_state_t *x, const char *request_uuid, xecd_exec_state_t cmd_state, json_t *output_js,
                         xecd_error_t **errors);
int xecd_db_get_cmd(xecd_state_t *x, const char *request_uuid, char **cmd_statep, char **cmd_namep, char **cmd_startp,
                    char **cmd_finishp, json_t **cmd_args_js, json_t **cmd_output_js, json_t **cmd_errors_js,
                    xecd_error_t **errors);
int xecd_db_list_cmds(xecd_state_t *x, const char *name, const char *state, json_t **cmds_js);
int xecd_db_delete_cmd(xecd_state_t *x, const char *request_uuid, const char *state);

/* Starts threads of asynchronous executions (pthread_create; tests replace it). */
extern int (*xecd_thread_creator)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
int xecd_create_thread(pthread_t *thread, const pthread_attr_t *attr, void *(*body)(void *), void *arg);

/* Argument vectors. */
char **argv_from_json_array(json_t *array);
void free_argv(char **argv);
json_t *redacted_argv_json(char **argv, uint32_t mask);

#ifdef __cplusplus
}

/*
 * What one execution knows of itself, from its start to its end. Its
 * execution-log record is built from this alone, so that a finished
 * execution is logged whether or not its database record still exists (a
 * clear with force removes a running one).
 */
struct xecd_exec_record {
    std::string request_uuid;
    std::string name;             /* the script's name */
    json_t *args_js = nullptr;    /* the argument vector, hidden entries masked (a reference of its own) */
    std::string start;            /* the start time, as the database holds it */
    std::string finish;           /* the completion time, as the database holds it; empty before */
    xecd_exec_state_t state = XECD_EXEC_RUNNING;
    json_t *output_js = nullptr;  /* the output object at the completion (a reference of its own) */
    json_t *errors_js = nullptr;  /* the error stack at the completion, as the database holds it */

    xecd_exec_record() = default;
    ~xecd_exec_record();
    xecd_exec_record(const xecd_exec_record &) = delete;
    xecd_exec_record &operator=(const xecd_exec_record &) = delete;
};

/*
 * Completes the execution of record: its finish time, its state, its
 * output (a new reference to output_js) and its error stack as it stands
 * now are kept in record and written to its database record (the errors
 * of that write are pushed after the stack was taken). 0, or -1 after the
 * errors pushed.
 */
int xecd_db_complete_record(xecd_state_t *x, xecd_exec_record &record, xecd_exec_state_t cmd_state,
                            json_t *output_js, xecd_error_t **errors);
/* Appends the execution-log record of a completed execution. */
void log_cmd(xecd_state_t *x, const xecd_exec_record &record);

/* The non-empty entries of a NULL-terminated argv at the positions set in mask (bit n modulo 32). */
std::vector<std::string> hidden_argument_texts(const char *const *argv, uint32_t mask);

/*
 * The hidden arguments of one execution, registered for the masking of
 * its processes' texts under cookie() (0: nothing hidden), which its
 * contract template carries. bind() names the contract: the values stay
 * until the execution has ended (destruction) and that contract is no
 * longer known, so processes that outlive the execution stay masked.
 */
class hidden_arguments {
public:
    explicit hidden_arguments(std::vector<std::string> texts);
    ~hidden_arguments();
    hidden_arguments(const hidden_arguments &) = delete;
    hidden_arguments &operator=(const hidden_arguments &) = delete;
    uint64_t cookie() const { return cookie_; }
    void bind(ctid_t contract);

private:
    uint64_t cookie_ = 0;
    ctid_t contract_ = -1;
};

/*
 * text with every occurrence of each hidden text, and with cut also a
 * beginning of one that ends the text, shown as "********" (one mask per
 * run of masked characters).
 */
std::string mask_hidden_texts(const std::string &text, const std::vector<std::string> &hidden, bool cut);
/*
 * A process-information text (a field of field_size bytes, cut short when
 * it fills the field) of a process of the given contract (-1: of none), as
 * reports show it: masked with the hidden arguments of the execution whose
 * contract it is, and only with those (the mask alone when they are no
 * longer known, and for a contract this daemon did not start, CT_FOREIGN);
 * a character that the cut split is left out and any other byte outside
 * valid UTF-8 shows as U+FFFD.
 */
std::string process_text(ctid_t contract, const char *field, size_t field_size);
#endif

#endif
