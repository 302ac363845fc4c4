// The command database: one SQLite table CMDS holding every execution by its
// request UUID, so that an asynchronous result can be fetched later and an
// execution interrupted by a restart is recognisable ("LOST").
//
// One connection in serialised mode serves every thread; the delete opens
// its own beside it. Every call runs whole under one lock, the delete with
// its connection too: no statement of one call is open while another call
// runs, so no read of the shared connection is still open when a write
// begins on it (a write that starts inside a read transaction on an older
// snapshot gets SQLITE_BUSY at once, without the busy handler). Every write
// is a transaction begun with BEGIN IMMEDIATE, so it takes the write lock
// before it reads anything and the busy handler waits for that lock; a busy
// answer that still comes (another process on the file) is retried until
// the busy time-out has passed. A call that comes after the close does
// nothing and says so. Every value is bound as a parameter: no client text
// ever enters a statement's source. Debug lines show each statement with
// its purpose and its text with the placeholders.

#include "xecd.h"
#include "xecd_execution.h"
#include "xecd_services.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

#include <plat_fileio.h>
#include <sqlite3.h>

namespace {

const int busy_timeout_ms = 10000;

const char create_sql[] =
    "CREATE TABLE IF NOT EXISTS CMDS (    REQUEST_UUID TEXT PRIMARY KEY NOT NULL,    NAME TEXT NOT NULL,    "
    "STATE TEXT NOT NULL,    ARGS TEXT NOT NULL,    START_TIME TEXT NOT NULL,    RESULT TEXT,    ERRORS TEXT,    "
    "FINISH_TIME TEXT);";
const char lost_sql[] = "UPDATE CMDS SET STATE = ? WHERE STATE IS ?";
const char insert_sql[] =
    "INSERT INTO CMDS (    REQUEST_UUID,    NAME,    STATE,    ARGS,    START_TIME) VALUES (?, ?, ?, ?, ?);";
const char complete_sql[] =
    "UPDATE CMDS SET RESULT = ?, ERRORS= ?, STATE = ?, FINISH_TIME = ? WHERE REQUEST_UUID IS ?";
const char select_sql[] = "SELECT * FROM CMDS WHERE REQUEST_UUID = ? LIMIT 1;";
const char claim_sql[] = "SELECT STATE, NAME FROM CMDS WHERE REQUEST_UUID = ? LIMIT 1;";
const char delete_sql[] = "DELETE FROM CMDS WHERE REQUEST_UUID IS ? AND NOT STATE IS ?";
const char wal_sql[] = "PRAGMA journal_mode=WAL;";
const char synchronous_sql[] = "PRAGMA synchronous=FULL;";

// Held by every call for its whole run, and by the close. Never destroyed.
std::mutex &db_lock = *new std::mutex;

sqlite3 *db_of(xecd_state_t *x)
{
    return static_cast<sqlite3 *>(x->xecd_cmd_db);
}

// True when the connection is open; says so when it is not.
bool db_open(xecd_state_t *x, const char *request_uuid)
{
    if (db_of(x) != nullptr)
        return true;
    INFO_MSG(INFO_WARN, "Command database is closed: record %s is left as it is\n", request_uuid);
    return false;
}

void show(const char *purpose, const char *sql)
{
    DEBUG_MSG(XECD_DEBUG_DB, "%s", purpose);
    DEBUG_MSG(XECD_DEBUG_DB, "    %s\n", sql);
}

// The shared connection keeps its statements prepared, by their texts, for
// as long as it is open: preparing the same few statements again for every
// execution costs more than the writes themselves. Reached under db_lock
// only; every kept statement is finalized before the connection closes.
struct kept_statements {
    sqlite3 *db = nullptr;
    std::unordered_map<std::string, sqlite3_stmt *> by_text;

    void finalize_all()
    {
        for (auto &kept : by_text)
            sqlite3_finalize(kept.second);
        by_text.clear();
        db = nullptr;
    }
};

kept_statements &kept = *new kept_statements;

// A prepared statement with its texts bound in order (NULL binds SQL NULL).
// On the shared connection it is a kept one, reset when done and its values
// let go (an output can be large); on any other it is finalized.
struct statement {
    sqlite3_stmt *stmt = nullptr;
    bool reused = false;

