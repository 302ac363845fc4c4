/*
 * Reading nfs_server.json and applying its fault rules.
 *
 * The file is read whole before each request; when its content differs
 * from the last one, it is parsed again and every rule's counters start
 * from zero. A file that cannot be parsed is reported on standard error and
 * the defaults hold until it changes again. A rule counts every operation
 * of a request that it matches (or the request itself for a tag-only rule
 * and for NULL), lets `after` matches pass and acts on the next `times`.
 */
#include "settings.h"

#include <stdio.h>

#include <fstream>
#include <sstream>

#include <jansson.h>

#include "plat/machine_file.h"

namespace {

using plat::machine_file_fail;

// Drops the JSON root on scope exit, including when a failed check throws halfway through parse().
// json_decref() accepts null, so a holder around a failed json_loads() is fine. Values from
// json_object_get() are borrowed from this root and must not be released on their own.
struct json_holder {
    json_t *j;
    ~json_holder() { json_decref(j); }
};

// Maps the NFS names to their protocol numbers. A value that is not a string gives a null pointer
// here, becomes empty text and ends in the same error as an unknown name. The function has no
// return after machine_file_fail(), so it relies on that call throwing.
uint32_t stable_how(const json_t *v, const std::string &at)
{
    const char *s = json_string_value(v);
    std::string t = s ? s : "";
    if (t == "UNSTABLE4")
        return 0;
    if (t == "DATA_SYNC4")
        return 1;
    if (t == "FILE_SYNC4")
        return 2;
    machine_file_fail(at, "must be UNSTABLE4, DATA_SYNC4 or FILE_SYNC4");
}

// Returns a copy, because the characters belong to the JSON value and go away with the root when
// parse() ends.
std::string text(const json_t *v, const std::string &at)
{
    if (!json_is_string(v))
        machine_file_fail(at, "must be a string");
    return json_string_value(v);
}

bool flag(const json_t *v, const std::string &at)
{
    if (!json_is_boolean(v))
        machine_file_fail(at, "must be true or false");
    return json_is_true(v);
}

// Builds one rule with its counters at their initial values. The prefix in at, such as faults[2],
// is extended per member, so a bad value is reported as faults[2].after.
fault_rule parse_rule(const json_t *r, const std::string &at)
{
    plat::machine_file_check_members(r, at, {"op", "tag", "after", "times", "status", "drop", "silent",
                                             "delayMs", "rpcError", "lose", "otherXid", "emptyFragments",
                                             "verifierBytes"});
    fault_rule f;
    if (json_t *v = json_object_get(r, "op"))
        f.op = text(v, at + ".op");
    if (json_t *v = json_object_get(r, "tag"))
        f.tag = text(v, at + ".tag");
    // An empty string counts as absent: "op": "" without a tag is refused, since such a rule would
    // have nothing to match on.
    if (f.op.empty() && f.tag.empty())
        machine_file_fail(at, "needs an op or a tag");
    if (json_t *v = json_object_get(r, "after"))
        f.after = plat::machine_file_integer<uint64_t>(v, at + ".after");
    // Left out, times sets no limit. Given as 0, the rule counts its matches but never acts.
    if (json_t *v = json_object_get(r, "times"))
        f.times = plat::machine_file_integer<uint64_t>(v, at + ".times");
    // Counts the action members that are present, whatever their value: "drop": false beside
    // "status" is still two actions and is refused below.
    int actions = 0;
    if (json_t *v = json_object_get(r, "status"))
        f.status = plat::machine_file_integer<uint32_t>(v, at + ".status"), actions++;
    if (json_t *v = json_object_get(r, "drop"))
        f.drop = flag(v, at + ".drop"), actions++;
    if (json_t *v = json_object_get(r, "silent"))
        f.silent = flag(v, at + ".silent"), actions++;
    if (json_t *v = json_object_get(r, "delayMs"))
        f.delay_ms = plat::machine_file_integer<uint64_t>(v, at + ".delayMs"), actions++;
    if (json_t *v = json_object_get(r, "rpcError")) {
        f.rpc_error = text(v, at + ".rpcError");
        actions++;
        if (f.rpc_error != "PROG_UNAVAIL" && f.rpc_error != "PROG_MISMATCH" && f.rpc_error != "PROC_UNAVAIL" &&
            f.rpc_error != "GARBAGE_ARGS" && f.rpc_error != "SYSTEM_ERR" && f.rpc_error != "AUTH_ERROR")
            machine_file_fail(at + ".rpcError", "unknown RPC error");
    }
    if (json_t *v = json_object_get(r, "lose")) {
        f.lose = text(v, at + ".lose");
        actions++;
        if (f.lose != "drop" && f.lose != "silent")
            machine_file_fail(at + ".lose", "must be \"drop\" or \"silent\"");
    }
    if (json_t *v = json_object_get(r, "otherXid"))
        f.other_xid_ms = plat::machine_file_integer<uint64_t>(v, at + ".otherXid"), actions++;
    if (json_t *v = json_object_get(r, "emptyFragments")) {
        f.empty_fragments = flag(v, at + ".emptyFragments"), actions++;
        if (!f.empty_fragments)
            machine_file_fail(at + ".emptyFragments", "must be true");
    }
    // Not added to actions, because it may stand without one. The check below therefore accepts it
    // alone (0 actions) or beside a single action (1), and take() handles it apart from the
    // others.
    if (json_t *v = json_object_get(r, "verifierBytes")) {
        f.verifier_bytes = plat::machine_file_integer<uint32_t>(v, at + ".verifierBytes");
        if (*f.verifier_bytes > 400)
            machine_file_fail(at + ".verifierBytes", "must be at most 400");
    }
    if (actions > 1 || (actions == 0 && !f.verifier_bytes))
        machine_file_fail(at, "needs exactly one of status, drop, silent, delayMs, rpcError, lose, otherXid, "
                              "emptyFragments, or verifierBytes alone");
    return f;
}

// Fills a local object and throws at the first bad value, so the caller gets a complete result or
// none. Members that are absent keep the defaults of server_settings.
server_settings parse(const std::string &content, const std::string &path)
{
    server_settings s;
    json_error_t err;
    json_holder root{json_loads(content.c_str(), 0, &err)};
    if (root.j == nullptr)
        machine_file_fail(path, std::string("line ") + std::to_string(err.line) + ": " + err.text);
    plat::machine_file_check_members(root.j, path, {"version", "extension", "copy", "getattr", "faults"});
    if (json_t *v = json_object_get(root.j, "version")) {
        plat::machine_file_check_members(v, path + ": version", {"text", "major", "minor", "point"});
        if (json_t *t = json_object_get(v, "text"))
            s.version_text = text(t, "version.text");
        if (json_t *t = json_object_get(v, "major"))
            s.version_major = plat::machine_file_integer<uint32_t>(t, "version.major");
        if (json_t *t = json_object_get(v, "minor"))
            s.version_minor = plat::machine_file_integer<uint32_t>(t, "version.minor");
        if (json_t *t = json_object_get(v, "point"))
            s.version_point = plat::machine_file_integer<uint32_t>(t, "version.point");
    }
    if (json_t *v = json_object_get(root.j, "extension"))
        s.extension = flag(v, "extension");
    if (json_t *v = json_object_get(root.j, "copy")) {
        plat::machine_file_check_members(v, path + ": copy", {"maxCount", "claimedCount", "committed"});
        if (json_t *t = json_object_get(v, "maxCount"))
            s.copy_max_count = plat::machine_file_integer<uint64_t>(t, "copy.maxCount");
        if (json_t *t = json_object_get(v, "claimedCount"))
            s.copy_claimed_count = plat::machine_file_integer<uint64_t>(t, "copy.claimedCount");
        if (json_t *t = json_object_get(v, "committed"))
            s.copy_committed = stable_how(t, "copy.committed");
    }
    if (json_t *v = json_object_get(root.j, "getattr")) {
        plat::machine_file_check_members(v, path + ": getattr", {"maskWords", "omit", "spaceFreed"});
        if (json_t *t = json_object_get(v, "maskWords"))
            s.mask_words = plat::machine_file_integer<uint32_t>(t, "getattr.maskWords");
        if (json_t *t = json_object_get(v, "omit")) {
            if (!json_is_array(t))
                machine_file_fail("getattr.omit", "must be an array");
            size_t i;
            json_t *a;
            json_array_foreach(t, i, a) s.omit.insert(plat::machine_file_integer<uint32_t>(a, "getattr.omit"));
        }
        if (json_t *t = json_object_get(v, "spaceFreed"))
            s.space_freed = plat::machine_file_integer<uint64_t>(t, "getattr.spaceFreed");
    }
    if (json_t *v = json_object_get(root.j, "faults")) {
        if (!json_is_array(v))
            machine_file_fail("faults", "must be an array");
        size_t i;
        json_t *r;
        // Rules keep their order in the file, which matters later: where two rules set the same
        // thing, take() mostly lets the earlier one win.
        json_array_foreach(v, i, r) s.faults.push_back(parse_rule(r, "faults[" + std::to_string(i) + "]"));
    }
    return s;
}

/* Counts one match; true when the rule acts on it. */
bool count_match(fault_rule &r)
{
    r.matched++;
    // With after 2 and times 1, matches 1 and 2 pass, match 3 acts, and match 4 is refused below
    // because acted has reached 1.
    if (r.matched <= r.after)
        return false;
    if (r.times && r.acted >= *r.times)
        return false;
    r.acted++;
    return true;
}

const char *action_name(const fault_rule &r)
{
    // Tests the real actions first, so a rule with both status and verifierBytes is named
    // "status". The last return is for a rule that has no other action.
    if (r.status)
        return "status";
    if (r.drop)
        return "drop";
    if (r.silent)
        return "silent";
    if (r.delay_ms)
        return "delayMs";
    if (!r.lose.empty())
        return "lose";
    if (r.other_xid_ms)
        return "otherXid";
    if (r.empty_fragments)
        return "emptyFragments";
    if (!r.rpc_error.empty())
        return "rpcError";
    return "verifierBytes";
}

/* Takes the rule's action into the decision; op_status is the matched operation's status (null: none). */
void take(fault_decision &d, const fault_rule &r, std::optional<uint32_t> *op_status)
{
    // Names the first rule that acted; later rules can still add their effects without changing
    // the name.
    if (d.key.empty())
        d.key = action_name(r);
    // Stands outside the chain below so that it applies together with the rule's action. Zero in
    // the decision means that no length has been set yet.
    if (r.verifier_bytes && d.verifier_bytes == 0)
        d.verifier_bytes = *r.verifier_bytes;
    // One branch runs per rule. Delays add up across rules, so 100 and 250 give 350 ms, while drop
    // and silent are simply switched on.
    if (r.status) {
        // The first status for an operation stays. A later rule aimed at the same operation has
        // already used up one of its times in count_match(), though its status is not taken.
        if (op_status != nullptr && !*op_status)
            *op_status = r.status;
    } else if (r.drop)
        d.drop = true;
    else if (r.silent)
        d.silent = true;
    else if (r.delay_ms)
        d.delay_ms += *r.delay_ms;
    else if (!r.lose.empty()) {
        if (d.lose.empty())
            d.lose = r.lose;
    } else if (r.other_xid_ms) {
        if (!d.other_xid_ms)
            d.other_xid_ms = r.other_xid_ms;
    } else if (r.empty_fragments) {
        d.empty_fragments = true;
    } else if (!r.rpc_error.empty() && d.rpc_error.empty()) {
        d.rpc_error = r.rpc_error;
    }
}

} // namespace

