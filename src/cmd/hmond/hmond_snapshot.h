/*
 * Snapshot managers: the plug-in contract, the manager record and the
 * functions the daemon exports to plug-ins. Included by hmond.h.
 */
#ifndef HMOND_SNAPSHOT_H
#define HMOND_SNAPSHOT_H

#endif
