// The plug-in against nfs-ganesha, a server without the appliance's
// extension: sessions are refused, and the catalogue's standard compounds
// go through the retry policy on a connection made by the rebuild path.
//
// The test enters a network namespace of its own (it needs root) and gives
// its loopback the server's address, so nothing outside it is touched.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <arpa/inet.h>
#include <unistd.h>

#include "compound.h"
#include "lookup_fh.h"
#include "conn_pool.h"
#include "plugin_fixture.h"

using namespace vaai_test;
using namespace std::chrono_literals;

namespace {

// Each test starts its own server process on port 2049 of a private network namespace, sends it
// requests, and checks the replies, the log lines or the files in the exported directory. One test
// builds the compounds step by step and carries state from reply to reply: client id, stateid and
// handle. The others call the plug-in's own functions and check what these return. Where root, the
// server binary or a namespace is lacking, a test is skipped, not failed.
const char *const ganesha = "/usr/bin/ganesha.nfsd";

bool port_open(const std::string &addr)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(2049);
    inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
    close(fd);
    return ok;
}

class Ganesha : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "nfs-ganesha needs root: test skipped";
        if (access(ganesha, X_OK) != 0)
            GTEST_SKIP() << ganesha << " is not installed: test skipped";
        // The namespace belongs to the calling thread and is not left again; the next test's SetUp
        // makes another. The server is started afterwards and so inherits it. A new namespace has
        // its loopback down, hence both ip commands.
        if (unshare(CLONE_NEWNET) != 0)
            GTEST_SKIP() << "no network namespace of our own: test skipped";
        addr_ = hmon_test::test_address();
        for (auto &cmd : {std::vector<std::string>{"/usr/sbin/ip", "link", "set", "lo", "up"},
                          std::vector<std::string>{"/usr/sbin/ip", "addr", "add", addr_ + "/32", "dev", "lo"}}) {
            auto [rc, out] = hmon_test::run(cmd);
            if (rc != 0)
                GTEST_SKIP() << "cannot set up loopback: " << out;
        }
        // The export, the recovery directory and the configuration must be there before the server
        // starts; config() also needs addr_, set above.
        root_.write("export/a.vmdk", std::string(100000, 'a'));
        root_.write("recovery/.keep", "");
        root_.write("ganesha.conf", config());
        server_ = std::make_unique<hmon_test::Child>(std::vector<std::string>{
            ganesha, "-F", "-L", root_.at("ganesha.log"), "-f", root_.at("ganesha.conf"), "-p", root_.at("ganesha.pid")});
        // The wait ends on an open port or on a dead server, and the second port_open tells these
        // apart. It also settles a timeout after 20 seconds.
        if (!hmon_test::wait_until([&] { return port_open(addr_) || !server_->running(); }, 20000ms) ||
            !port_open(addr_)) {
            server_->expect_any_exit();
            GTEST_SKIP() << "nfs-ganesha did not start: " << root_.read("ganesha.log");
        }
    }
    void TearDown() override
    {
        // One that never came up (the test skipped) is killed with the fixture; one that served ends
        // cleanly at SIGTERM.
        if (server_ && !IsSkipped()) {
            server_->signal(SIGTERM);
            EXPECT_EQ(server_->wait_exit(20000ms), std::optional<int>(0)) << root_.read("ganesha.log");
        }
    }

    std::string config() const
    {
        // Graceless lets the tests open files at once, without the grace period in which a
        // restarted server refuses new opens. Pseudo = /export is why the paths in the requests
        // begin with "export". No_Root_Squash keeps root's rights for the plug-in, which runs as
        // root here.
        return "NFS_CORE_PARAM {\n Protocols = 4;\n NFS_Port = 2049;\n Bind_addr = " + addr_ +
               ";\n Enable_NLM = false;\n Enable_RQUOTA = false;\n}\n"
               "NFSV4 {\n Minor_Versions = 0;\n Graceless = true;\n RecoveryBackend = fs;\n RecoveryRoot = " +
               root_.at("recovery") +
               ";\n}\n"
               "EXPORT {\n Export_Id = 1;\n Path = " +
               root_.at("export") +
               ";\n Pseudo = /export;\n Access_Type = RW;\n Squash = No_Root_Squash;\n SecType = sys;\n"
               " Protocols = 4;\n FSAL { Name = VFS; }\n}\n";
    }

    hmon_test::MachineRoot root_;
    std::string addr_;
    // Declared last, so destroyed first: the server is gone before root_ with its export and log.
    std::unique_ptr<hmon_test::Child> server_;
};