// The caller must hold mu_, since this replaces the rules together with their counters.
void settings_store::reload_locked()
{
    std::ifstream in(path_, std::ios::binary);
    std::stringstream ss;
    if (in)
        ss << in.rdbuf();
    // A file that cannot be opened reads as empty text, so a missing file and an empty one are
    // treated alike.
    std::string content = in ? ss.str() : std::string();
    // Returning here is what keeps the counters running from one request to the next. The
    // comparison is by content, so rewriting the file with the same bytes does not restart them.
    if (loaded_ && content == content_)
        return;
    // Stored before parsing, so a broken file is reported once and not again at each call while it
    // stays the same.
    content_ = content;
    loaded_ = true;
    settings_ = server_settings();
    // Leaves before the parser, which would report empty text as an error; no file simply means
    // defaults.
    if (content.empty())
        return;
    try {
        settings_ = parse(content, path_);
    } catch (const plat::machine_file_error &e) {
        fprintf(stderr, "nfs4_server: %s (defaults in use)\n", e.what());
        settings_ = server_settings();
    }
}

// Returns a copy made under the lock, so the caller can use it while another request reloads.
// Counters in the copy do not advance; decide() works on the stored rules.
server_settings settings_store::current()
{
    std::lock_guard<std::mutex> g(mu_);
    reload_locked();
    return settings_;
}

