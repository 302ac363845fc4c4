// File-handle lookup and creation, and the clone's connection handling, in
// process with shortened durations against nfs4_server.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <jansson.h>

#include "conn_pool.h"
#include "lookup_fh.h"
#include "plugin_fixture.h"

using namespace vaai_test;

namespace {

/* A started session on a test server's /export, ended at destruction. */
struct session {
    VixDiskLibNasPluginSessionID id = 0;
    exNasPluginSession *s = nullptr;
    explicit session(const std::string &addr, const char *local = "/volumes/ds1")
    {
        VixDiskLibNasPluginDataStoreParams ds = {"NFS", 0, addr.c_str(), "/export", local};
        EXPECT_EQ(MorvekNas_StartSession(&ds, nullptr, &id), VIX_OK);
        s = reinterpret_cast<exNasPluginSession *>(id);
    }
    ~session()
    {
        if (id)
            MorvekNas_EndSession(id);
    }
};

/* MODE 0644, OWNER and OWNER_GROUP "root": the attributes of a creation. */
struct create_attrs {
    uint32_t mask[3] = {0, 0x2 | 0x10 | 0x20, 0};
    std::string vals = bytes().u32(0644).opaque("root").opaque("root").b;
    fattr4 f{};
    create_attrs()
    {
        f.attrmask = {3, mask};
        f.attr_vals = {(u_int)vals.size(), vals.data()};
    }
};

size_t trace_count(const test_server &srv, const std::string &fragment)
{
    size_t n = 0;
    for (const std::string &l : srv.trace())
        n += l.find(fragment) != std::string::npos;
    return n;
}

TEST(Paths, Components)
{
    using v = std::vector<std::string>;
    EXPECT_EQ(mvk_path_components("/pool/share/dir/file"), (v{"pool", "share", "dir", "file"}));
    EXPECT_EQ(mvk_path_components("/pool/share/dir//file/"), (v{"pool", "share", "dir", "file"}));
    EXPECT_EQ(mvk_path_components("//"), v{});
    EXPECT_EQ(mvk_path_components("a"), v{"a"});
}

TEST(Paths, MountPointBoundary)
{
    exNasPluginSession s{};
    struct {
        const char *mount, *name;
        VixError rc;
        const char *rel;
    } cases[] = {
        {"/volumes/ds1", "/volumes/ds1/a.vmdk", VIX_OK, "a.vmdk"},
        {"/volumes/ds1", "/volumes/ds1/dir/a.vmdk", VIX_OK, "dir/a.vmdk"},
        {"/volumes/ds1", "/volumes/ds10/a.vmdk", VIX_E_INVALID_ARG, nullptr},
        {"/volumes/ds1", "/volumes/ds1", VIX_E_INVALID_ARG, nullptr},
        {"/volumes/ds1", "/volumes/ds1/", VIX_E_INVALID_ARG, nullptr},
        {"/volumes/ds1", "/other/a.vmdk", VIX_E_INVALID_ARG, nullptr},
        {"/volumes/ds1", nullptr, VIX_E_INVALID_ARG, nullptr},
        {"/volumes/ds1/", "/volumes/ds1/a.vmdk", VIX_OK, "a.vmdk"},
        {"/", "/a.vmdk", VIX_OK, "a.vmdk"},
    };
    for (const auto &c : cases) {
        s.localMountPoint = const_cast<char *>(c.mount);
        s.localMPLen = (int)strlen(c.mount);
        std::string rel;
        EXPECT_EQ(mvk_relative_path(&s, c.name, &rel), c.rc) << c.mount << " " << (c.name ? c.name : "null");
        if (c.rel) {
            EXPECT_EQ(rel, c.rel);
        }
    }
}

TEST(LookupFH, LookupsAndShortReplies)
{
    log_capture logs;
    short_durations d;
    test_server srv(hmon_test::test_address());
    hmon_test::write_file(srv.root() + "/srv/nfs/export/dir/f.vmdk", "12345");
    session ses(srv.addr());
    mvk_fh fh;
    fattr4 attrs{};
    EXPECT_EQ(MorvekNasLookupFH(ses.s, "dir/f.vmdk", false, 0, &fh, &attrs, "L", true), VIX_OK);
    EXPECT_EQ(fh.len, 16u);
    uint64_t size = 0;
    EXPECT_EQ(fattr4_get_uint64(&attrs, MVK_ATTR_SIZE, "L", &size), 0);
    EXPECT_EQ(size, 5u);
    fattr4_free_val(&attrs);
    struct {
        const char *path, *settings;
        VixError rc;
        const char *log;
    } cases[] = {
        {"nodir/f.vmdk", "{}", VIX_E_FILE_NOT_FOUND, "L: RESP_proc: LOOKUP failed, nfs=2"},
        {"dir/none.vmdk", "{}", VIX_E_FILE_NOT_FOUND, "L: RESP_proc: LOOKUP failed, nfs=2"},
        {"dir/f.vmdk", R"({"faults": [{"op": "GETFH", "status": 10006}]})", VIX_E_FILE_NOT_FOUND,
         "L: RESP_proc: GETFH failed, status=10006"},
        {"dir/f.vmdk", R"({"faults": [{"op": "GETATTR", "status": 10006}]})", VIX_E_INVALID_HANDLE,
         "L: RESP_proc: GETATTR failed, nfs=10006"},
        {"dir/f.vmdk", R"({"faults": [{"op": "PUTROOTFH", "status": 10006}]})", VIX_E_HOST_SERVER_NOT_FOUND,
         "putfh/putrootfh failed: nfs=10006"},
        // Answers only under another id, every 200 ms: each attempt still ends at its time-out, all three are made.
        {"dir/f.vmdk", R"({"faults": [{"tag": "mvk.lookupfh", "otherXid": 200}]})", VIX_E_FAIL,
         "L: REQ_snd: Sleeping for 2 sec, rpc return = 5"},
        // Bytes that never stop coming, with no pause for a wait to see: answers under another id
        // back to back, or empty fragments of a record that never ends. Each attempt still ends at
        // its time-out.
        {"dir/f.vmdk", R"({"faults": [{"tag": "mvk.lookupfh", "otherXid": 0}]})", VIX_E_FAIL,
         "L: REQ_snd: Sleeping for 2 sec, rpc return = 5"},
        {"dir/f.vmdk", R"({"faults": [{"tag": "mvk.lookupfh", "emptyFragments": true}]})", VIX_E_FAIL,
         "L: REQ_snd: Sleeping for 2 sec, rpc return = 5"},
        // Accepted but failed, with a verifier body: all three attempts made, none of their verifiers kept
        // (the leak check at exit).
        {"dir/f.vmdk", R"({"faults": [{"tag": "mvk.lookupfh", "rpcError": "PROG_MISMATCH", "verifierBytes": 300}]})",
         VIX_E_FAIL, "L: REQ_snd: Retry count:2"},
    };
    for (const auto &c : cases) {
        srv.settings(c.settings);
        logs.clear();
        EXPECT_EQ(MorvekNasLookupFH(ses.s, c.path, false, 0, &fh, nullptr, "L", false), c.rc) << c.path << c.settings;
        EXPECT_EQ(logs.count(c.log), 1u) << logs.text();
        EXPECT_EQ(logs.count("expected"), 0u) << logs.text();
        EXPECT_EQ(pthread_mutex_trylock(&ses.s->handle->clnt_mutex), 0);   // the lock was released
        pthread_mutex_unlock(&ses.s->handle->clnt_mutex);
    }
}

TEST(LookupFH, CreationNeedsAReadableOwnerAndAName)
{
    log_capture logs;
    short_durations d;
    test_server srv(hmon_test::test_address());
    session ses(srv.addr());
    size_t before = srv.trace().size();
    mvk_fh fh;
    create_attrs a;
    a.vals = bytes().u32(0644).u32(1000).b;   // an owner whose count passes the values
    a.f.attr_vals = {(u_int)a.vals.size(), a.vals.data()};
    EXPECT_EQ(MorvekNasLookupFH(ses.s, "new.vmdk", true, 0, &fh, &a.f, "C", false), VIX_E_INVALID_ARG);
    EXPECT_EQ(MorvekNasLookupFH(ses.s, "new.vmdk", true, 0, &fh, nullptr, "C", false), VIX_E_INVALID_ARG);
    EXPECT_EQ(logs.count("C: ARGCheck: create set and attr or attrmask val is null"), 1u);
    create_attrs good;
    EXPECT_EQ(MorvekNasLookupFH(ses.s, "/", true, 0, &fh, &good.f, "C", false), VIX_E_INVALID_ARG);
    EXPECT_EQ(MorvekNasLookupFH(ses.s, "", true, 0, &fh, &good.f, "C", false), VIX_E_INVALID_ARG);
    EXPECT_EQ(srv.trace().size(), before);   // nothing sent
}

TEST(LookupFH, GraceIsWaitedOnce)
{
    log_capture logs;
    short_durations d;
    test_server srv(hmon_test::test_address());
    srv.settings(R"({"faults": [{"op": "OPEN", "times": 2, "status": 10013}]})");
    session ses(srv.addr());
    mvk_fh fh;
    create_attrs a;
    EXPECT_EQ(MorvekNasLookupFH(ses.s, "g.vmdk", true, 0, &fh, &a.f, "C", false), VIX_E_INVALID_HANDLE);
    EXPECT_EQ(logs.count("C: RESP_proc: server in grace period, retry"), 1u);
    EXPECT_EQ(logs.count("C: open: RESP_proc: OPEN failed, nfs=10013"), 1u);
    EXPECT_EQ(short_durations::pauses(), std::vector<uint64_t>{mvk_tunables.grace_wait_us});

    // One grace answer: waited out, and the file is created.
    srv.settings(R"({"faults": [{"op": "OPEN", "times": 1, "status": 10013}]})");
    EXPECT_EQ(MorvekNasLookupFH(ses.s, "g2.vmdk", true, 0, &fh, &a.f, "C", false), VIX_OK);
    EXPECT_TRUE(hmon_test::file_exists(srv.root() + "/srv/nfs/export/g2.vmdk"));
}

TEST(LookupFH, ExpiredAtConfirmAndAtClose)
{
    log_capture logs;
    short_durations d;
    test_server srv(hmon_test::test_address());
    session ses(srv.addr());
    mvk_fh fh;
    create_attrs a;
    srv.settings(R"({"faults": [{"op": "OPEN_CONFIRM", "times": 1, "status": 10011}]})");
    EXPECT_EQ(MorvekNasLookupFH(ses.s, "e1.vmdk", true, 0, &fh, &a.f, "C", false), VIX_OK) << logs.text();
    EXPECT_EQ(logs.count("C: OpenCnfrm: client lease expired, retry"), 1u);
    EXPECT_EQ(trace_count(srv, "\"tag\":\"mvk.setclientid\""), 2u);   // a new pass with a new client id

    srv.settings(R"({"faults": [{"op": "CLOSE", "times": 1, "status": 10011}]})");
    logs.clear();
    EXPECT_EQ(MorvekNasLookupFH(ses.s, "e2.vmdk", true, 0, &fh, &a.f, "C", false), VIX_OK);
    EXPECT_EQ(logs.count("C: Close: client lease expired, retry"), 1u);
    EXPECT_EQ(logs.count("setCID: params"), 1u);   // no new pass
}

TEST(LookupFH, ExistingFileTurnsIntoALookupUnlessGuarded)
{
    log_capture logs;
    short_durations d;
    test_server srv(hmon_test::test_address());
    hmon_test::write_file(srv.root() + "/srv/nfs/export/x.vmdk", "keep");
    chmod((srv.root() + "/srv/nfs/export/x.vmdk").c_str(), 0600);
    session ses(srv.addr());
    mvk_fh fh;
    create_attrs a;
    fattr4 attrs{};
    ASSERT_EQ(fattr4_alloc_copy(&a.f, &attrs, "X"), 0);
    EXPECT_EQ(MorvekNasLookupFH(ses.s, "x.vmdk", true, VIXDISKLIB_NASPLUGIN_CLONEFILE_FLAG_GUARDED, &fh, &attrs, "G",
                                false), VIX_E_FILE_ALREADY_EXISTS);
    EXPECT_EQ(logs.count("G: open: RESP_proc: OPEN failed, nfs=17"), 1u);
    // SHARE_DENIED keeps the switch to a lookup, which replaces the attributes by the file's.
    srv.settings(R"({"faults": [{"op": "OPEN", "times": 1, "status": 10015}]})");
    EXPECT_EQ(MorvekNasLookupFH(ses.s, "x.vmdk", true, 0, &fh, &attrs, "S", false), VIX_OK);
    EXPECT_EQ(logs.count("S: RESP_proc: File already exists/Share denied"), 1u);
    const char *mode = fattr4_getattr(&attrs, MVK_ATTR_MODE, "S");
    ASSERT_NE(mode, nullptr);
    EXPECT_EQ(xdr_inline_get_uint64_t(mode) >> 32, 0600u);
    fattr4_free_val(&attrs);
    EXPECT_EQ(hmon_test::read_file(srv.root() + "/srv/nfs/export/x.vmdk"), "keep");
}

TEST(LookupFH, ConcurrentCreationsUseDistinctClientIds)
{
    log_capture logs;
    short_durations d;
    test_server srv(hmon_test::test_address());
    session one(srv.addr()), two(srv.addr());
    std::vector<VixError> rcs(2);
    std::thread a([&] {
        mvk_fh fh;
        create_attrs at;
        rcs[0] = MorvekNasLookupFH(one.s, "c1.vmdk", true, 0, &fh, &at.f, "C1", false);
    });
    std::thread b([&] {
        mvk_fh fh;
        create_attrs at;
        rcs[1] = MorvekNasLookupFH(two.s, "c2.vmdk", true, 0, &fh, &at.f, "C2", false);
    });
    a.join();
    b.join();
    EXPECT_EQ(rcs[0], VIX_OK);
    EXPECT_EQ(rcs[1], VIX_OK);
    std::vector<std::string> firsts;
    for (const std::string &l : srv.trace()) {
        size_t at = l.find("\"id\":\"");
        if (at != std::string::npos)
            firsts.push_back(l.substr(at + 6, l.find('-', at) - at - 6));
    }
    ASSERT_EQ(firsts.size(), 2u);
    EXPECT_NE(firsts[0], firsts[1]);
    EXPECT_EQ(std::abs(std::stoi(firsts[0], nullptr, 16) - std::stoi(firsts[1], nullptr, 16)), 1);
}

/* A clone of a file in the export through the primitive. */
struct clone_case {
    VixDiskLibNasPluginProgressRecord progress{};
    VixDiskLibNasPluginResultCommon result{};
    VixDiskLibNasPluginCloneFileParams p{};
    clone_case(int (*cb)(VixDiskLibNasPluginProgressRecord *) = nullptr, uint64_t update = 4194304)
    {
        progress.updateBytes = update;
        progress.callback = cb;
        p.common.primitiveID = VIXDISKLIB_NASPLUGIN_PRIM_CLONEFILE;
        p.common.progressRecord = &progress;
        p.common.result = &result;
        p.srcFileName = "/volumes/ds1/a.vmdk";
        p.dstFileName = "/volumes/ds1/b.vmdk";
    }
};

std::string pattern(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = (char)(i * 2654435761u >> 13);
    return s;
}

TEST(Clone, TimeOutDuringAChunkRebuildsWithACheck)
{
    log_capture logs;
    short_durations d;
    test_server srv(hmon_test::test_address());
    std::string data = pattern(9u << 20);
    hmon_test::write_file(srv.root() + "/srv/nfs/export/a.vmdk", data);
    srv.settings(R"({"faults": [{"op": "COPY", "after": 1, "times": 1, "silent": true}]})");
    session ses(srv.addr());
    clone_case c;
    EXPECT_EQ(MorvekNasCloneFile(ses.s, ses.s, &c.p), VIX_OK) << logs.text();
    EXPECT_EQ(logs.count("CloneFile: InProgress: RESP_proc: RPC call to " + srv.addr() + " timed out, rc 5"), 1u);
    EXPECT_EQ(logs.count("CloneFile: InProgress: ConnRefresh: ConnCheck: Continuing with same connection"), 1u)
        << logs.text();
    EXPECT_EQ(hmon_test::read_file(srv.root() + "/srv/nfs/export/b.vmdk"), data);
    EXPECT_EQ(c.progress.progressBytes, data.size());
}

/* The OPEN of each "mvk.open" in the trace: seqid, owner and its status (-1: it did not run). */
struct open_seen {
    json_int_t seqid, status;
    std::string owner;
};

std::string text_of(json_t *o, const char *key)
{
    const char *t = json_string_value(json_object_get(o, key));
    return t ? t : "";
}

std::vector<open_seen> opens_of(const test_server &srv)
{
    std::vector<open_seen> out;
    for (const std::string &l : srv.trace()) {
        json_t *j = json_loads(l.c_str(), 0, nullptr);
        if (j != nullptr && text_of(j, "tag") == "mvk.open") {
            json_t *ops = json_object_get(j, "ops");
            json_t *open = json_array_get(ops, json_array_size(ops) - 2);   /* ..., OPEN, GETFH */
            json_t *status = json_object_get(open, "status");
            out.push_back({json_integer_value(json_object_get(open, "seqid")),
                           status ? json_integer_value(status) : -1, text_of(open, "owner")});
        }
        json_decref(j);
    }
    return out;
}

TEST(Clone, GuardedCloneWhoseOpenGetsNoAnswer)
{
    // The first OPEN gets no answer before the time-out, and the retry policy sends it again.
    const char *late = R"({"faults": [{"op": "OPEN", "times": 1, "delayMs": 1500}]})";
    const char *silent = R"({"faults": [{"op": "OPEN", "times": 1, "silent": true}]})";
    const char *lost = R"({"faults": [{"op": "OPEN", "times": 1, "lose": "silent"}]})";
    struct {
        const char *settings;
        bool existing;              // the destination is there before the clone
        VixError rc;
        json_int_t first, second;   // the statuses of the two OPENs (-1: never run)
    } cases[] = {
        // The server keeps the owner's last answer and gives the first OPEN's success to the resend.
        {late, false, VIX_OK, 0, 0},
        {lost, false, VIX_OK, 0, 0},
        // The first OPEN never ran; the resend creates the file.
        {silent, false, VIX_OK, -1, 0},
        // A file that was there: whatever happened to the first OPEN, nothing is written.
        {late, true, VIX_E_FILE_ALREADY_EXISTS, 17, 17},
        {lost, true, VIX_E_FILE_ALREADY_EXISTS, 17, 17},
        {silent, true, VIX_E_FILE_ALREADY_EXISTS, -1, 17},
        // A server that kept no answer runs the resend, which meets the file the first OPEN created:
        // the clone cannot tell that file from one that was there, so it writes nothing.
        {R"({"faults": [{"op": "OPEN", "times": 1, "delayMs": 1500},
                        {"op": "OPEN", "after": 1, "times": 1, "status": 17}]})", false, VIX_E_FILE_ALREADY_EXISTS, 0, 17},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(std::string(k.settings) + (k.existing ? " onto an existing file" : " onto a new file"));
        log_capture logs;
        short_durations d;
        test_server srv(hmon_test::test_address());
        std::string data = pattern(5u << 20), before = std::string(100000, 'k');
        hmon_test::write_file(srv.root() + "/srv/nfs/export/a.vmdk", data);
        if (k.existing)
            hmon_test::write_file(srv.root() + "/srv/nfs/export/b.vmdk", before);
        srv.settings(k.settings);
        session ses(srv.addr());
        clone_case c;
        c.p.cloneFlags = VIXDISKLIB_NASPLUGIN_CLONEFILE_FLAG_GUARDED;
        EXPECT_EQ(MorvekNasCloneFile(ses.s, ses.s, &c.p), k.rc) << logs.text();
        EXPECT_EQ(logs.count("CloneFile: CreateDst: RESP_proc: RPC call to " + srv.addr() + " timed out, rc 5"), 1u);
        std::string after = hmon_test::read_file(srv.root() + "/srv/nfs/export/b.vmdk");
        if (k.rc == VIX_OK)
            EXPECT_TRUE(after == data);
        else
            EXPECT_TRUE(after == (k.existing ? before : "")) << after.size();
        EXPECT_EQ(trace_count(srv, "\"tag\":\"mvk.SetSize\""), k.rc == VIX_OK ? 1u : 0u);
        // The same OPEN went out twice: the server can tell the resend by its owner and seqid.
        std::vector<open_seen> opens = opens_of(srv);
        ASSERT_EQ(opens.size(), 2u);
        EXPECT_EQ(opens[1].seqid, opens[0].seqid);
        EXPECT_EQ(opens[1].owner, opens[0].owner);
        EXPECT_EQ(opens[0].status, k.first);
        EXPECT_EQ(opens[1].status, k.second);
    }
}