/* A session record on a handle whose client the rebuild path made (no proof). */
struct rebuilt_session {
    conn_handle_t h;
    exNasPluginSession s{};
    std::string ip;
    explicit rebuilt_session(const std::string &addr) : ip(addr)
    {
        pthread_mutex_init(&h.clnt_mutex, nullptr);
        h.clnt = nullptr;
        h.clnt_owner = 0;
        EXPECT_EQ(mvk_conn_pool_ensure(), 0);
        s.magic = MVK_SESSION_MAGIC;
        s.handle = &h;
        // remoteIP points into the member ip, which has to live as long as s.
        s.remoteIP = ip.data();
        s.remoteMountPoint = const_cast<char *>("/export");
        s.localMountPoint = const_cast<char *>("/volumes/ds1");
        // The length of "/volumes/ds1" without terminator; the two must change together.
        s.localMPLen = 12;
        s.timeout = mvk_timeval(5000000);
        // The handle starts without a client, and this call is what makes one. A failure here is
        // recorded but does not stop the test, so a test that must not go on without the client
        // checks h.clnt itself.
        EXPECT_EQ(conn_refresh_in_pool(&global_conn_pool, ip.c_str(), &h, &s.timeout, 0, "G"), 0);
    }
    ~rebuilt_session()
    {
        cleanup_rpc_client_handle(h.clnt.exchange(nullptr));
        pthread_mutex_destroy(&h.clnt_mutex);
    }
    /* One exchange; the reply stays in res for the caller. */
    VixError send(mvk_request &req, COMPOUND4res &res)
    {
        conn_lock(&h);
        // VIX_OK means here that the exchange took place; the server's own status is in res. The
        // next call fills res anew, so what a later step needs must be copied out first.
        VixError rc = MorvekNas_doNfs4Compound_RetryCall(&s, &req.args, &res, "G");
        conn_unlock(&h);
        return rc;
    }
};

struct reply_holder {
    COMPOUND4res res{};
    // A failed ASSERT returns from the test at once; the destructor frees the reply on that path
    // too.
    ~reply_holder() { mvk_reply_free(&res); }
};

struct attrs_holder {
    fattr4 attrs{};
    ~attrs_holder() { fattr4_free_val(&attrs); }
};

const nfs_resop4 &result(const COMPOUND4res &res, u_int i)
{
    // An index past the reply yields a zeroed result, whose resop 0 matches no operation, so a
    // short reply fails a comparison instead of reading beyond the array.
    static nfs_resop4 none{};
    return i < res.resarray.resarray_len ? res.resarray.resarray_val[i] : none;
}

TEST_F(Ganesha, SessionsAreRefused)
{
    log_capture logs;
    VixDiskLibNasPluginDataStoreParams ds = {"NFS", 0, addr_.c_str(), "/export", "/volumes/ds1"};
    // Starts at 1 so that the 0 expected below proves it was cleared.
    VixDiskLibNasPluginSessionID id = 1;
    EXPECT_EQ(MorvekNas_StartSession(&ds, nullptr, &id), VIX_E_NOT_SUPPORTED);
    EXPECT_EQ(id, 0u);
    // 10044 is OP_ILLEGAL, the server's answer to an operation number it does not know.
    EXPECT_EQ(logs.count("MorvekNasPlugin: StartSession: ConnGet: AddHandle: CreateConn: Expected OP_ORVAVERSION "
                         "result, got op=10044"), 1u) << logs.text();
    EXPECT_EQ(logs.count("MorvekNasPlugin: StartSession: ConnGet: failed"), 1u);
}

