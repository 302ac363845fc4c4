// The compound catalogue against bytes built by hand, the reply decoder on
// hostile input, the common reply check and the attribute toolkit.

#include <gtest/gtest.h>

#include "compound.h"
#include "plugin_fixture.h"

using vaai_test::bytes;
using vaai_test::decode_res;
using vaai_test::encode_args;
using vaai_test::log_capture;

namespace {

// Request tests build a compound, encode it to a string and compare the whole with XDR words
// appended in order, so a reordered or resized field fails the test. Reply tests go the other way:
// they decode appended words, or hand a record built in memory straight to the check. The
// attribute tests walk a fattr4 whose mask and values point into storage that the test or a small
// struct owns. Those pointers do not follow the storage, so a test that changes it must set them
// again.
const std::string client_version = "1.0.15.710000";

/* The frame of a request: tag, minor version 0, operation count. */
bytes frame(const std::string &tag, uint32_t n)
{
    bytes b;
    b.opaque(tag).u32(0).u32(n);
    return b;
}

mvk_fh fh_of(const std::string &s)
{
    mvk_fh fh;
    fh.len = (uint32_t)s.size();
    memcpy(fh.bytes, s.data(), s.size());
    return fh;
}

/* An attribute set: MODE 0644, OWNER "alice", OWNER_GROUP "staff". */
struct owner_attrs {
    // An attribute's number is 32 times its word plus its bit, so 0x2, 0x10 and 0x20 in word 1 are
    // 33, 36 and 37. The empty third word is kept and is encoded as well.
    uint32_t mask[3] = {0, 0x2 | 0x10 | 0x20, 0};
    std::string vals = bytes().u32(0644).opaque("alice").opaque("staff").b;
    fattr4 f{};
    owner_attrs()
    {
        f.attrmask.bitmap4_len = 3;
        f.attrmask.bitmap4_val = mask;
        f.attr_vals.attrlist4_len = (u_int)vals.size();
        f.attr_vals.attrlist4_val = vals.data();
    }
};

TEST(Catalogue, OrvaVersion)
{
    log_capture logs;
    mvk_request r;
    ASSERT_EQ(build_orvaversion(r), 0);
    bytes want = frame("mvk.orvaversion", 1);
    want.u32(99).opaque("mvk-vaai-nas-diskplugin").opaque(client_version).u32(1).u32(0).u32(15);
    EXPECT_EQ(encode_args(&r.args), want.b);
    // The tag is its 15 characters, without terminator.
    EXPECT_EQ(r.args.tag.utf8string_len, 15u);
}

TEST(Catalogue, SetClientIdAndConfirm)
{
    mvk_request r, c;
    const char verifier[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(build_setclientid(r, verifier, "1-2a-node"), 0);
    bytes want = frame("mvk.setclientid", 1);
    // The verifier and the counted id name the client; the rest is the callback: program 0, the
    // literal texts "r_netid" and "r_addr", and ident 0.
    want.u32(35).fixed(std::string(verifier, 8)).opaque("1-2a-node").u32(0).opaque("r_netid")
        .opaque("r_addr").u32(0);
    EXPECT_EQ(encode_args(&r.args), want.b);

    const char confirm[8] = {9, 8, 7, 6, 5, 4, 3, 2};
    ASSERT_EQ(build_setclientid_confirm(c, 0x1122334455667788ull, confirm), 0);
    bytes want2 = frame("mvk.setclientidconfirm", 1);
    want2.u32(36).u64(0x1122334455667788ull).fixed(std::string(confirm, 8));
    EXPECT_EQ(encode_args(&c.args), want2.b);
}

TEST(Catalogue, OpenSendsLookupsOfAllButTheLastComponent)
{
    log_capture logs;
    owner_attrs a;
    for (bool guarded : {false, true}) {
        mvk_request r;
        ASSERT_EQ(build_open(r, {"pool", "share", "dir", "file"}, 0xabcdefull, "alice", 5, &a.f,
                             guarded, "CloneFile: CreateDst"),
                  0);
        // Six operations: one PUTROOTFH (24), three LOOKUPs (15), OPEN (18) and GETFH (10). A path
        // of n components gives n - 1 lookups and n + 2 operations; here n is 4.
        bytes want = frame("mvk.open", 6);
        want.u32(24);
        for (const char *n : {"pool", "share", "dir"})
            want.u32(15).opaque(n);
        want.u32(18).u32(0).u32(3).u32(0).u64(0xabcdefull).opaque("alice");
        want.u32(1).u32(guarded ? 1 : 0);   // OPEN4_CREATE, UNCHECKED4 or GUARDED4
        want.u32(3).u32(0).u32(0x32).u32(0).opaque(a.vals);
        want.u32(0).opaque("file");          // CLAIM_NULL
        want.u32(10);
        EXPECT_EQ(encode_args(&r.args), want.b) << "guarded " << guarded;
    }
    mvk_request none;
    // An empty path has no last component to open, so the builder refuses it with -22, the negated
    // EINVAL.
    EXPECT_EQ(build_open(none, {}, 1, "a", 1, &a.f, false, "x"), -22);
}

TEST(Catalogue, LookupMasks)
{
    struct {
        bool want_size;
        // With the size wanted, the mask is bit 4 of word 0, SIZE; otherwise 0x32 in word 1 asks
        // for MODE, OWNER and OWNER_GROUP.
        uint32_t w0, w1;
    } cases[] = {{true, 0x10, 0}, {false, 0, 0x32}};
    for (const auto &c : cases) {
        mvk_request r;
        ASSERT_EQ(build_lookupfh(r, {"pool", "share", "dir", "file"}, c.want_size), 0);
        bytes want = frame("mvk.lookupfh", 7);
        want.u32(24);
        for (const char *n : {"pool", "share", "dir", "file"})
            want.u32(15).opaque(n);
        want.u32(10).u32(9).u32(3).u32(c.w0).u32(c.w1).u32(0);
        EXPECT_EQ(encode_args(&r.args), want.b);
    }
}

TEST(Catalogue, OpenConfirmAndCloseUseTheStateidsOwnSeqid)
{
    mvk_fh fh = fh_of("handle-1");
    stateid4 sid{};
    sid.seqid = 7;
    memcpy(sid.other, "ABCDEFGHIJKL", 12);
    mvk_request oc, cl;
    ASSERT_EQ(build_open_confirm(oc, fh, sid), 0);
    bytes want = frame("mvk.lookupfhopenconfirm", 2);
    // OPEN_CONFIRM puts the stateid first and the seqid after it, CLOSE the other way round. Both
    // numbers are 7, so the place of the 12 bytes of sid.other is what shows the order.
    want.u32(22).opaque("handle-1").u32(20).u32(7).fixed("ABCDEFGHIJKL").u32(7);
    EXPECT_EQ(encode_args(&oc.args), want.b);

    ASSERT_EQ(build_close(cl, fh, sid), 0);
    bytes want2 = frame("mvk.lookupfhclose", 2);
    want2.u32(22).opaque("handle-1").u32(4).u32(7).u32(7).fixed("ABCDEFGHIJKL");
    EXPECT_EQ(encode_args(&cl.args), want2.b);
}

TEST(Catalogue, GetXStatSetSizeAndClone)
{
    mvk_fh src = fh_of("source-handle"), dst = fh_of("dst");
    mvk_request gx, ss, cl;
    ASSERT_EQ(build_getxstat(gx, src), 0);
    bytes want = frame("mvk.getxstat", 2);
    want.u32(22).opaque("source-handle").u32(9).u32(3).u32(0x10).u32(0x2000).u32(0x6000);
    EXPECT_EQ(encode_args(&gx.args), want.b);

    uint32_t mask[1] = {0x10};
    std::string vals = bytes().u64(10485760).b;
    fattr4 size{};
    size.attrmask = {1, mask};
    size.attr_vals = {(u_int)vals.size(), vals.data()};
    ASSERT_EQ(build_setsize(ss, dst, &size, "CloneFile: SetDstSize"), 0);
    bytes want2 = frame("mvk.SetSize", 2);
    // SETATTR carries an all-zero stateid: seqid 0 and twelve zero bytes. The caller's one-word
    // mask is sent with its own length, not widened to three words.
    want2.u32(22).opaque("dst").u32(34).u32(0).fixed(std::string(12, '\0')).u32(1).u32(0x10).opaque(vals);
    EXPECT_EQ(encode_args(&ss.args), want2.b);

    ASSERT_EQ(build_clone(cl, src, dst, 4194304, 2097152, mvk_copy_flags(0), "dir/b.vmdk"), 0);
    bytes want3 = frame("mvk.clone", 4);
    // SAVEFH (32) keeps the source as the saved handle before the second PUTFH replaces the
    // current one; exchanging the two handles would copy the wrong way.
    want3.u32(22).opaque("source-handle").u32(32).u32(22).opaque("dst").u32(59);
    // The 32 zero bytes have the length of two stateids. The single offset argument is written
    // twice, so the range is copied to the same offset in the destination; 2097152 is its length.
    want3.raw(std::string(32, '\0')).u64(4194304).u64(4194304).u64(2097152).u32(0x02000002)
        .opaque("dir/b.vmdk").u32(0);
    EXPECT_EQ(encode_args(&cl.args), want3.b);
}

TEST(Catalogue, CopyFlags)
{
    // 0x02000002 is the base that every result keeps; guarded adds 0x1, skip-zeroes 0x4 and lazy
    // 0x8.
    EXPECT_EQ(mvk_copy_flags(0), 0x02000002u);
    EXPECT_EQ(mvk_copy_flags(VIXDISKLIB_NASPLUGIN_CLONEFILE_FLAG_GUARDED), 0x02000003u);
    EXPECT_EQ(mvk_copy_flags(VIXDISKLIB_NASPLUGIN_CLONEFILE_FLAG_SKIPZEROES), 0x02000006u);
    EXPECT_EQ(mvk_copy_flags(VIXDISKLIB_NASPLUGIN_CLONEFILE_FLAG_LAZY), 0x0200000au);
    // The source-datastore and dry-run flags do not reach the server.
    EXPECT_EQ(mvk_copy_flags(VIXDISKLIB_NASPLUGIN_CLONEFILE_FLAG_SRCDATASTORE_VALID |
                             VIXDISKLIB_NASPLUGIN_CLONEFILE_FLAG_DRYRUN),
              0x02000002u);
}

TEST(Codec, UnknownOperationFailsEncoding)
{
    COMPOUND4args a{};
    ASSERT_EQ(compound4_init(&a, "x", 1), 0);
    // The cast forces in a number the encoder does not accept; the failure shows as an empty
    // string from encode_args. The arguments were set up without an mvk_request, so compound4_free
    // has to release them.
    a.argarray.argarray_val[0].argop = (nfs_opnum4)58;
    EXPECT_EQ(encode_args(&a), "");
    compound4_free(&a);
}

/* A reply frame: status, tag, count. */
bytes reply(uint32_t status, uint32_t n)
{
    bytes b;
    b.u32(status).opaque("mvk.clone").u32(n);
    return b;
}

TEST(Codec, CopyResultBothArms)
{
    COMPOUND4res res{};
    bytes ok = reply(0, 1);
    ok.u32(59).u32(0).u32(0).u64(4194304).u32(2).fixed("VERIFIER");
    ASSERT_TRUE(decode_res(ok.b, &res));
    const COPY4res &c = res.resarray.resarray_val[0].nfs_resop4_u.opcopy;
    EXPECT_EQ(c.COPY4res_u.resok4.wr_count, 4194304u);
    EXPECT_EQ(c.COPY4res_u.resok4.wr_committed, FILE_SYNC4);
    mvk_reply_free(&res);

    // NFS4ERR_DELAY carries cr_bytes_copied, not a write_response4.
    bytes delay = reply(10008, 1);
    delay.u32(59).u32(10008).u64(12345);
    ASSERT_TRUE(decode_res(delay.b, &res));
    EXPECT_EQ(res.resarray.resarray_val[0].nfs_resop4_u.opcopy.COPY4res_u.cr_bytes_copied, 12345u);
    mvk_reply_free(&res);
}

TEST(Codec, VersionResultIsCompleteWhateverItsStatus)
{
    COMPOUND4res res{};
    bytes b = reply(10004, 1);
    // A standard result usually ends after an error status. This one must be read on, since the
    // version text and its three numbers follow even 10004; stopping early would leave words
    // unread.
    b.u32(99).u32(10004).opaque("3.7.11").u32(3).u32(7).u32(11);
    ASSERT_TRUE(decode_res(b.b, &res));
    const ORVAVERSION4res &v = res.resarray.resarray_val[0].nfs_resop4_u.oporvaversion;
    EXPECT_EQ(v.or_status, 10004);
    EXPECT_EQ(std::string(v.or_orvaversion.utf8string_val, v.or_orvaversion.utf8string_len), "3.7.11");
    EXPECT_EQ(v.or_orvaver_point, 11u);
    mvk_reply_free(&res);
}

TEST(Codec, HostileReplies)
{
    struct {
        const char *what;
        std::string bytes;
        bool decodes;
    } cases[] = {
        {"truncated record", reply(0, 1).u32(22).b, false},
        {"unknown operation", reply(0, 1).u32(58).u32(0).b, false},
        {"count past the record", reply(0, 5).u32(22).u32(0).b, false},
        {"count past the bound", reply(0, 100000).u32(22).u32(0).b, false},
        {"handle over 128 bytes", reply(0, 1).u32(10).u32(0).opaque(std::string(129, 'h')).b, false},
        {"handle of 128 bytes", reply(0, 1).u32(10).u32(0).opaque(std::string(128, 'h')).b, true},
        {"huge attribute values", reply(0, 1).u32(9).u32(0).u32(1).u32(0x10).u32(0x7fffffff).b, false},
        {"extra results", reply(0, 3).u32(22).u32(0).u32(32).u32(0).u32(22).u32(0).b, true},
        {"directory chain past its bound", [] {
             bytes b = reply(0, 1);
             b.u32(26).u32(0).fixed("COOKIEVF");
             // One entry is a follow flag, cookie, name and two empty attribute counts, 28 bytes.
             // The 5000 entries are well formed and properly ended, so it is their number that
             // must make decoding fail, not a damaged record.
             for (int i = 0; i < 5000; i++)
                 b.u32(1).u64(i).opaque("n").u32(0).u32(0);
             return b.u32(0).u32(1).b;
         }(), false},
    };
    for (const auto &c : cases) {
        COMPOUND4res res{};
        EXPECT_EQ(decode_res(c.bytes, &res), c.decodes) << c.what;
        mvk_reply_free(&res);   // also what a failed decoding left behind
    }
}

/* A reply record built in memory. */
struct reply_rec {
    COMPOUND4res res{};
    std::vector<nfs_resop4> ops;
    reply_rec(std::initializer_list<std::pair<nfs_opnum4, nfsstat4>> list, nfsstat4 status = NFS4_OK)
    {
        for (auto [op, st] : list) {
            nfs_resop4 r{};
            r.resop = op;
            r.nfs_resop4_u.opputfh.status = st;   // every result here starts with its status
            ops.push_back(r);
        }
        res.status = status;
        // The tag is a literal and the results belong to ops, so this record must not be given to
        // mvk_reply_free.
        res.tag = {3, const_cast<char *>("tag")};
        // Set after the loop, because push_back may move the elements and leave an earlier pointer
        // dangling.
        res.resarray = {(u_int)ops.size(), ops.empty() ? nullptr : ops.data()};
    }
};

TEST(ReplyCheck, Table)
{
    struct {
        const char *what;
        std::initializer_list<std::pair<nfs_opnum4, nfsstat4>> ops;
        // What a row wants follows from the first result alone: in "putfh ok" a failed GETATTR
        // comes second and the check still gives VIX_OK. Callers have to look at later results and
        // at res.status themselves.
        VixError want;
        const char *log;
    } cases[] = {
        {"no results", {}, VIX_E_FAIL, "RES_proc: No op results, nfs=0"},
        {"putfh ok", {{OP_PUTFH, NFS4_OK}, {OP_GETATTR, NFS4ERR_IO}}, VIX_OK, nullptr},
        {"putrootfh ok", {{OP_PUTROOTFH, NFS4_OK}}, VIX_OK, nullptr},
        {"putfh failed", {{OP_PUTFH, NFS4ERR_STALE}}, VIX_E_HOST_SERVER_NOT_FOUND,
         "RES_proc: status 0 tag tag results 1 putfh/putrootfh failed: nfs=70"},
        {"putrootfh failed", {{OP_PUTROOTFH, NFS4ERR_PERM}}, VIX_E_HOST_SERVER_NOT_FOUND,
         "RES_proc: status 0 tag tag results 1 putfh/putrootfh failed: nfs=1"},
        {"getfh first", {{OP_GETFH, NFS4_OK}, {OP_GETATTR, NFS4_OK}}, VIX_E_FAIL,
         "RES_proc: status 0 tag tag results 2 first op not putrootfh or putfh, op=10 nfs=0"},
    };
    for (const auto &c : cases) {
        log_capture logs;
        reply_rec r(c.ops);
        EXPECT_EQ(compound4_res_common(&r.res, "L"), c.want) << c.what;
        if (c.log)
            EXPECT_EQ(logs.count(std::string("MorvekNasPlugin: L: ") + c.log), 1u) << logs.text();
        else
            EXPECT_TRUE(logs.lines().empty()) << logs.text();
    }
    log_capture logs;
    EXPECT_EQ(compound4_res_common(nullptr, "L"), VIX_E_HOST_CONNECTION_LOST);
    EXPECT_EQ(logs.count("MorvekNasPlugin: L: RES_proc: RPC error"), 1u);

    reply_rec missing({{OP_PUTFH, NFS4_OK}});
    // The count still says 1, so the check must test the pointer itself before reading the first
    // operation.
    missing.res.resarray.resarray_val = nullptr;
    EXPECT_EQ(compound4_res_common(&missing.res, "L"), VIX_E_INVALID_ARG);
    EXPECT_EQ(logs.count("results 1 resarray_val[0] is null"), 1u);

    // The tag is shown cut to 63 characters.
    std::string long_tag(100, 't');
    reply_rec lt({{OP_GETFH, NFS4_OK}});
    lt.res.tag = {100, long_tag.data()};
    compound4_res_common(&lt.res, "L");
    EXPECT_EQ(logs.count("tag " + std::string(63, 't') + " results"), 1u);
}

/* The attribute set of a "mvk.getxstat" reply. */
struct xstat_attrs {
    // The mask is a vector so that a test can shorten it; point() must then run again, because f
    // holds the old length.
    std::vector<uint32_t> mask{0x10, 0x2000, 0x6000};
    std::string vals;
    fattr4 f{};
    explicit xstat_attrs(std::string v) : vals(std::move(v)) { point(); }
    void point()
    {
        f.attrmask = {(u_int)mask.size(), mask.data()};
        f.attr_vals = {(u_int)vals.size(), vals.data()};
    }
};

TEST(Toolkit, AttributeWalk)
{
    log_capture logs;
    // The values take 8, 8, 4 and 8 bytes, which puts attributes 4, 45, 77 and 78 at offsets 0, 8,
    // 16 and 20.
    xstat_attrs a(bytes().u64(10485760).u64(8192).u32(0).u64(4096).b);
    const char *base = a.vals.data();
    EXPECT_EQ(fattr4_getattr(&a.f, 4, "W"), base);
    EXPECT_EQ(fattr4_getattr(&a.f, 45, "W"), base + 8);
    EXPECT_EQ(fattr4_getattr(&a.f, 77, "W"), base + 16);
    EXPECT_EQ(fattr4_getattr(&a.f, 78, "W"), base + 20);
    uint64_t v = 0;
    ASSERT_EQ(fattr4_get_uint64(&a.f, 78, "W", &v), 0);
    EXPECT_EQ(v, 4096u);
    EXPECT_EQ(logs.count("MorvekNasPlugin: W: attrs: l 3 dw0 10 dw1 2000"), 5u);
    // Absent attributes and numbers outside the walk.
    EXPECT_EQ(fattr4_getattr(&a.f, 33, "W"), nullptr);
    EXPECT_EQ(fattr4_getattr(&a.f, 60, "W"), nullptr);
    // 79 is bit 15 of word 2, clear in 0x6000; 100 would need a fourth word. Both must give null
    // without a read beyond the mask.
    EXPECT_EQ(fattr4_getattr(&a.f, 79, "W"), nullptr);
    EXPECT_EQ(fattr4_getattr(&a.f, 100, "W"), nullptr);
}

TEST(Toolkit, TruncatedValuesGiveNone)
{
    log_capture logs;
    std::string full = bytes().u64(10485760).u64(8192).u32(0).u64(4096).b;
    // Every cut short of the whole list loses 78; cuts before 16 bytes lose 77 too.
    for (size_t len = 0; len < full.size(); len++) {
        xstat_attrs a(full.substr(0, len));
        uint64_t v = 0;
        // Attributes that fit are still found in a cut list. With 12 bytes, 4 is read, 45 has half
        // of its 8 bytes and fails, and 78 is not reached.
        EXPECT_EQ(fattr4_get_uint64(&a.f, 78, "T", &v), -1) << len;
        EXPECT_EQ(fattr4_get_uint64(&a.f, 4, "T", &v), len >= 8 ? 0 : -1) << len;
        EXPECT_EQ(fattr4_get_uint64(&a.f, 45, "T", &v), len >= 16 ? 0 : -1) << len;
    }
    // A counted owner whose count passes the values.
    owner_attrs o;
    // The count says 1000 and five bytes follow. The assignment can move the string's storage, so
    // f must be pointed at it again before the walk.
    o.vals = bytes().u32(0644).u32(1000).b + "alice";
    o.f.attr_vals = {(u_int)o.vals.size(), o.vals.data()};
    const char *text;
    uint32_t len;
    EXPECT_EQ(fattr4_get_text(&o.f, 36, "T", &text, &len), -1);
    owner_attrs good;
    ASSERT_EQ(fattr4_get_text(&good.f, 36, "T", &text, &len), 0);
    EXPECT_EQ(std::string(text, len), "alice");
    ASSERT_EQ(fattr4_get_text(&good.f, 37, "T", &text, &len), 0);
    EXPECT_EQ(std::string(text, len), "staff");
    // A mask word beyond the mask.
    xstat_attrs short_mask(full);
    short_mask.mask.resize(2);
    short_mask.point();
    EXPECT_EQ(fattr4_getattr(&short_mask.f, 78, "T"), nullptr);
}

TEST(Toolkit, WalkStepsOverVariableAttributes)
{
    log_capture logs;
    // supported_attrs (2 words), type, filehandle "abcde", owner "bob", then SIZE.
    std::vector<uint32_t> mask{0x1 | 0x2 | 0x10 | (1u << 19), 0x10};
    std::string vals = bytes().u32(2).u32(1).u32(2).u32(1).opaque("abcde").b;
    std::string size_at = vals;   // SIZE (4) comes before filehandle (19)
    // supported_attrs is a count and two words, 12 bytes, and type is 4, so SIZE starts at 16. The
    // handle takes 12 bytes with count and padding from 24, which puts the owner at 36.
    vals = bytes().u32(2).u32(1).u32(2).u32(1).u64(77).opaque("abcde").opaque("bob").b;
    fattr4 f{};
    f.attrmask = {(u_int)mask.size(), mask.data()};
    f.attr_vals = {(u_int)vals.size(), vals.data()};
    uint64_t v = 0;
    ASSERT_EQ(fattr4_get_uint64(&f, 4, "V", &v), 0);
    EXPECT_EQ(v, 77u);
    const char *text;
    uint32_t len;
    ASSERT_EQ(fattr4_get_text(&f, 36, "V", &text, &len), 0);
    EXPECT_EQ(std::string(text, len), "bob");
}

TEST(Toolkit, InlineUint64)
{
    // Eight bytes are read whatever they hold; the zeros inside the literal do not end it. The 1
    // is the fourth byte, worth 2 to the power 32.
    EXPECT_EQ(xdr_inline_get_uint64_t("\x00\x00\x00\x01\x00\x00\x00\x00"), 4294967296ull);
    EXPECT_EQ(xdr_inline_get_uint64_t("\x01\x00\x00\x00\x00\x00\x00\x00"), 1ull << 56);
    EXPECT_EQ(xdr_inline_get_uint64_t("\xff\xff\xff\xff\xff\xff\xff\xfe"), 0xfffffffffffffffeull);
}

TEST(Toolkit, CopyAndFree)
{
    owner_attrs a;
    fattr4 dst{};
    ASSERT_EQ(fattr4_alloc_copy(&a.f, &dst, "C"), 0);
    EXPECT_NE(dst.attr_vals.attrlist4_val, a.f.attr_vals.attrlist4_val);
    EXPECT_EQ(std::string(dst.attr_vals.attrlist4_val, dst.attr_vals.attrlist4_len), a.vals);
    fattr4_free_val(&dst);
    EXPECT_EQ(dst.attrmask.bitmap4_len, 0u);
    EXPECT_EQ(dst.attr_vals.attrlist4_len, 0u);

    // no_vals and no_mask borrow their remaining pointer from a and own nothing, so they are not
    // freed. After the refused copy dst must hold no mask either.
    fattr4 no_vals = a.f;
    no_vals.attr_vals = {0, nullptr};
    EXPECT_EQ(fattr4_alloc_copy(&no_vals, &dst, "C"), -22);
    EXPECT_EQ(dst.attrmask.bitmap4_val, nullptr);
    fattr4 no_mask = a.f;
    no_mask.attrmask = {0, nullptr};
    EXPECT_EQ(fattr4_alloc_copy(&no_mask, &dst, "C"), -22);
    EXPECT_EQ(fattr4_alloc_copy(nullptr, &dst, "C"), -22);
}

TEST(Toolkit, BitmapAllocAndDump)
{
    log_capture logs;
    bitmap4 b{};
    ASSERT_EQ(bitmap4_alloc(&b, "B"), 0);
    ASSERT_EQ(b.bitmap4_len, 3u);
    EXPECT_EQ(b.bitmap4_val[0] | b.bitmap4_val[1] | b.bitmap4_val[2], 0u);
    bitmap4_set(&b, 78);
    bitmap4_set(&b, 4);
    MvkDumpBitmap4("B", (int)b.bitmap4_len, b.bitmap4_val);
    char addr[32];
    snprintf(addr, sizeof addr, "%p", (void *)b.bitmap4_val);
    EXPECT_EQ(logs.count(std::string("MorvekNasPlugin: B: bitmap4 len:3 addr:") + addr + " 0x10 0x0 0x4000"), 1u)
        << logs.text();
    // The dump prints three words whatever the length and shows 0x0 for those past it; word 2
    // still holds 0x4000 in memory, which must not appear.
    MvkDumpBitmap4("B", 1, b.bitmap4_val);
    EXPECT_EQ(logs.count(" 0x10 0x0 0x0"), 1u);
    free(b.bitmap4_val);
}

TEST(VixErrors, Tables)
{
    struct {
        // An RPC status other than 0 is paired with nfs 0 in each row, so the table does not fix
        // which one wins when both are set. Several codes share a result: nfs 2 and 19 both give
        // 4.
        int rpc, nfs;
        VixError want;
    } cases[] = {
        {0, 0, VIX_OK}, {0, 1, 13}, {0, 13, 13}, {0, 2, 4}, {0, 19, 4}, {0, 17, 12}, {0, 21, 9},
        {0, 27, 21}, {0, 28, 8}, {0, 30, 11}, {0, 63, 22}, {0, 10032, 20}, {0, 10008, 7},
        {6, 0, 20}, {8, 0, 20}, {9, 0, 20}, {10, 0, 20}, {11, 0, 20}, {12, 0, 20}, {21, 0, 20},
        {7, 0, 35}, {13, 0, 26}, {19, 0, 26}, {17, 0, 6}, {5, 0, 1}, {3, 0, 1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(MorvekNasMakeVixError(c.rpc, c.nfs), c.want) << c.rpc << "/" << c.nfs;
}

} // namespace