/* A reply freed at the end of its scope. */
struct reply_holder {
    COMPOUND4res res{};
    ~reply_holder() { mvk_reply_free(&res); }
    const nfs_resop4 &at(u_int i) const { return res.resarray.resarray_val[i]; }
};

/* One exchange through the retry policy: the compound's status, or -1 when the exchange failed. */
int exchange(exNasPluginSession *s, mvk_request &req, reply_holder &r)
{
    conn_lock(s->handle);
    VixError rc = MorvekNas_doNfs4Compound_RetryCall(s, &req.args, &r.res, "W");
    conn_unlock(s->handle);
    return rc == VIX_OK ? (int)r.res.status : -1;
}

/* PUTFH and OPEN_DOWNGRADE: the plug-in never sends it, so the test builds it by hand. */
void build_open_downgrade(mvk_request &r, mvk_fh &fh, const stateid4 &sid, uint32_t seqid, uint32_t access,
                          uint32_t deny)
{
    ASSERT_EQ(compound4_init(&r.args, "test.downgrade", 2), 0);
    nfs_argop4 *ops = r.args.argarray.argarray_val;
    ops[0].argop = OP_PUTFH;
    ops[0].nfs_argop4_u.opputfh.object = {fh.len, fh.bytes};
    ops[1].argop = OP_OPEN_DOWNGRADE;
    OPEN_DOWNGRADE4args &a = ops[1].nfs_argop4_u.opopen_downgrade;
    a.open_stateid = sid;
    a.seqid = seqid;
    a.share_access = access;
    a.share_deny = deny;
}