TEST_F(Ganesha, CatalogueCompoundsOnARebuiltConnection)
{
    log_capture logs;
    rebuilt_session g(addr_);
    ASSERT_NE(g.h.clnt.load(), nullptr) << logs.text();
    reply_holder holder;
    COMPOUND4res &res = holder.res;
    attrs_holder ah;
    fattr4 &attrs = ah.attrs;

    // The source's MODE, OWNER and OWNER_GROUP, as a clone reads them.
    mvk_request look;
    ASSERT_EQ(build_lookupfh(look, {"export", "a.vmdk"}, false), 0);
    ASSERT_EQ(g.send(look, res), VIX_OK);
    ASSERT_EQ(compound4_res_common(&res, "G"), VIX_OK);
    ASSERT_EQ(res.resarray.resarray_len, 5u);
    ASSERT_EQ(res.status, NFS4_OK);
    // PUTROOTFH, two LOOKUPs, GETFH and GETATTR make five results, with the attributes at index 4.
    // They are copied because the next send overwrites res.
    ASSERT_EQ(fattr4_alloc_copy(&result(res, 4).nfs_resop4_u.opgetattr.GETATTR4res_u.resok4.obj_attributes, &attrs,
                                "G"), 0);
    const char *owner;
    uint32_t owner_len;
    ASSERT_EQ(fattr4_get_text(&attrs, MVK_ATTR_OWNER, "G", &owner, &owner_len), 0);
    std::string owner_text(owner, owner_len);

    const char verifier[8] = {'g', 'a', 'n', 'e', 's', 'h', 'a', '1'};
    mvk_request sc;
    ASSERT_EQ(build_setclientid(sc, verifier, "1-1-ganesha-test"), 0);
    ASSERT_EQ(g.send(sc, res), VIX_OK);
    ASSERT_EQ(result(res, 0).resop, OP_SETCLIENTID);
    const SETCLIENTID4res &scr = result(res, 0).nfs_resop4_u.opsetclientid;
    ASSERT_EQ(scr.status, NFS4_OK);
    clientid4 cid = scr.SETCLIENTID4res_u.resok4.clientid;
    // Eight raw bytes that may include zeros, hence the explicit length. Until the client id is
    // confirmed with them, the server accepts no open under it.
    std::string confirm(scr.SETCLIENTID4res_u.resok4.setclientid_confirm, 8);

    mvk_request cc;
    ASSERT_EQ(build_setclientid_confirm(cc, cid, confirm.data()), 0);
    ASSERT_EQ(g.send(cc, res), VIX_OK);
    ASSERT_EQ(result(res, 0).resop, OP_SETCLIENTID_CONFIRM);
    ASSERT_EQ(result(res, 0).nfs_resop4_u.opsetclientid_confirm.status, NFS4_OK);

    mvk_request open;
    ASSERT_EQ(build_open(open, {"export", "b.vmdk"}, cid, owner_text.data(), owner_len, &attrs, false, "G"), 0);
    ASSERT_EQ(g.send(open, res), VIX_OK);
    ASSERT_EQ(compound4_res_common(&res, "G"), VIX_OK);
    ASSERT_EQ(res.status, NFS4_OK) << logs.text();
    ASSERT_EQ(res.resarray.resarray_len, 4u);
    stateid4 sid = result(res, 2).nfs_resop4_u.opopen.OPEN4res_u.resok4.stateid;
    uint32_t rflags = result(res, 2).nfs_resop4_u.opopen.OPEN4res_u.resok4.rflags;
    const nfs_fh4 &obj = result(res, 3).nfs_resop4_u.opgetfh.GETFH4res_u.resok4.object;
    mvk_fh fh;
    // Checked before the memcpy below, since the length comes from the server.
    ASSERT_LE(obj.nfs_fh4_len, (u_int)NFS4_FHSIZE);
    fh.len = obj.nfs_fh4_len;
    memcpy(fh.bytes, obj.nfs_fh4_val, fh.len);
    EXPECT_TRUE(hmon_test::file_exists(root_.at("export/b.vmdk")));

    if (rflags & OPEN4_RESULT_CONFIRM) {
        mvk_request oc;
        ASSERT_EQ(build_open_confirm(oc, fh, sid), 0);
        ASSERT_EQ(g.send(oc, res), VIX_OK);
        ASSERT_EQ(compound4_res_common(&res, "G"), VIX_OK);
        ASSERT_EQ(res.status, NFS4_OK);
        ASSERT_EQ(result(res, 1).resop, OP_OPEN_CONFIRM);
        // Confirming gives a new stateid, and the close has to use it instead of the one from
        // OPEN.
        sid = result(res, 1).nfs_resop4_u.opopen_confirm.OPEN_CONFIRM4res_u.resok4.open_stateid;
        }
    mvk_request cl;
    ASSERT_EQ(build_close(cl, fh, sid), 0);
    ASSERT_EQ(g.send(cl, res), VIX_OK);
    ASSERT_EQ(compound4_res_common(&res, "G"), VIX_OK);
    EXPECT_EQ(res.status, NFS4_OK);
    EXPECT_EQ(result(res, 1).resop, OP_CLOSE);

    // Both lookup masks; the size one gives the source's size for SetSize.
    mvk_request sizes;
    ASSERT_EQ(build_lookupfh(sizes, {"export", "a.vmdk"}, true), 0);
    ASSERT_EQ(g.send(sizes, res), VIX_OK);
    ASSERT_EQ(res.status, NFS4_OK);
    const fattr4 &sz = result(res, 4).nfs_resop4_u.opgetattr.GETATTR4res_u.resok4.obj_attributes;
    uint64_t size = 0;
    ASSERT_EQ(fattr4_get_uint64(&sz, MVK_ATTR_SIZE, "G", &size), 0);
    EXPECT_EQ(size, 100000u);
    mvk_request ss;
    // sz holds SIZE and no other attribute, as the lookup asked for nothing else, so the SETATTR
    // changes just the length: b.vmdk grows from 0 to 100000 bytes.
    ASSERT_EQ(build_setsize(ss, fh, &sz, "G"), 0);
    ASSERT_EQ(g.send(ss, res), VIX_OK);
    ASSERT_EQ(compound4_res_common(&res, "G"), VIX_OK);
    EXPECT_EQ(res.status, NFS4_OK);
    EXPECT_EQ(result(res, 1).resop, OP_SETATTR);
    EXPECT_EQ(hmon_test::read_file(root_.at("export/b.vmdk")).size(), 100000u);

    // A guarded create of the existing file.
    mvk_request guarded;
    ASSERT_EQ(build_open(guarded, {"export", "b.vmdk"}, cid, owner_text.data(), owner_len, &attrs, true, "G"), 0);
    ASSERT_EQ(g.send(guarded, res), VIX_OK);
    EXPECT_EQ(res.status, NFS4ERR_EXIST);
    EXPECT_EQ(result(res, 2).resop, OP_OPEN);

    // The extension attributes are not this server's.
    mvk_request gx;
    ASSERT_EQ(build_getxstat(gx, fh), 0);
    ASSERT_EQ(g.send(gx, res), VIX_OK);
    EXPECT_EQ(res.status, NFS4ERR_INVAL);
}

