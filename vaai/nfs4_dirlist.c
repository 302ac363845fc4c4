/*
 * The directory listing of a READDIR reply, by hand: RFC 7530 chains the
 * entries as optional data ("entry4 *nextentry"), which a generated decoder
 * would follow by recursion, one stack frame per entry of a hostile reply.
 * Here the chain is walked in a loop in all three directions, and decoding
 * stops with a failure past MVK_DIRLIST_MAX entries. A partly decoded chain
 * stays linked, so xdr_free releases it.
 */
#include <stdlib.h>

#include "nfs4_prot.h"

bool_t xdr_entry4(XDR *xdrs, entry4 *objp)
{
    return xdr_nfs_cookie4(xdrs, &objp->cookie) && xdr_component4(xdrs, &objp->name) &&
           xdr_fattr4(xdrs, &objp->attrs);
}

static bool_t dirlist_encode(XDR *xdrs, dirlist4 *objp)
{
    for (entry4 *e = objp->entries;; e = e->nextentry) {
        bool_t more = e != NULL;
        if (!xdr_bool(xdrs, &more))
            return FALSE;
        if (!more)
            break;
        if (!xdr_entry4(xdrs, e))
            return FALSE;
    }
    return xdr_bool(xdrs, &objp->eof);
}

static bool_t dirlist_decode(XDR *xdrs, dirlist4 *objp)
{
    entry4 **link = &objp->entries;
    unsigned count = 0;
    *link = NULL;
    for (;;) {
        bool_t more;
        if (!xdr_bool(xdrs, &more))
            return FALSE;
        if (!more)
            break;
        if (++count > MVK_DIRLIST_MAX)
            return FALSE;
        entry4 *e = calloc(1, sizeof *e);
        if (e == NULL)
            return FALSE;
        *link = e;
        if (!xdr_entry4(xdrs, e))
            return FALSE;
        link = &e->nextentry;
    }
    return xdr_bool(xdrs, &objp->eof);
}

static bool_t dirlist_free(XDR *xdrs, dirlist4 *objp)
{
    entry4 *e = objp->entries;
    while (e != NULL) {
        entry4 *next = e->nextentry;
        xdr_entry4(xdrs, e);
        free(e);
        e = next;
    }
    objp->entries = NULL;
    return TRUE;
}

bool_t xdr_dirlist4(XDR *xdrs, dirlist4 *objp)
{
    switch (xdrs->x_op) {
    case XDR_ENCODE:
        return dirlist_encode(xdrs, objp);
    case XDR_DECODE:
        return dirlist_decode(xdrs, objp);
    case XDR_FREE:
        return dirlist_free(xdrs, objp);
    }
    return FALSE;
}
