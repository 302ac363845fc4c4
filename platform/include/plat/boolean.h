/*
 * boolean_t: the platform's 32-bit truth value. Every exported signature and
 * every record shared across components uses it, never C++ bool, so the
 * layout is the same from C and C++.
 */
#ifndef PLAT_BOOLEAN_H
#define PLAT_BOOLEAN_H

#include <stdint.h>

typedef enum { B_FALSE = 0, B_TRUE = 1 } boolean_t;

#ifdef __cplusplus
static_assert(sizeof(boolean_t) == 4, "boolean_t is a 32-bit int");
#endif

#endif /* PLAT_BOOLEAN_H */