    statement(sqlite3 *db, const char *sql, std::initializer_list<const char *> values)
    {
        if (!prepare(db, sql))
            return;
        int i = 1;
        for (const char *v : values) {
            if (v != nullptr)
                sqlite3_bind_text(stmt, i, v, -1, SQLITE_TRANSIENT);
            else
                sqlite3_bind_null(stmt, i);
            i++;
        }
    }
    ~statement()
    {
        if (!reused) {
            sqlite3_finalize(stmt);
            return;
        }
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
    }
    statement(const statement &) = delete;
    statement &operator=(const statement &) = delete;

private:
    bool prepare(sqlite3 *db, const char *sql)
    {
        if (db != kept.db) {
            if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK)
                return true;
            stmt = nullptr;
            return false;
        }
        auto found = kept.by_text.find(sql);
        if (found == kept.by_text.end()) {
            if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) {
                stmt = nullptr;
                return false;
            }
            found = kept.by_text.emplace(sql, stmt).first;
        }
        stmt = found->second;
        reused = true;
        return true;
    }
};

bool busy(int rc)
{
    return (rc & 0xff) == SQLITE_BUSY;
}

// Runs attempt() again while it answers SQLITE_BUSY and the busy time-out,
// counted from the first attempt, has not passed; its last answer.
int retry_busy(const std::function<int()> &attempt)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(busy_timeout_ms);
    int pause_ms = 1;
    for (;;) {
        int rc = attempt();
        if (!busy(rc) || std::chrono::steady_clock::now() >= deadline)
            return rc;
        sqlite3_sleep(pause_ms);
        pause_ms = pause_ms < 64 ? pause_ms * 2 : pause_ms;
    }
}

// One step of a statement, repeated from its start while it is busy.
int step(sqlite3_stmt *stmt)
{
    return retry_busy([stmt] {
        int rc = sqlite3_step(stmt);
        if (busy(rc))
            sqlite3_reset(stmt);
        return rc;
    });
}

// Runs one statement to its end; SQLITE_DONE or the error code.
int run(sqlite3 *db, const char *sql, std::initializer_list<const char *> values)
{
    statement s(db, sql, values);
    if (s.stmt == nullptr)
        return sqlite3_errcode(db);
    int rc;
    while ((rc = sqlite3_step(s.stmt)) == SQLITE_ROW)
        ;
    return rc;
}

// The outcome of a write: SQLITE_DONE, or the error code with its message.
struct outcome {
    int rc = SQLITE_DONE;
    std::string message;
    bool ok() const { return rc == SQLITE_DONE; }
};

// Runs body() in a transaction begun as a writer, committed when body gives
// SQLITE_DONE (or SQLITE_ROW: nothing written, the answer kept), rolled back
// otherwise; the whole transaction is tried again while it is busy.
outcome transaction(sqlite3 *db, const std::function<int()> &body)
{
    outcome out;
    out.rc = retry_busy([&] {
        int rc = run(db, "BEGIN IMMEDIATE;", {});
        if (rc != SQLITE_DONE) {
            out.message = sqlite3_errmsg(db);
            return rc;
        }
        rc = body();
        if (rc == SQLITE_DONE || rc == SQLITE_ROW) {
            int commit = run(db, "COMMIT;", {});
            if (commit == SQLITE_DONE)
                return rc;
            rc = commit;
        }
        out.message = sqlite3_errmsg(db);
        run(db, "ROLLBACK;", {});
        return rc;
    });
    return out;
}

// One write statement in a transaction of its own.
outcome write(sqlite3 *db, const char *sql, std::initializer_list<const char *> values)
{
    return transaction(db, [&] { return run(db, sql, values); });
}

// Gives the open file mode 0600 unless it has it; false with errno.
bool tighten(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 && ((st.st_mode & 07777) == 0600 || fchmod(fd, 0600) == 0);
}

