// SAS links: for every phy summary that is attached, a "sasLink" from its
// key ("phy0") to the attached key ("phy1"), keyed "<phy0>-<phy1>" and
// local when the attached phy is itself in the snapshot. A connection
// between two phys of the snapshot is met from both ends; it is kept once,
// keyed from the end met first in the walk of "sasPhyIndex".
//
// An equivalent link (the same two phys in either order) can only be filed
// under one of the two orders of the link key, so both are looked up in
// "sasLinkIndex" instead of walking the links already added: the same
// answer in constant time per phy.

#include "vitals_plugin.h"

#include <errno.h>
#include <string.h>

namespace {

const size_t phy_key_size = 21;   // "<16-digit address>:<up to 3 digits>"
const size_t link_key_size = 42;  // two phy keys and a hyphen

bool texts_equal(json_t *a, json_t *b)
{
    const char *x = json_string_value(a), *y = json_string_value(b);
    return x != nullptr && y != nullptr && strcmp(x, y) == 0;
}

// Whether two links join the same two phys, in either order.
bool sas_links_equivalent(json_t *link, json_t *other)
{
    json_t *a0 = json_object_get(link, "phy0"), *a1 = json_object_get(link, "phy1");
    json_t *b0 = json_object_get(other, "phy0"), *b1 = json_object_get(other, "phy1");
    return (texts_equal(a0, b0) && texts_equal(a1, b1)) || (texts_equal(a0, b1) && texts_equal(a1, b0));
}

// Whether the links already added hold one equivalent to link (phy0, phy1).
bool sas_link_in_links(json_t *links, json_t *link, const char *phy0, const char *phy1)
{
    char key[link_key_size];
    for (int order = 0; order < 2; order++) {
        const char *first = order == 0 ? phy0 : phy1, *second = order == 0 ? phy1 : phy0;
        if (format_key(key, sizeof(key), "%s-%s", first, second) &&
            sas_links_equivalent(link, json_object_get(links, key)))
            return true;
    }
    return false;
}

void link_phy(hmond_snapshot_manager_t *hmsm, json_t *data, json_t *phys, json_t *links, const char *key,
              json_t *phy, hmond_error_stack_t *stack)
{
    VITALS_DEBUG("Examining PHY %s\n", key);
    const char *address = member_text(phy, "attachedAddress");
    json_int_t identifier;
    char attached[phy_key_size], link_key[link_key_size];
    if (address == nullptr || !member_integer(phy, "attachedIdentifier", &identifier) ||
        !format_key(attached, sizeof(attached), "%s:%llu", address, (unsigned long long)identifier) ||
        !format_key(link_key, sizeof(link_key), "%s-%s", key, attached)) {
        VITALS_DEBUG("PHY %s is not attached\n", key);
        return;
    }
    summary_builder b("sasLink");
    b.text("sasLink", link_key)
        .text("phy0", key)
        .text("phy1", attached)
        .value_new("isLocal", json_boolean(json_object_get(phys, attached) != nullptr));
    json_t *link = b.release();
    if (link == nullptr) {
        vitals_error(INFO_ERROR, stack, b.failure(), "Failed to add %s to vitals", link_key);
        return;
    }
    if (sas_link_in_links(links, link, key, attached)) {
        VITALS_DEBUG("Link already present between %s and %s\n", key, attached);
        json_decref(link);
        return;
    }
    if (snapshot_add_object_new(hmsm, data, link) != 0)
        snapshot_plugin_add_error(plugin, INFO_ERROR, stack, "Failed to add %s to vitals", link_key);
}

} // namespace

int add_sas_phy_links(hmond_snapshot_manager_t *hmsm, json_t *data, hmond_error_stack_t *stack)
{
    VITALS_DEBUG("Linking SAS PHYs...\n");
    json_t *phys = snapshot_index_for_key(data, "sasPhy");
    json_t *links = snapshot_index_for_key(data, "sasLink");
    const char *key;
    json_t *phy;
    json_object_foreach(phys, key, phy) {
        link_phy(hmsm, data, phys, links, key, phy, stack);
    }
    return 0;
}
