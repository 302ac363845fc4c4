// libFuzzer target for the plug-in's decoder of NFSv4 replies: whatever the
// bytes, decoding a COMPOUND4res must neither crash, overrun nor leak, and a
// reply that decodes must survive the common check, the attribute walk on
// every GETATTR result and being freed.

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "compound.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t len)
{
    std::string copy(reinterpret_cast<const char *>(bytes), len);
    COMPOUND4res res{};
    XDR x;
    xdrmem_create(&x, copy.data(), (u_int)copy.size(), XDR_DECODE);
    if (xdr_COMPOUND4res(&x, &res)) {
        compound4_res_common(&res, "fuzz");
        for (u_int i = 0; i < res.resarray.resarray_len; i++) {
            const nfs_resop4 &r = res.resarray.resarray_val[i];
            if (r.resop != OP_GETATTR || r.nfs_resop4_u.opgetattr.status != NFS4_OK)
                continue;
            const fattr4 *f = &r.nfs_resop4_u.opgetattr.GETATTR4res_u.resok4.obj_attributes;
            for (int attr = 0; attr <= 80; attr++) {
                uint64_t v;
                const char *text;
                uint32_t n;
                fattr4_get_uint64(f, attr, "fuzz", &v);
                if (fattr4_get_text(f, attr, "fuzz", &text, &n) == 0 && n > 0)
                    (void)(volatile char)text[n - 1];
            }
        }
    }
    xdr_destroy(&x);
    mvk_reply_free(&res);
    return 0;
}
