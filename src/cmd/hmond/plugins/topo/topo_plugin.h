/*
 * The topology plug-in: the snapshot manager "TopoNode", one object per node
 * of the platform's "hc" topology tree. This header joins the plug-in's
 * files: the module state (the topology handle and the manager), the walk
 * records, and the functions each file offers the others.
 *
 * Every update holds one topology snapshot and walks the whole tree; a node
 * it cannot describe is left out and the others stay. Problems are pushed
 * on the update's error stack with topo_error(), which also logs them.
 */
#ifndef TOPO_PLUGIN_H
#define TOPO_PLUGIN_H

#include <hmond.h>
#include <hmond_snapshot_cmds.h>
#include <libtopo.h>

/* The topology handle, opened by init and kept for the life of the process. */
extern topo_hdl_t *thp;
/* The manager, set once by init. */
extern hmond_snapshot_manager_t *plugin;

/* A node comparison: >0 accepts the node, 0 passes over it, <0 failed (with *err). */
typedef int (*fmri_cmp_fn_t)(topo_hdl_t *thp, tnode_t *node, void *arg, int *err);

/* What fmri_invoke_cb needs for every node of a walk. */
typedef struct topo_invoke_args {
    fmri_cmp_fn_t fmri_cmp_fn;             /* NULL: every node */
    void *fmri_cmp_arg;
    topo_walk_cb_t cb_fn;
    void *cb_arg;
    hmond_error_stack_t *error_stack;
} topo_invoke_args_t;

/* The callback data of the update walk. */
typedef struct topo_callback_data {
    hmond_snapshot_manager_t *hmsm;
    json_t *topo_js;                       /* the snapshot data being built */
    hmond_error_stack_t *error_stack;
} topo_callback_data_t;

/* The callback data of a node's child walk. */
typedef struct add_fmri_cb_args {
    json_t *nodes_js;                      /* the "childFMRIs" array being filled */
    hmond_error_stack_t *error_stack;
} add_fmri_cb_args_t;

/* The node filters of the list and get commands; NULL when not given. */
typedef struct topo_filter_arg {
    const char *name_str;
    const char *parent_name_str;
} topo_filter_arg_t;

/* Pushes a snapshot error and logs it as "[TopoNode] Snapshot error: <errno text> : <text>". */
void topo_error(info_level_t level, hmond_error_stack_t *stack, int code, const char *format, ...)
    __attribute__((format(printf, 4, 5)));

/* The update's snapshot data into *data; 0, or -1 with *data untouched. */
int topo_json(hmond_snapshot_manager_t *hmsm, json_t **data, hmond_error_stack_t *stack);
/* Walks the whole "hc" tree calling cb_fn for every node cmp_fn accepts; 0 or -1 (*err from the library). */
int topo_fmri_invoke(fmri_cmp_fn_t cmp_fn, void *cmp_arg, topo_walk_cb_t cb_fn, void *cb_arg, int *err,
                     hmond_error_stack_t *stack);
int fmri_invoke_cb(topo_hdl_t *thp, tnode_t *node, void *args);
/* Adds one node object to the snapshot, or leaves it out with its error: TOPO_WALK_NEXT. */
int add_node_to_json(topo_hdl_t *thp, tnode_t *node, void *data);
/* Sets "parentUUID" and "childUUIDs" of every node once all are in; 0 or -1. */
int link_uuids(json_t *data, hmond_error_stack_t *stack);

/* Fills one node object; 0, or -1 when the node cannot be described. */
int topo_data_json(topo_hdl_t *thp, tnode_t *node, json_t *node_js, hmond_error_stack_t *stack);
/* Adds one property group to the "propertyGroups" object; 0 or -1. */
int add_pgroup_to_json(topo_hdl_t *thp, tnode_t *node, json_t *resource_js, json_t *pgroups_js,
                       nvlist_t *pgroup, hmond_error_stack_t *stack);
/* The text member name of the "facility" object of a converted resource, or NULL. */
const char *get_facility_property(json_t *resource_js, const char *name);
/* Child-walk callback appending a child's FMRI text to "childFMRIs". */
int add_fmri_to_json(topo_hdl_t *thp, tnode_t *child, void *args);

/* The plug-in's list and get commands, and their node filter. */
void cmd_topo_list(hmond_worker_t *worker, hmond_snapshot_manager_t *hmsm, json_t *request, json_t *response);
void cmd_topo_get(hmond_worker_t *worker, hmond_snapshot_manager_t *hmsm, json_t *request, json_t *response);
bool process_topo_filter_args(json_t *request, topo_filter_arg_t *filter);
boolean_t topo_filter(json_t *request, json_t *data, json_t *value, void *arg);

#endif