/* MODE, OWNER and OWNER_GROUP of a file on the export, as the clone reads them. */
void source_attrs(rebuilt_session &g, fattr4 *attrs)
{
    mvk_fh fh;
    // A failed ASSERT here leaves this helper and not the test that called it.
    ASSERT_EQ(MorvekNasLookupFH(&g.s, "a.vmdk", false, 0, &fh, attrs, "G", false), VIX_OK);
}

TEST_F(Ganesha, LookupAndCreation)
{
    log_capture logs;
    rebuilt_session g(addr_);
    attrs_holder ah;
    source_attrs(g, &ah.attrs);
    mvk_fh fh, again;
    ASSERT_EQ(MorvekNasLookupFH(&g.s, "made.vmdk", true, 0, &fh, &ah.attrs, "G", false), VIX_OK) << logs.text();
    EXPECT_TRUE(hmon_test::file_exists(root_.at("export/made.vmdk")));
    attrs_holder size;
    ASSERT_EQ(MorvekNasLookupFH(&g.s, "made.vmdk", false, 0, &again, &size.attrs, "G", true), VIX_OK);
    // The handle returned by the creation and the one found by name must be the same.
    EXPECT_EQ(std::string(fh.bytes, fh.len), std::string(again.bytes, again.len));
    uint64_t n = 1;
    EXPECT_EQ(fattr4_get_uint64(&size.attrs, MVK_ATTR_SIZE, "G", &n), 0);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(MorvekNasLookupFH(&g.s, "none.vmdk", false, 0, &again, nullptr, "G", false), VIX_E_FILE_NOT_FOUND);
}

