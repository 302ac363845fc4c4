/*
 * The test server's settings, $PLATFORM_ROOT/platform/nfs_server.json, read
 * before each request: the version it reports, whether it knows the
 * extension operations, how COPY and GETATTR answer, and fault rules.
 * A changed content restarts the rules and their counters (docs/nfs_server.md).
 */
#ifndef NFS4_SERVER_SETTINGS_H
#define NFS4_SERVER_SETTINGS_H

#include <stdint.h>

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

struct fault_rule {
    std::string op;    /* operation name ("PUTFH", "COPY", "NULL", ...), or empty */
    std::string tag;   /* compound tag, or empty */
    uint64_t after = 0;
    std::optional<uint64_t> times;   /* absent: every match after `after` */
    /* One action. */
    std::optional<uint32_t> status;
    bool drop = false;
    bool silent = false;
    std::optional<uint64_t> delay_ms;
    std::string rpc_error;   /* "PROG_UNAVAIL", "PROG_MISMATCH", "PROC_UNAVAIL", "GARBAGE_ARGS", "SYSTEM_ERR",
                                "AUTH_ERROR" */
    std::string lose;        /* run, then the answer lost: "drop" or "silent" */
    std::optional<uint64_t> other_xid_ms;   /* run, answered under xid + 1 now and every this many ms (0: back to back) */
    bool empty_fragments = false;           /* run, then empty fragments back to back in place of the answer */
    /* Beside the action (or alone): the body of the accepted answers' AUTH_NONE verifier. */
    std::optional<uint32_t> verifier_bytes;
    /* Counters. */
    uint64_t matched = 0;
    uint64_t acted = 0;
};

struct server_settings {
    std::string version_text = "3.7.11";
    uint32_t version_major = 3, version_minor = 7, version_point = 11;
    bool extension = true;
    std::optional<uint64_t> copy_max_count;
    std::optional<uint64_t> copy_claimed_count;   /* the count every COPY answers, whatever it copied */
    uint32_t copy_committed = 2;   /* FILE_SYNC4 */
    std::optional<uint32_t> mask_words;
    std::set<uint32_t> omit;
    std::optional<uint64_t> space_freed;
    std::vector<fault_rule> faults;
};

/* What the rules decided for one request. */
struct fault_decision {
    std::string key;              /* action taken first ("drop", "status", ...), or empty */
    bool drop = false;
    bool silent = false;
    uint64_t delay_ms = 0;
    std::string rpc_error;
    std::string lose;             /* the request runs, then its answer is lost this way */
    std::optional<uint64_t> other_xid_ms;   /* the request runs, then its answer goes out under another id */
    bool empty_fragments = false;           /* the request runs, then the connection sends empty fragments */
    uint32_t verifier_bytes = 0;  /* body of the AUTH_NONE verifier of an accepted answer */
    std::vector<std::optional<uint32_t>> op_status;   /* per operation */
};

class settings_store {
public:
    explicit settings_store(std::string path) : path_(std::move(path)) {}
    /* Rereads the file; returns a copy of the settings (without counters). */
    server_settings current();
    /*
     * Applies the rules to one request: proc 0 (ops empty, name "NULL") or
     * a COMPOUND with these operation names and tag.
     */
    fault_decision decide(int proc, const std::string &tag, const std::vector<std::string> &ops);

private:
    void reload_locked();
    std::mutex mu_;
    std::string path_;
    std::string content_;
    bool loaded_ = false;
    server_settings settings_;
};

/* RFC 7530's operation names, "COPY", "ORVAVERSION", or the number. */
std::string op_name(uint32_t op);

#endif
