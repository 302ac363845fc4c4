// "hc" FMRIs: building the name-value list of a node's resource, and its
// text form. The text is what callers use as a node's identity, so it is
// built only from the list's own members, with every character that has a
// meaning in the text (separators, the escape itself) or that is not
// printable escaped as %XX: a name or value can never forge a path step.

#include "topo_impl.h"

#include <cstdio>
#include <cstring>

namespace topo {

namespace {

// Turns hardware paths into "hc" FMRI lists and text, and parses path text back into names and
// ids. hc_fmri builds the nested list, fmri_text walks such a list to write its text, and
// parse_hc_path reads only the path and facility portion, without scheme or authority. Both text
// directions rest on the same escaping: escape is applied to each name and value before separators
// are added, and unescape only after the text has been cut at them. Lists are held by owning
// pointers until returned, so an early return on failure drops whatever was half built.
bool plain(unsigned char c)
{
    return c > 0x20 && c < 0x7f && std::strchr("%/:=?", c) == nullptr;
}

void escape(std::string &out, const char *text)
{
    // The bytes are read as unsigned because a negative char would be widened by the %X format to
    // eight digits. Byte 0xC3 becomes "%C3", which with its ending NUL exactly fills the four
    // bytes of hex.
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p != '\0'; p++) {
        if (plain(*p)) {
            out += static_cast<char>(*p);
        } else {
            char hex[4];
            std::snprintf(hex, sizeof(hex), "%%%02X", *p);
            out += hex;
        }
    }
}

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Undoes escape(); false for a broken escape or an escaped NUL.
bool unescape(const std::string &in, std::string &out)
{
    out.clear();
    for (size_t i = 0; i < in.size(); i++) {
        if (in[i] != '%') {
            out += in[i];
            continue;
        }
        // Both digits must lie inside the text: for "%4" at i = 0, 0 + 2 >= 2 fails, while "%41"
        // has size 3 and passes.
        if (i + 2 >= in.size())
            return false;
        int hi = hex_digit(in[i + 1]);
        int lo = hex_digit(in[i + 2]);
        // %00 is refused because the decoded text is later handed on as a C string, which would
        // end at that byte.
        if (hi < 0 || lo < 0 || (hi == 0 && lo == 0))
            return false;
        // For "%2F" this is 2 * 16 + 15 = 47, the slash. The loop's own i++ then completes the
        // skip over all three characters.
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return true;
}

void pair_text(std::string &out, const char *name, const char *value)
{
    escape(out, name);
    out += '=';
    escape(out, value);
}

int add_strings(nvlist_t *list, const Pairs &pairs)
{
    // Stops at the first failure and leaves the earlier pairs in the list, so a caller has to
    // discard the list on a nonzero result.
    for (const auto &[name, value] : pairs) {
        int rc = nvlist_add_string(list, name.c_str(), value.c_str());
        if (rc != 0)
            return rc;
    }
    return 0;
}

} // namespace

nvl_ptr new_list(bool unique)
{
    nvlist_t *nvl = nullptr;
    // With NV_UNIQUE_NAME, adding a pair whose name is already there replaces the old one; without
    // it, both stay.
    if (nvlist_alloc(&nvl, unique ? NV_UNIQUE_NAME : 0, 0) != 0)
        return nullptr;
    return nvl_ptr(nvl);
}

nvl_ptr hc_fmri(const Pairs &authority, const Pairs &path, const Pairs &extras,
                const std::optional<Facility> &facility)
{
    nvl_ptr fmri = new_list(true);
    if (!fmri || nvlist_add_string(fmri.get(), FM_FMRI_SCHEME, FM_FMRI_SCHEME_HC) != 0 ||
        nvlist_add_uint8(fmri.get(), "version", 0) != 0)
        return nullptr;
    if (!authority.empty()) {
        nvl_ptr auth = new_list(true);
        if (!auth || add_strings(auth.get(), authority) != 0 ||
            nvlist_add_nvlist(fmri.get(), FM_FMRI_AUTHORITY, auth.get()) != 0)
            return nullptr;
    }
    if (nvlist_add_string(fmri.get(), FM_FMRI_HC_ROOT, "") != 0)
        return nullptr;
    // steps owns the lists while raw holds the bare pointers that the array call needs. Moving an
    // owner into steps, or growing that vector, does not move the list itself, so the pointers in
    // raw stay good. steps must live until nvlist_add_nvlist_array has copied the lists.
    std::vector<nvl_ptr> steps;
    std::vector<nvlist_t *> raw;
    for (const auto &[name, id] : path) {
        nvl_ptr step = new_list(true);
        if (!step || nvlist_add_string(step.get(), FM_FMRI_HC_NAME, name.c_str()) != 0 ||
            nvlist_add_string(step.get(), FM_FMRI_HC_ID, id.c_str()) != 0)
            return nullptr;
        raw.push_back(step.get());
        steps.push_back(std::move(step));
    }
    if (nvlist_add_nvlist_array(fmri.get(), FM_FMRI_HC_LIST, raw.data(), static_cast<uint_t>(raw.size())) != 0 ||
        add_strings(fmri.get(), extras) != 0)
        return nullptr;
    if (facility) {
        nvl_ptr fac = new_list(true);
        if (!fac || nvlist_add_string(fac.get(), FM_FMRI_FACILITY_NAME, facility->name.c_str()) != 0 ||
            nvlist_add_string(fac.get(), FM_FMRI_FACILITY_TYPE, facility->type.c_str()) != 0 ||
            nvlist_add_nvlist(fmri.get(), FM_FMRI_FACILITY, fac.get()) != 0)
            return nullptr;
    }
    return fmri;
}

int fmri_text(nvlist_t *fmri, std::string &text)
{
    char *scheme = nullptr;
    // The strings and lists looked up here point into fmri and must not be freed. A list without a
    // scheme is malformed, while one with another scheme is merely unsupported.
    if (fmri == nullptr || nvlist_lookup_string(fmri, FM_FMRI_SCHEME, &scheme) != 0)
        return ETOPO_FMRI_MALFORM;
    if (std::strcmp(scheme, FM_FMRI_SCHEME_HC) != 0)
        return ETOPO_FMRI_NOTSUP;
    nvlist_t **steps = nullptr;
    uint_t n = 0;
    if (nvlist_lookup_nvlist_array(fmri, FM_FMRI_HC_LIST, &steps, &n) != 0 || n == 0)
        return ETOPO_FMRI_MALFORM;

    text = "hc://";
    nvlist_t *auth = nullptr;
    if (nvlist_lookup_nvlist(fmri, FM_FMRI_AUTHORITY, &auth) == 0) {
        // Authority pairs are written in list order, so the same pairs added in another order give
        // a different text.
        for (nvpair_t *p = nvlist_next_nvpair(auth, nullptr); p != nullptr; p = nvlist_next_nvpair(auth, p)) {
            char *value = nullptr;
            if (nvpair_value_string(p, &value) != 0)
                return ETOPO_FMRI_MALFORM;
            text += ':';
            pair_text(text, nvpair_name(p), value);
        }
    }
    // The order comes from this loop and not from the list, and a missing member is simply
    // skipped.
    for (const char *extra : {FM_FMRI_HC_SERIAL_ID, FM_FMRI_HC_PART, FM_FMRI_HC_REVISION}) {
        char *value = nullptr;
        if (nvlist_lookup_string(fmri, extra, &value) == 0) {
            text += ':';
            pair_text(text, extra, value);
        }
    }
    for (uint_t i = 0; i < n; i++) {
        char *name = nullptr, *id = nullptr;
        if (nvlist_lookup_string(steps[i], FM_FMRI_HC_NAME, &name) != 0 ||
            nvlist_lookup_string(steps[i], FM_FMRI_HC_ID, &id) != 0)
            return ETOPO_FMRI_MALFORM;
        text += '/';
        pair_text(text, name, id);
    }
    nvlist_t *fac = nullptr;
    if (nvlist_lookup_nvlist(fmri, FM_FMRI_FACILITY, &fac) == 0) {
        char *name = nullptr, *type = nullptr;
        if (nvlist_lookup_string(fac, FM_FMRI_FACILITY_NAME, &name) != 0 ||
            nvlist_lookup_string(fac, FM_FMRI_FACILITY_TYPE, &type) != 0)
            return ETOPO_FMRI_MALFORM;
        text += '?';
        // The type stands before the name, the order in which parse_hc_path reads them back.
        pair_text(text, type, name);
    }
    return 0;
}

bool parse_hc_path(const std::string &text, Pairs &path, std::optional<Facility> &facility, std::string &why)
{
    path.clear();
    facility.reset();
    std::string steps = text, fac;
    // Cutting is done on the raw text, before any unescaping, so an escaped separator stays data:
    // "/bay=a%2Fb" is one step whose id is "a/b".
    size_t q = text.find('?');
    if (q != std::string::npos) {
        steps = text.substr(0, q);
        fac = text.substr(q + 1);
    }
    if (steps.empty() || steps[0] != '/') {
        why = "an hc path begins with \"/\"";
        return false;
    }
    auto split = [&why](const std::string &step, std::string &name, std::string &value) {
        size_t eq = step.find('=');
        // Refuses a missing "=", an empty name and an empty value. Only the first "=" separates,
        // so "a=b=c" yields name "a" and value "b=c".
        if (eq == std::string::npos || eq == 0 || eq + 1 == step.size()) {
            why = "\"" + step + "\" is not name=value";
            return false;
        }
        if (!unescape(step.substr(0, eq), name) || !unescape(step.substr(eq + 1), value)) {
            why = "\"" + step + "\" has a broken %XX escape";
            return false;
        }
        return true;
    };
    size_t pos = 1;
    // The test is <= so that a trailing slash is an error. In "/a=1/" the second slash is at 4,
    // pos becomes 5, equal to the size, and the empty step fails in split. A lone "/" fails the
    // same way.
    while (pos <= steps.size()) {
        size_t slash = steps.find('/', pos);
        std::string step = steps.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
        std::string name, id;
        // Steps parsed earlier remain in path after a failure, so the caller must go by the return
        // value.
        if (!split(step, name, id))
            return false;
        path.emplace_back(name, id);
        if (slash == std::string::npos)
            break;
        pos = slash + 1;
    }
    // Tests q and not whether fac is empty, so a text ending in a bare "?" is refused and not
    // taken as having no facility.
    if (q != std::string::npos) {
        Facility f;
        if (!split(fac, f.type, f.name))
            return false;
        if (f.type != TOPO_FAC_TYPE_SENSOR && f.type != TOPO_FAC_TYPE_INDICATOR) {
            why = "facility type \"" + f.type + "\" is neither sensor nor indicator";
            return false;
        }
        facility = f;
    }
    return true;
}

} // namespace topo
