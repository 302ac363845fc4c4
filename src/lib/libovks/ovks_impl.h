// Inside libovks: the selection table, the per-kind lists, the decoders and
// the pattern match that the exported calls are built from.
#ifndef OVKS_IMPL_H
#define OVKS_IMPL_H

#include "libovks.h"

#include <kstat.h>

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

namespace ovks {

// One row of the selection table: "*" in a text field and -1 in inst match
// anything; otherwise the module must be equal and the class and name must
// begin with the row's texts.
struct ovks_flt_fld_t {
    char mod[32];
    char cls[32];  // the statistic's class
    char name[32];
    int32_t inst;
    uint32_t type; // the kind the row selects
};

constexpr int FLTR_ROWS = 17;
extern const ovks_flt_fld_t fltr[FLTR_ROWS];

// The kind of a statistic: that of the highest-numbered row it matches, or
// -1 when it matches none.
int ovks_filter_match(const kstat_t *ks);

// One statistic of a list: a private copy of its chain header, with the
// data pointer and chain link cleared.
struct ovks_entry_t {
    ovks_entry_t *prev;
    ovks_entry_t *next;
    kstat_t ks;
};

// The list of one kind.
struct ovks_entry_chain_t {
    ovks_entry_t *head;
    pthread_rwlock_t lk; // guards head, the entries and ecnt
    uint32_t ecnt;
    uint32_t type;
};

// Bytes of the record of a kind (0 to 16).
size_t record_size(int kind);

// Decodes the statistic of the copy into rec (record_size(kind) bytes,
// zero-filled), reading its data through kc into storage of this call.
// False when it cannot be read or decoded.
bool decode(kstat_ctl_t *kc, const kstat_t *copy, int kind, void *rec);

// Lifecycle of the two interfaces: opened when the library is loaded (and
// lazily again by their calls while that fails), closed when it is
// unloaded.
void typed_open();
void typed_close();
void named_open();
void named_close();

// The whole of text matches pattern ("*" any run, "?" any one character).
bool ovks_wildcard_match(const char *pattern, const char *text);

} // namespace ovks

#endif
