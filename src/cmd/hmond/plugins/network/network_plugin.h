/*
 * The network plug-in: the snapshot manager "NetworkObject". Each update
 * describes the machine's networking in five kinds of objects, each filed
 * under its own summary index: physical datalinks ("physicalDevice"), link
 * aggregations ("aggregation"), VLANs ("VLANDevice"), IPMP groups
 * ("IPMPGroup") and IP addresses ("IPAddress"). Objects refer to one another
 * by their snapshot UUIDs, so the links between them are made once the
 * objects they join are in the snapshot: aggregations to their ports and
 * VLANs to their links after the datalink walks, group members and address
 * owners as the groups and addresses are added.
 *
 * This header joins the plug-in's files. Problems are pushed on the update's
 * error stack with snapshot_plugin_error(), which also logs them; a problem with one
 * object drops that object, a problem with the snapshot as a whole fails
 * the update.
 */
#ifndef NETWORK_PLUGIN_H
#define NETWORK_PLUGIN_H

#include <hmond.h>
#include <hmond_kstat.h>
#include <libdladm.h>

#include <sys/socket.h>

#include <stddef.h>

/* The manager, set once by init. */
extern hmond_snapshot_manager_t *plugin;

/* What the datalink walk callbacks need. */
typedef struct network_walk_arg {
    hmond_snapshot_manager_t *hmsm;
    json_t *data;                          /* the snapshot data being built */
    hmond_error_stack_t *error_stack;
} network_walk_arg_t;

/* What add_mac_to_json needs. */
typedef struct mac_walk_arg {
    json_t *macs;                          /* the "MACAddresses" array being filled */
    hmond_error_stack_t *error_stack;
} mac_walk_arg_t;

/* Bytes of a MAC address text of the longest address, NUL included. */
#define MACADDR_STRSIZE (3 * MAXMACADDRLEN)

/* The update's snapshot data into *data; 0, or -1 with *data untouched. */
int networks_json(hmond_snapshot_manager_t *hmsm, json_t **data, hmond_error_stack_t *stack);

/* Datalink walk callbacks: add one link's object; always DLADM_WALK_CONTINUE. */
int add_phys_to_json(dladm_handle_t handle, datalink_id_t linkid, void *arg);
int add_aggr_to_json(dladm_handle_t handle, datalink_id_t linkid, void *arg);
int add_vlan_to_json(dladm_handle_t handle, datalink_id_t linkid, void *arg);
/* MAC walk callback (a mac_walk_arg_t): appends the address text; B_FALSE stops the walk. */
boolean_t add_mac_to_json(void *arg, dladm_macaddr_attr_t *attr);

/* Link speed in megabits per second (new reference), or NULL when the statistic is unavailable. */
json_t *if_speed_json(const char *link, bool vanity, hmond_error_stack_t *stack);
/* The kernel statistics of the link's driver instance with that name (new array), or NULL. */
json_t *if_kstats_json(const char *link, const char *stat, hmond_error_stack_t *stack);

/* Joins an aggregation and its port, or a VLAN and its link, by UUID; 0, or -1 failing the update. */
int link_aggr_to_parent(json_t *data, json_t *aggr, const char *port, hmond_error_stack_t *stack);
int link_vlan_to_parent(json_t *data, json_t *vlan, const char *link, hmond_error_stack_t *stack);
/* The object under key in the first of the named indices that has it (borrowed), or NULL. */
json_t *find_device(json_t *data, const char *key, const char *const *indices);

/* Adds the IPMP groups: 0, or -1 failing the update. */
int ipmp_groups_json(hmond_snapshot_manager_t *hmsm, json_t *data, hmond_error_stack_t *stack);
/* Adds one member interface to a group object; 0, or -1 failing the update. */
int add_ipmp_group_if_to_json(json_t *data, json_t *group, const char *ifname, hmond_error_stack_t *stack);
/* Adds the IP addresses: 0, or -1 failing the update. */
int ipaddrs_json(hmond_snapshot_manager_t *hmsm, json_t *data, hmond_error_stack_t *stack);

/* Texts: a MAC address (buf of at least MACADDR_STRSIZE bytes), an address, a network. */
void macaddr2str(const uchar_t *bytes, size_t len, char *buf);
void sockaddr2str(const struct sockaddr *addr, char *buf, size_t size);
void network2str(const struct sockaddr *addr, const struct sockaddr *mask, char *buf, size_t size);

#endif
