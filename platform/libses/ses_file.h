/*
 * The enclosure description <root>/platform/ses.json (docs/ses.md), read
 * whole and checked at once (C++ only):
 *
 *   {"faults": {"open", "snapshot", "control"},
 *    "enclosures": [{"path", "driver", "elements": [{<element properties>}]}]}
 *
 * Each element becomes the name-value list that ses_node_props() hands out.
 * A control rewrites one element's "ses-identify" in the file under the lock
 * file beside it, checking the whole file again first.
 */
#ifndef PLAT_SES_FILE_H
#define PLAT_SES_FILE_H

#include <nvlist_json.h>

#include <string>
#include <vector>

namespace ses {

struct faults {
    bool open = false;     /* ses_open fails */
    bool snapshot = false; /* ses_snapshot fails */
    bool control = false;  /* ses_node_ctl fails */
};

struct enclosure_desc {
    std::string path;   /* device path below /devices, without minor name */
    std::string driver; /* "ses" or "quelta_ses" */
    std::vector<plat::nvlist_ptr> elements;
};

struct description {
    faults fault;
    std::vector<enclosure_desc> enclosures;
};

/* The file's host path. */
std::string description_path();

/*
 * Reads the file; a missing file is a machine without enclosures. false
 * with "<file>: <place>: <what>" in why.
 */
bool load_description(description &out, std::string &why);

/*
 * Sets "ses-identify" of element `index` of the enclosure at `path` in the
 * file. 0; or ENOENT when the file no longer has that element, EINVAL when
 * it is malformed, or the errno value of the lock, read or write, with why.
 */
int store_identify(const std::string &path, size_t index, bool on, std::string &why);

} // namespace ses

#endif