// Does not read the file: it uses the rules left by the latest current(), which has to run first
// for a change to take effect. The lock is held throughout because matching updates the counters.
fault_decision settings_store::decide(int proc, const std::string &tag, const std::vector<std::string> &ops)
{
    std::lock_guard<std::mutex> g(mu_);
    fault_decision d;
    // One slot per operation, at the same index, empty until a rule sets a status. The vector is
    // not resized afterwards, so the pointers handed to take() stay valid.
    d.op_status.resize(ops.size());
    for (fault_rule &r : settings_.faults) {
        // Procedure 0 has no operations and no tag, so it matches just the rules with op "NULL"
        // and no tag, and there is no slot for a status.
        if (proc == 0) {
            if (r.op == "NULL" && r.tag.empty() && count_match(r))
                take(d, r, nullptr);
            continue;
        }
        if (!r.tag.empty() && r.tag != tag)
            continue;
        if (r.op.empty()) {   /* a tag-only rule matches the request */
            // Counts once per request, however many operations it holds. A status goes to the
            // first operation; a request without operations has no slot to put it in.
            if (count_match(r))
                take(d, r, ops.empty() ? nullptr : &d.op_status[0]);
            continue;
        }
        // A rule can count several times in one request. For PUTFH, WRITE, WRITE and a WRITE rule
        // with after 1 and times 1, the first WRITE passes and the second gets the status, in slot
        // 2.
        for (size_t i = 0; i < ops.size(); i++) {
            if (ops[i] == r.op && count_match(r))
                take(d, r, &d.op_status[i]);
        }
    }
    return d;
}

