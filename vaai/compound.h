/*
 * NFSv4.0 COMPOUND requests of the plug-in: the request frame, the common
 * check of every reply, the attribute toolkit and the fixed catalogue of
 * compounds that the plug-in sends.
 *
 * Attribute values are read only inside the reply's value bytes: the walk
 * and the readers below give nothing for a step or a value that would pass
 * attr_vals_len.
 */
#ifndef MVK_COMPOUND_H
#define MVK_COMPOUND_H

#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <string>
#include <vector>

#include "nfs4_prot.h"
#include "vixDiskLibNasPlugin.h"

/* Attributes the plug-in uses: number, and word and bit in a bitmap. */
enum {
    MVK_ATTR_SIZE = 4,
    MVK_ATTR_MODE = 33,
    MVK_ATTR_OWNER = 36,
    MVK_ATTR_OWNER_GROUP = 37,
    MVK_ATTR_SPACE_USED = 45,
    MVK_ATTR_SPACE_RESERVED = 77,
    MVK_ATTR_SPACE_FREED = 78,
};
#define MVK_BITMAP_WORDS 3

/* The copy flags: base value and the host flags' bits. */
#define MVK_COPY_FLAGS_BASE 0x02000002u
#define MVK_COPY_FLAG_GUARDED 0x1u
#define MVK_COPY_FLAG_SKIPZEROES 0x4u
#define MVK_COPY_FLAG_LAZY 0x8u

/* Copies tag (without terminator), sets minor version 0, room for n operations; 0 or -12. */
int compound4_init(COMPOUND4args *args, const char *tag, int n);
/* Frees the tag copy and the operation array (not what operations point to). */
void compound4_free(COMPOUND4args *args);
/* The common reply check: 0, or the VixError its table gives. */
VixError compound4_res_common(const COMPOUND4res *res, const char *label);

/* Three zeroed words; 0 or -12. */
int bitmap4_alloc(bitmap4 *bitmap, const char *label);
/* Deep copy; 0, -22 for an empty or absent mask or values, -12 out of memory. */
int fattr4_alloc_copy(const fattr4 *src, fattr4 *dst, const char *label);
/* Frees mask and values and sets both lengths to 0. */
void fattr4_free_val(fattr4 *fattr);
/*
 * The start of attribute attr's value inside fattr's value bytes, or null:
 * for an attribute outside 0-55, 77 and 78, a clear bit, a walk step or a
 * value that would pass the value bytes.
 */
const char *fattr4_getattr(const fattr4 *fattr, int attr, const char *label);
/* The big-endian 64-bit value of eight bytes. */
uint64_t xdr_inline_get_uint64_t(const char *bytes);
/* A 64-bit attribute (SIZE, SPACE_USED, 78); 0, or -1 when it is missing. */
int fattr4_get_uint64(const fattr4 *fattr, int attr, const char *label, uint64_t *value);
/* A counted text attribute (OWNER); 0 with text and its length, or -1. */
int fattr4_get_text(const fattr4 *fattr, int attr, const char *label, const char **text,
                    uint32_t *len);
/* Logs the first three words of a bitmap. */
void MvkDumpBitmap4(const char *label, int len, const uint32_t *words);

/* Sets attribute attr in a bitmap of at least MVK_BITMAP_WORDS words. */
void bitmap4_set(bitmap4 *bitmap, int attr);

/*
 * One request of the catalogue: the COMPOUND4args and everything its
 * operations point to, freed together. Builders return 0 or -12.
 */
struct mvk_request {
    COMPOUND4args args{};
    mvk_request() = default;
    mvk_request(const mvk_request &) = delete;
    mvk_request &operator=(const mvk_request &) = delete;
    ~mvk_request();

    /* Keeps a copy of text for the request's lifetime; its bytes. */
    char *keep(const std::string &text);
    /* A bitmap owned by the request. */
    bitmap4 *new_bitmap();
    /* A copy of an attribute set owned by the request; null on failure (*rc set). */
    fattr4 *copy_attrs(const fattr4 *src, const char *label, int *rc);

private:
    std::deque<std::string> texts_;
    std::deque<bitmap4> bitmaps_;
    std::deque<fattr4> attrs_;
};

/* A file handle as callers keep it: up to NFS4_FHSIZE bytes. */
struct mvk_fh {
    uint32_t len = 0;
    char bytes[NFS4_FHSIZE] = {};
};

/* The catalogue (tags and operations as the plug-in sends them). */
int build_orvaversion(mvk_request &r);
int build_setclientid(mvk_request &r, const char verifier[NFS4_VERIFIER_SIZE], const std::string &id);
int build_setclientid_confirm(mvk_request &r, clientid4 clientid,
                              const char confirm[NFS4_VERIFIER_SIZE]);
/* PUTROOTFH, LOOKUP of every component but the last, OPEN of the last, GETFH. */
int build_open(mvk_request &r, const std::vector<std::string> &components, clientid4 clientid,
               const char *owner, uint32_t owner_len, const fattr4 *attrs, bool guarded,
               const char *label);
/* PUTROOTFH, LOOKUP of every component, GETFH, GETATTR (SIZE, or MODE, OWNER, OWNER_GROUP). */
int build_lookupfh(mvk_request &r, const std::vector<std::string> &components, bool want_size);
int build_open_confirm(mvk_request &r, const mvk_fh &fh, const stateid4 &open_stateid);
int build_close(mvk_request &r, const mvk_fh &fh, const stateid4 &open_stateid);
int build_getxstat(mvk_request &r, const mvk_fh &fh);
/* PUTFH, SETATTR with a zero stateid and a copy of size_attrs; -22 when that copy fails. */
int build_setsize(mvk_request &r, const mvk_fh &fh, const fattr4 *size_attrs, const char *label);
int build_clone(mvk_request &r, const mvk_fh &src, const mvk_fh &dst, uint64_t offset,
                uint64_t count, uint32_t flags, const std::string &destination);

/* Copy flags for the host's clone flags. */
uint32_t mvk_copy_flags(uint32_t clone_flags);

/* Frees what a decoded reply holds and zeroes it. */
void mvk_reply_free(COMPOUND4res *res);

#endif /* MVK_COMPOUND_H */