/* The status of operation op in each trace line from line `from` on, with the fault taken. */
std::vector<std::string> op_outcomes(const test_server &srv, const std::string &op, size_t from)
{
    std::vector<std::string> out;
    std::vector<std::string> lines = srv.trace();
    for (size_t i = from; i < lines.size(); i++) {
        json_t *j = json_loads(lines[i].c_str(), 0, nullptr);
        size_t k;
        json_t *o;
        json_array_foreach(json_object_get(j, "ops"), k, o) if (text_of(o, "op") == op)
        {
            std::string fault = text_of(j, "fault");
            out.push_back(std::to_string(json_integer_value(json_object_get(o, "status"))) +
                          (fault.empty() ? "" : " " + fault));
        }
        json_decref(j);
    }
    return out;
}

TEST(TestServer, AResendGetsTheOpenOwnersKeptAnswer)
{
    log_capture logs;
    short_durations d;
    test_server srv(hmon_test::test_address());
    hmon_test::write_file(srv.root() + "/srv/nfs/export/sub/.keep", "");
    session ses(srv.addr());
    const char verifier[NFS4_VERIFIER_SIZE] = {'w', 'a', 'l', 'k', 'e', 'r', '0', '1'};
    mvk_request sc;
    reply_holder scr;
    ASSERT_EQ(build_setclientid(sc, verifier, "1-1-walker"), 0);
    ASSERT_EQ(exchange(ses.s, sc, scr), 0);
    const SETCLIENTID4resok &id = scr.at(0).nfs_resop4_u.opsetclientid.SETCLIENTID4res_u.resok4;
    mvk_request cc;
    reply_holder ccr;
    ASSERT_EQ(build_setclientid_confirm(cc, id.clientid, id.setclientid_confirm), 0);
    ASSERT_EQ(exchange(ses.s, cc, ccr), 0);

    // An open-owner's seqid operations in turn, most of them losing their first answer after the
    // server carried them out: the resend, same seqid and arguments, gets the kept answer, where
    // running it again would fail (EXIST, BAD_SEQID, OLD_STATEID).
    enum kind { OPEN, CONFIRM, DOWNGRADE, CLOSE };
    struct {
        kind what;
        const char *op;
        uint32_t seqid;      // the operation's seqid (CONFIRM, DOWNGRADE, CLOSE)
        uint32_t access, deny;
        bool lost;
        int status;
        uint32_t sid_seqid;  // of the stateid answered
        const char *dir = "export";   // where an OPEN names its file
    } steps[] = {
        {OPEN, "OPEN", 0, 0, 0, true, NFS4_OK, 1},
        // The same seqid and arguments on another directory is another request: it is run, and
        // the owner, not yet confirmed, takes it as its new OPEN.
        {OPEN, "OPEN", 0, 0, 0, false, NFS4_OK, 1, "export/sub"},
        {CONFIRM, "OPEN_CONFIRM", 1, 0, 0, true, NFS4_OK, 2},
        {DOWNGRADE, "OPEN_DOWNGRADE", 2, OPEN4_SHARE_ACCESS_READ, OPEN4_SHARE_DENY_NONE, true, NFS4_OK, 3},
        // The last seqid with other arguments is no resend.
        {DOWNGRADE, "OPEN_DOWNGRADE", 2, OPEN4_SHARE_ACCESS_READ, OPEN4_SHARE_DENY_READ, false, NFS4ERR_BAD_SEQID, 0},
        // A failure is kept too, and takes its seqid: the CLOSE after it has the next one.
        {DOWNGRADE, "OPEN_DOWNGRADE", 3, OPEN4_SHARE_ACCESS_BOTH, OPEN4_SHARE_DENY_NONE, true, NFS4ERR_INVAL, 0},
        {CLOSE, "CLOSE", 4, 0, 0, true, NFS4_OK, 4},
        {CLOSE, "CLOSE", 5, 0, 0, false, NFS4ERR_BAD_STATEID, 0},
    };
    create_attrs a;
    mvk_fh fh;
    stateid4 sid{};
    for (const auto &st : steps) {
        SCOPED_TRACE(std::string(st.op) + " seqid " + std::to_string(st.seqid));
        srv.settings(st.lost ? std::string(R"({"faults": [{"op": ")") + st.op + R"(", "times": 1, "lose": "drop"}]})"
                             : "{}");
        size_t from = srv.trace().size();
        mvk_request req;
        reply_holder r;
        switch (st.what) {
        case OPEN: {
            std::vector<std::string> comps = mvk_path_components(std::string(st.dir) + "/w.vmdk");
            ASSERT_EQ(build_open(req, comps, id.clientid, "root", 4, &a.f, true, "W"), 0);
            break;
        }
        case CONFIRM:
            ASSERT_EQ(build_open_confirm(req, fh, sid), 0);
            break;
        case DOWNGRADE:
            build_open_downgrade(req, fh, sid, st.seqid, st.access, st.deny);
            break;
        case CLOSE:
            ASSERT_EQ(build_close(req, fh, sid), 0);
            req.args.argarray.argarray_val[1].nfs_argop4_u.opclose.seqid = st.seqid;
            break;
        }
        ASSERT_EQ(exchange(ses.s, req, r), st.status) << logs.text();
        std::vector<std::string> want{std::to_string(st.status)};
        if (st.lost)
            want.insert(want.begin(), std::to_string(st.status) + " lose");
        EXPECT_EQ(op_outcomes(srv, st.op, from), want);
        if (st.status != NFS4_OK)
            continue;
        const nfs_resop4 &last = r.at(r.res.resarray.resarray_len - (st.what == OPEN ? 2 : 1));
        switch (st.what) {
        case OPEN: {
            sid = last.nfs_resop4_u.opopen.OPEN4res_u.resok4.stateid;
            const nfs_fh4 &obj = r.at(r.res.resarray.resarray_len - 1).nfs_resop4_u.opgetfh.GETFH4res_u.resok4.object;
            fh.len = obj.nfs_fh4_len;
            memcpy(fh.bytes, obj.nfs_fh4_val, obj.nfs_fh4_len);
            break;
        }
        case CONFIRM:
            sid = last.nfs_resop4_u.opopen_confirm.OPEN_CONFIRM4res_u.resok4.open_stateid;
            break;
        case DOWNGRADE:
            sid = last.nfs_resop4_u.opopen_downgrade.OPEN_DOWNGRADE4res_u.resok4.open_stateid;
            break;
        case CLOSE:
            sid = last.nfs_resop4_u.opclose.CLOSE4res_u.open_stateid;
            break;
        }
        EXPECT_EQ(sid.seqid, st.sid_seqid);
    }
    EXPECT_TRUE(hmon_test::file_exists(srv.root() + "/srv/nfs/export/w.vmdk"));
    EXPECT_TRUE(hmon_test::file_exists(srv.root() + "/srv/nfs/export/sub/w.vmdk"));
}

TEST(Clone, FailedRebuildLosesTheConnection)
{
    log_capture logs;
    short_durations d;
    test_server srv(hmon_test::test_address());
    hmon_test::write_file(srv.root() + "/srv/nfs/export/a.vmdk", pattern(5u << 20));
    session ses(srv.addr());
    // The connection drops at the first COPY; every later NULL is refused.
    srv.settings(R"({"faults": [{"op": "COPY", "drop": true}, {"op": "NULL", "rpcError": "PROG_UNAVAIL"}]})");
    clone_case c;
    EXPECT_EQ(MorvekNasCloneFile(ses.s, ses.s, &c.p), VIX_E_HOST_CONNECTION_LOST) << logs.text();
    EXPECT_EQ(logs.count("CloneFile: InProgress: ConnRefresh: falied Connection to " + srv.addr() + " lost"), 1u);
    EXPECT_EQ(ses.s->handle->clnt.load(), nullptr);
    EXPECT_EQ(pthread_mutex_trylock(&ses.s->handle->clnt_mutex), 0);
    pthread_mutex_unlock(&ses.s->handle->clnt_mutex);
}

/* The clone's connection, shared with a second session record. */
exNasPluginSession *sharer;
std::vector<std::string> turns;

int share_check(VixDiskLibNasPluginProgressRecord *r)
{
    // After the first chunk the lock is still held; after the second the other session gets its turn.
    bool held = pthread_mutex_trylock(&sharer->handle->clnt_mutex) != 0;
    if (!held)
        pthread_mutex_unlock(&sharer->handle->clnt_mutex);
    VixError rc = VIX_E_FAIL;
    if (!held) {
        std::thread other([&] { rc = MorvekNas_getOrvaVersion(sharer); });
        other.join();
    }
    turns.push_back(std::to_string(r->progressBytes >> 20) + (held ? " held" : " free ") +
                    (held ? "" : std::to_string((int)rc)));
    return 1;
}

void delay_check(uint64_t)
{
    if (pthread_mutex_trylock(&sharer->handle->clnt_mutex) == 0) {
        pthread_mutex_unlock(&sharer->handle->clnt_mutex);
        turns.push_back("delay free");
    } else {
        turns.push_back("delay held");
    }
}

TEST(Clone, ASharingSessionGetsItsTurn)
{
    log_capture logs;
    short_durations d;
    test_server srv(hmon_test::test_address());
    hmon_test::write_file(srv.root() + "/srv/nfs/export/a.vmdk", pattern(20u << 20));
    srv.settings(R"({"faults": [{"op": "COPY", "after": 2, "times": 1, "status": 10008}]})");
    session ses(srv.addr());
    exNasPluginSession other = *ses.s;   // the same pooled handle
    sharer = &other;
    turns.clear();
    short_durations::on_pause(delay_check);
    clone_case c(share_check);
    EXPECT_EQ(MorvekNasCloneFile(ses.s, ses.s, &c.p), VIX_OK) << logs.text();
    std::vector<std::string> want{"4 held", "8 free 0", "delay free", "12 held", "16 free 0", "20 held"};
    EXPECT_EQ(turns, want);
}

TEST(Clone, InvalidRecords)
{
    log_capture logs;
    short_durations d;
    test_server srv(hmon_test::test_address());
    session ses(srv.addr());
    clone_case c;
    c.p.common.progressRecord = nullptr;
    EXPECT_EQ(MorvekNasCloneFile(ses.s, ses.s, &c.p), VIX_E_INVALID_ARG);
    c.p.common.progressRecord = &c.progress;
    c.p.common.result = nullptr;
    EXPECT_EQ(MorvekNasCloneFile(ses.s, ses.s, &c.p), VIX_E_INVALID_ARG);
    EXPECT_EQ(logs.count("MorvekNasPlugin: CloneFile: failed INVALID ARGS(progressRecord: (nil))"), 1u);
    EXPECT_EQ(logs.count("MorvekNasPlugin: CloneFile: failed INVALID ARGS(result (nil))"), 1u);
    VixDiskLibNasPluginStatXResult r{};
    EXPECT_EQ(MorvekNasGetXStats(ses.s, nullptr, "/volumes/ds1/a"), VIX_E_INVALID_ARG);
    EXPECT_EQ(MorvekNasGetXStats(ses.s, &r, nullptr), VIX_E_INVALID_ARG);
}

} // namespace