TEST_F(Ganesha, CloneStopsAtTheCopy)
{
    log_capture logs;
    rebuilt_session g(addr_);
    VixDiskLibNasPluginProgressRecord progress{};
    progress.updateBytes = 4194304;
    VixDiskLibNasPluginResultCommon result{};
    VixDiskLibNasPluginCloneFileParams p{};
    p.common = {VIXDISKLIB_NASPLUGIN_PRIM_CLONEFILE, &progress, &result};
    p.srcFileName = "/volumes/ds1/a.vmdk";
    p.dstFileName = "/volumes/ds1/b.vmdk";
    // The lookup, the create and the sizing use standard operations and succeed; the copy is
    // unknown to this server, so the clone fails late and leaves b.vmdk behind at the source's
    // length, all zeros.
    EXPECT_EQ(MorvekNasCloneFile(&g.s, &g.s, &p), VIX_E_FAIL);
    EXPECT_EQ(logs.count("MorvekNasPlugin: CloneFile: InProgress: expected copy, got op=10044"), 1u) << logs.text();
    EXPECT_EQ(hmon_test::read_file(root_.at("export/b.vmdk")), std::string(100000, '\0'));   // created and sized

    root_.write("export/c.vmdk", "already here");
    p.dstFileName = "/volumes/ds1/c.vmdk";
    p.cloneFlags = VIXDISKLIB_NASPLUGIN_CLONEFILE_FLAG_GUARDED;
    // The guarded create fails before any sizing or copying, so the old content must survive.
    EXPECT_EQ(MorvekNasCloneFile(&g.s, &g.s, &p), VIX_E_FILE_ALREADY_EXISTS) << logs.text();
    EXPECT_EQ(hmon_test::read_file(root_.at("export/c.vmdk")), "already here");
}

TEST_F(Ganesha, StatXGetsInval)
{
    log_capture logs;
    rebuilt_session g(addr_);
    VixDiskLibNasPluginStatXResult r{};
    // The exchange itself works; it is the server's status 22 that reaches the caller as
    // VIX_E_FILE_ERROR.
    EXPECT_EQ(MorvekNasGetXStats(&g.s, &r, "/volumes/ds1/a.vmdk"), VIX_E_FILE_ERROR);
    EXPECT_EQ(logs.count("MorvekNasPlugin: StatX: RES_proc: failed op GETATTR status=22"), 1u) << logs.text();
}

} // namespace