// The database file and its journal files (the write-ahead log, its index,
// a rollback journal) are the daemon's alone: an unfetched result is no
// other user's to read. The file is made 0600 before SQLite opens it
// (SQLite gives each journal file the mode of its database), and an older
// one, with the journal files it left, is tightened. Every mode is set
// through a descriptor of a regular file opened without following a final
// link: a link at the database's path (which SQLite would follow) fails the
// open (ELOOP) and nothing it points at is changed; a FIFO or a device
// there fails it too (EINVAL), and a link or a special file at a journal's
// path is left to SQLite, which never follows one there. Called before any
// connection is open: closing a descriptor of the file drops every lock
// that the process holds on it. 0, or -1 with errno.
int make_private(const char *path)
{
    int fd = plat::open_regular(path, O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
    if (fd < 0)
        return -1;
    int rc = tighten(fd) ? 0 : -1;
    int err = errno;
    close(fd);
    for (const char *suffix : {"-wal", "-shm", "-journal"}) {
        std::string journal = std::string(path) + suffix;
        int jfd = rc == 0 ? plat::open_regular(journal, O_RDONLY | O_NOFOLLOW) : -1;
        if (jfd >= 0 && !tighten(jfd)) {
            rc = -1;
            err = errno;
        }
        if (jfd >= 0)
            close(jfd);
    }
    errno = err;
    return rc;
}

// Every connection syncs each commit before it returns (synchronous FULL):
// a record, once written, survives a crash of the machine as well.
int open_db(const char *path, sqlite3 **db)
{
    int rc = sqlite3_open_v2(path, db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
    if (rc != SQLITE_OK)
        return rc;
    sqlite3_busy_timeout(*db, busy_timeout_ms);
    return sqlite3_exec(*db, synchronous_sql, nullptr, nullptr, nullptr);
}

// Write-ahead logging: a commit appends to the log and syncs it once,
// where a rollback journal costs a journal file, four syncs and an unlink
// (on a disk each sync is milliseconds, several times a trivial script).
// The mode is kept in the file; a file system that cannot share the log's
// index keeps the rollback journal, with a Warning.
void use_wal(sqlite3 *db)
{
    show("Journal mode:\n", wal_sql);
    statement s(db, wal_sql, {});
    const char *mode = nullptr;
    if (s.stmt != nullptr && step(s.stmt) == SQLITE_ROW)
        mode = reinterpret_cast<const char *>(sqlite3_column_text(s.stmt, 0));
    if (mode == nullptr || strcmp(mode, "wal") != 0)
        INFO_MSG(INFO_WARN, "Command database keeps journal mode %s: %s\n", mode != nullptr ? mode : "(unknown)",
                 sqlite3_errmsg(db));
}

char *compact(json_t *value)
{
    return value != nullptr ? json_dumps(value, JSON_COMPACT | JSON_ENCODE_ANY) : nullptr;
}

// LIKE or NOT LIKE with the pattern (a leading "!" negates).
const char *like(const char *pattern, const char **text)
{
    if (pattern != nullptr && pattern[0] == '!') {
        *text = pattern + 1;
        return "NOT ";
    }
    *text = pattern != nullptr ? pattern : "%";
    return "";
}

int copy_column(sqlite3_stmt *s, int col, char **out, const char *failure, xecd_error_t **errors)
{
    if (out == nullptr || sqlite3_column_type(s, col) == SQLITE_NULL)
        return 0;
    *out = strdup(reinterpret_cast<const char *>(sqlite3_column_text(s, col)));
    if (*out == nullptr) {
        set_err(INFO_ERROR, errors, ENOMEM, nullptr, "%s", failure);
        return -1;
    }
    return 0;
}

int parse_column(sqlite3_stmt *s, int col, json_t **out, const char *failure, const char *uuid,
                 xecd_error_t **errors)
{
    if (out == nullptr || sqlite3_column_type(s, col) == SQLITE_NULL)
        return 0;
    json_error_t error;
    *out = json_loads(reinterpret_cast<const char *>(sqlite3_column_text(s, col)), JSON_DECODE_ANY, &error);
    if (*out == nullptr) {
        set_err(INFO_ERROR, errors, EIO, nullptr, failure, uuid, error.text);
        return -1;
    }
    return 0;
}

// Inserts the RUNNING record started at start; with claim set, only when
// no record of the UUID exists, whose state and name it then returns (1).
// 0 inserted, -1 after the errors pushed.
int insert_cmd(xecd_state_t *x, const char *request_uuid, const char *name, json_t *args_js, const char *start,
               bool claim, char **cmd_statep, char **cmd_namep, xecd_error_t **errors)
{
    std::lock_guard<std::mutex> lock(db_lock);
    if (!db_open(x, request_uuid))
        return -1;
    char *args = compact(args_js);
    if (args == nullptr) {
        set_err(INFO_ERROR, errors, ENOMEM, nullptr, "Failed to serialise args for %s", request_uuid);
        return -1;
    }
    int rc = -1;
    if (start == nullptr) {
        set_err(INFO_ERROR, errors, ENOMEM, nullptr, "Failed to create start time for %s", request_uuid);
    } else {
        sqlite3 *db = db_of(x);
        std::string state, recorded_name;
        outcome done = transaction(db, [&] {
            if (claim) {
                statement found(db, claim_sql, {request_uuid});
                if (found.stmt == nullptr)
                    return sqlite3_errcode(db);
                int step_rc = sqlite3_step(found.stmt);
                if (step_rc == SQLITE_ROW) {
                    state = reinterpret_cast<const char *>(sqlite3_column_text(found.stmt, 0));
                    recorded_name = reinterpret_cast<const char *>(sqlite3_column_text(found.stmt, 1));
                    return SQLITE_ROW;
                }
                if (step_rc != SQLITE_DONE)
                    return step_rc;
            }
            show("Add command to DB:\n", insert_sql);
            return run(db, insert_sql, {request_uuid, name, xecd_exec_res_str(XECD_EXEC_RUNNING), args, start});
        });
        if (done.rc == SQLITE_ROW) {
            *cmd_statep = strdup(state.c_str());
            *cmd_namep = strdup(recorded_name.c_str());
            if (*cmd_statep == nullptr || *cmd_namep == nullptr)
                set_err(INFO_ERROR, errors, ENOMEM, nullptr, "Failed to set state");
            else
                rc = 1;
        } else if (!done.ok()) {
            set_err(INFO_ERROR, errors, EIO, nullptr, "Failed to execute insertion: %s", done.message.c_str());
        } else {
            rc = 0;
        }
    }
    free(args);
    return rc;
}

} // namespace

xecd_exec_record::~xecd_exec_record()
{
    json_decref(args_js);
    json_decref(output_js);
    json_decref(errors_js);
}

int xecd_db_complete_record(xecd_state_t *x, xecd_exec_record &record, xecd_exec_state_t cmd_state,
                            json_t *output_js, xecd_error_t **errors)
{
    const char *uuid = record.request_uuid.c_str();
    record.state = cmd_state;
    json_decref(record.output_js);
    record.output_js = json_incref(output_js);
    json_decref(record.errors_js);
    record.errors_js = error_stack_json(*errors);
    char *finish = now_str();
    if (finish == nullptr) {
        set_err(INFO_ERROR, errors, ENOMEM, nullptr, "Failed to create finish time for %s", uuid);
        return -1;
    }
    record.finish = finish;
    free(finish);
    char *output = compact(output_js);
    char *errs = compact(record.errors_js);
    int rc = -1;
    if (output == nullptr) {
        set_err(INFO_ERROR, errors, ENOMEM, nullptr, "Failed to serialise output for %s", uuid);
    } else if (errs == nullptr) {
        set_err(INFO_ERROR, errors, ENOMEM, nullptr, "Failed to serialise errors for %s", uuid);
    } else {
        std::lock_guard<std::mutex> lock(db_lock);
        if (db_open(x, uuid)) {
            show("Set command to complete:\n", complete_sql);
            outcome done = write(db_of(x), complete_sql,
                                 {output, errs, xecd_exec_res_str(cmd_state), record.finish.c_str(), uuid});
            if (!done.ok())
                set_err(INFO_ERROR, errors, EIO, nullptr, "Failed to execute insertion: %s", done.message.c_str());
            else
                rc = 0;
        }
    }
    free(output);
    free(errs);
    return rc;
}

void log_cmd(xecd_state_t *, const xecd_exec_record &record)
{
    const char *uuid = record.request_uuid.c_str();
    json_t *log = nullptr;
    if (!record.finish.empty())
        log = json_pack("{s:s,s:s,s:O,s:s,s:s,s:O,s:O,s:s}", "UUID", uuid, "name", record.name.c_str(), "argv",
                        record.args_js, "state", xecd_exec_res_str(record.state), "startTime", record.start.c_str(),
                        "output", record.output_js, "errors", record.errors_js, "finishTime", record.finish.c_str());
    if (log == nullptr)
        INFO_MSG(INFO_ERROR, "Unable to construct log for %s\n", uuid);
    else
        exec_log_json(log);
    json_decref(log);
}

extern "C" {

int xecd_cmd_db_open(xecd_state_t *x)
{
    sqlite3 *db = nullptr;
    if (make_private(x->cmd_db_filename) != 0) {
        std::string why = plat::read_error_text(errno);
        INFO_MSG(INFO_ERROR, "Failed to open command database: %s\n", why.c_str());
        return -1;
    }
    if (open_db(x->cmd_db_filename, &db) != SQLITE_OK) {
        INFO_MSG(INFO_ERROR, "Failed to open command database: %s\n", db != nullptr ? sqlite3_errmsg(db) : "no memory");
        sqlite3_close(db);
        return -1;
    }
    use_wal(db);
    show("Create table:\n", create_sql);
    outcome created = write(db, create_sql, {});
    if (!created.ok()) {
        INFO_MSG(INFO_ERROR, "Failed to create cmds table: %s\n", created.message.c_str());
        sqlite3_close(db);
        return -1;
    }
    show("Marking previously running jobs as lost:\n", lost_sql);
    outcome lost = write(db, lost_sql, {xecd_exec_res_str(XECD_EXEC_LOST), xecd_exec_res_str(XECD_EXEC_RUNNING)});
    if (!lost.ok()) {
        INFO_MSG(INFO_ERROR, "Failed to update table: %s\n", lost.message.c_str());
        sqlite3_close(db);
        return -1;
    }
    std::lock_guard<std::mutex> lock(db_lock);
    x->xecd_cmd_db = db;
    kept.db = db;
    return 0;
}

int xecd_cmd_db_close(xecd_state_t *x)
{
    std::lock_guard<std::mutex> lock(db_lock);
    sqlite3 *db = db_of(x);
    x->xecd_cmd_db = nullptr;
    if (db == kept.db)
        kept.finalize_all();
    if (db != nullptr && sqlite3_close(db) != SQLITE_OK) {
        INFO_MSG(INFO_ERROR, "Failed to close DB\n");
        return -1;
    }
    return 0;
}

int xecd_db_start_cmd(xecd_state_t *x, const char *request_uuid, const char *name, json_t *args_js,
                      xecd_error_t **errors)
{
    char *start = now_str();
    int rc = insert_cmd(x, request_uuid, name, args_js, start, false, nullptr, nullptr, errors);
    free(start);
    return rc;
}

int xecd_db_claim_cmd(xecd_state_t *x, const char *request_uuid, const char *name, json_t *args_js,
                      const char *start, char **cmd_statep, char **cmd_namep, xecd_error_t **errors)
{
    *cmd_statep = *cmd_namep = nullptr;
    return insert_cmd(x, request_uuid, name, args_js, start, true, cmd_statep, cmd_namep, errors);
}

int xecd_db_complete_cmd(xecd_state_t *x, const char *request_uuid, xecd_exec_state_t cmd_state, json_t *output_js,
                         xecd_error_t **errors)
{
    xecd_exec_record record;
    record.request_uuid = request_uuid;
    return xecd_db_complete_record(x, record, cmd_state, output_js, errors);
}

int xecd_db_get_cmd(xecd_state_t *x, const char *request_uuid, char **cmd_statep, char **cmd_namep, char **cmd_startp,
                    char **cmd_finishp, json_t **cmd_args_js, json_t **cmd_output_js, json_t **cmd_errors_js,
                    xecd_error_t **errors)
{
    std::lock_guard<std::mutex> lock(db_lock);
    if (!db_open(x, request_uuid))
        return -1;
    sqlite3 *db = db_of(x);
    DEBUG_MSG(XECD_DEBUG_DB, "Find UUID %s:\n", request_uuid);
    DEBUG_MSG(XECD_DEBUG_DB, "    %s\n", select_sql);
    statement s(db, select_sql, {request_uuid});
    if (s.stmt == nullptr) {
        set_err(INFO_ERROR, errors, EIO, nullptr, "Failed to compile select: %s", sqlite3_errmsg(db));
        return -1;
    }
    int rc = step(s.stmt);
    if (rc == SQLITE_DONE) {
        DEBUG_MSG(XECD_DEBUG_DB, "SQL %s returned no data\n", select_sql);
        return -1;
    }
    if (rc != SQLITE_ROW) {
        INFO_MSG(INFO_ERROR, "SQL select for get failed: %s\n", sqlite3_errmsg(db));
        set_err(INFO_ERROR, errors, ENOENT, nullptr, "No operation '%s'", request_uuid);
        return -1;
    }
    DEBUG_MSG(XECD_DEBUG_DB, "Found record for %s (%s) in state %s\n", request_uuid,
              reinterpret_cast<const char *>(sqlite3_column_text(s.stmt, 1)),
              reinterpret_cast<const char *>(sqlite3_column_text(s.stmt, 2)));
    // Columns: REQUEST_UUID, NAME, STATE, ARGS, START_TIME, RESULT, ERRORS, FINISH_TIME.
    if (copy_column(s.stmt, 2, cmd_statep, "Failed to set state", errors) != 0 ||
        copy_column(s.stmt, 1, cmd_namep, "Failed to set name", errors) != 0 ||
        copy_column(s.stmt, 4, cmd_startp, "Failed to set start time", errors) != 0 ||
        parse_column(s.stmt, 3, cmd_args_js, "Unable to load args for %s: %s", request_uuid, errors) != 0 ||
        parse_column(s.stmt, 5, cmd_output_js, "Unable to load results for %s: %s", request_uuid, errors) != 0 ||
        parse_column(s.stmt, 6, cmd_errors_js, "Unable to load results for %s: %s", request_uuid, errors) != 0 ||
        copy_column(s.stmt, 7, cmd_finishp, "Failed to set finish time", errors) != 0)
        return -1;
    return 0;
}

int xecd_db_list_cmds(xecd_state_t *x, const char *name, const char *state, json_t **cmds_js)
{
    *cmds_js = nullptr;
    std::lock_guard<std::mutex> lock(db_lock);
    if (!db_open(x, "(list)"))
        return -1;
    json_t *cmds = json_object();
    if (cmds == nullptr) {
        INFO_MSG(INFO_ERROR, "Failed to create command UUID array\n");
        return -1;
    }
    const char *name_pattern, *state_pattern;
    const char *name_not = like(name, &name_pattern), *state_not = like(state, &state_pattern);
    char sql[160];
    snprintf(sql, sizeof(sql), "SELECT REQUEST_UUID,STATE FROM CMDS WHERE NAME %sLIKE ? AND STATE %sLIKE ?;",
             name_not, state_not);
    show("List command:\n", sql);
    sqlite3 *db = db_of(x);
    statement s(db, sql, {name_pattern, state_pattern});
    if (s.stmt == nullptr) {
        INFO_MSG(INFO_ERROR, "Failed to compile select: %s\n", sqlite3_errmsg(db));
        json_decref(cmds);
        return -1;
    }
    int rc;
    while ((rc = step(s.stmt)) == SQLITE_ROW) {
        const char *uuid = reinterpret_cast<const char *>(sqlite3_column_text(s.stmt, 0));
        const char *st = reinterpret_cast<const char *>(sqlite3_column_text(s.stmt, 1));
        if (json_object_set_new(cmds, uuid, json_string(st)) != 0) {
            INFO_MSG(INFO_ERROR, "Unable to append command UUID array\n");
            json_decref(cmds);
            return -1;
        }
    }
    if (rc != SQLITE_DONE) {
        INFO_MSG(INFO_ERROR, "SQL select for list failed: %s\n", sqlite3_errmsg(db));
        json_decref(cmds);
        return -1;
    }
    *cmds_js = cmds;
    return 0;
}

int xecd_db_delete_cmd(xecd_state_t *x, const char *request_uuid, const char *state)
{
    std::lock_guard<std::mutex> lock(db_lock);
    if (!db_open(x, request_uuid))
        return -1;
    sqlite3 *db = nullptr;
    if (open_db(x->cmd_db_filename, &db) != SQLITE_OK) {
        INFO_MSG(INFO_ERROR, "Failed to open command database: %s\n", db != nullptr ? sqlite3_errmsg(db) : "no memory");
        sqlite3_close(db);
        return -1;
    }
    show("Deleteing command:\n", delete_sql);
    int rc = -1;
    outcome done = write(db, delete_sql, {request_uuid, state});
    if (!done.ok())
        INFO_MSG(INFO_ERROR, "Failed to delete '%s': %s\n", request_uuid, done.message.c_str());
    else if (sqlite3_changes(db) < 1)
        INFO_MSG(INFO_ERROR, "Unable to delete '%s'\n", request_uuid);
    else
        rc = 0;
    sqlite3_close(db);
    return rc;
}

} // extern "C"
