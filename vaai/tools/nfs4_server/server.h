/*
 * The test NFSv4.0 server: one exported directory served as "/", the
 * operations that the plug-in's catalogue sends, the appliance's two
 * extension operations, fault rules and a JSON trace of every request.
 */
#ifndef NFS4_SERVER_SERVER_H
#define NFS4_SERVER_SERVER_H

#include <stdint.h>
#include <stdio.h>

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <jansson.h>

#include "settings.h"
#include "xdr_buf.h"

/* One JSON line per request, flushed before the answer. */
class trace_log {
public:
    explicit trace_log(FILE *f) : f_(f) {}
    void write(json_t *line);

private:
    std::mutex mu_;
    FILE *f_;
};

/*
 * Open-owner and open state (RFC 7530 seqid and stateid rules). An owner
 * keeps the answer that its last seqid operation (OPEN, OPEN_CONFIRM,
 * OPEN_DOWNGRADE or CLOSE) got, so that the same operation sent again with
 * the same seqid (a client resending after a lost answer) gets that answer
 * instead of running twice: the same operation on the same current file
 * handle (an OPEN names its file in that directory) with the same encoded
 * arguments. The errors after which the seqid stays as it was leave the
 * kept answer as it was too.
 */
struct seqid_answer {
    uint32_t op = 0;
    uint64_t on = 0;       /* the current file handle it ran on: a path index */
    std::string args;      /* its encoded arguments */
    uint32_t status = 0;
    xdr_writer body;       /* its result after the status, on success */
    uint64_t file = 0;     /* the current file handle it leaves: a path index */
};
struct open_owner_state {
    bool confirmed = false;
    uint32_t last_seqid = 0;
    std::optional<seqid_answer> last;
};
struct open_state {
    std::string owner_key;
    uint64_t file = 0;
    uint32_t seqid = 0;
    uint32_t share_access = 0, share_deny = 0;
    bool closed = false;   /* kept after CLOSE, so that a resent CLOSE finds its owner */
};
struct client_record {
    std::string id, verifier, confirm;
    uint64_t clientid = 0;
    bool confirmed = false;
};

class fs_state {
public:
    explicit fs_state(int rootfd);
    int rootfd() const { return rootfd_; }

    /* Handles: 16 bytes, a fixed prefix and the path's index. */
    std::string handle_of(const std::string &path);
    /* 0, or an NFS status for a malformed or unknown handle. */
    uint32_t path_of(const std::string &fh, std::string *path);
    std::string path_by_id(uint64_t id);
    uint64_t id_of(const std::string &path);

    std::mutex mu;   /* guards the tables below */
    std::map<std::string, client_record> clients_by_id;
    std::map<uint64_t, std::string> client_ids;       /* clientid -> id text */
    std::map<std::string, open_owner_state> owners;   /* clientid:owner */
    std::map<std::string, open_state> opens;          /* stateid other */
    uint64_t next_clientid = 1;
    uint64_t next_state = 1;
    uint64_t next_confirm = 1;
    char write_verifier[8];

private:
    int rootfd_;
    std::mutex handles_mu_;
    std::vector<std::string> paths_;
    std::map<std::string, uint64_t> ids_;
};

class nfs_server {
public:
    nfs_server(fs_state &fs, settings_store &settings, trace_log &trace)
        : fs_(fs), settings_(settings), trace_(trace) {}
    /*
     * misaddressed: out is the answer under another transaction id, sent now
     * and every *resend_ms (0: back to back). empty_fragments: in place of an
     * answer, empty fragments that never end a record, back to back, until
     * the connection ends.
     */
    enum class outcome { reply, drop, silent, misaddressed, empty_fragments };
    /* One RPC call record of connection conn; the reply record goes to out. */
    outcome handle(const std::vector<uint8_t> &call, uint64_t conn, xdr_writer &out, uint64_t *resend_ms);

private:
    fs_state &fs_;
    settings_store &settings_;
    trace_log &trace_;
};

/* Opens path (relative to the root, "" for the root itself) beneath rootfd, never outside. */
int open_beneath(int rootfd, const std::string &path, int flags, unsigned mode);

/* The server's COPY routine: copies up to count bytes; bytes copied, or -errno. */
int64_t server_copy(int src_fd, int dst_fd, uint64_t src_off, uint64_t dst_off, uint64_t count,
                    uint32_t stable);

#endif