std::string op_name(uint32_t op)
{
    static const char *const names[] = {
        "ACCESS", "CLOSE", "COMMIT", "CREATE", "DELEGPURGE", "DELEGRETURN", "GETATTR", "GETFH",
        "LINK", "LOCK", "LOCKT", "LOCKU", "LOOKUP", "LOOKUPP", "NVERIFY", "OPEN", "OPENATTR",
        "OPEN_CONFIRM", "OPEN_DOWNGRADE", "PUTFH", "PUTPUBFH", "PUTROOTFH", "READ", "READDIR",
        "READLINK", "REMOVE", "RENAME", "RENEW", "RESTOREFH", "SAVEFH", "SECINFO", "SETATTR",
        "SETCLIENTID", "SETCLIENTID_CONFIRM", "VERIFY", "WRITE", "RELEASE_LOCKOWNER"};
    // The table starts at operation 3, so READ, number 25, is at index 22. Its 37 names must stay
    // in numeric order without gaps.
    if (op >= 3 && op <= 39)
        return names[op - 3];
    if (op == 59)
        return "COPY";
    if (op == 99)
        return "ORVAVERSION";
    if (op == 10044)
        return "ILLEGAL";
    // Any other number, including 0 to 2, comes back as decimal text, so 40 gives "40".
    return std::to_string(op);
}
