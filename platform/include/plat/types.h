/*
 * The original platform's basic types that several interfaces share. Each
 * platform header that needs one includes this file rather than defining
 * its own, so the definitions never disagree.
 */
#ifndef PLAT_TYPES_H
#define PLAT_TYPES_H

typedef unsigned int uint_t;
typedef unsigned char uchar_t;

#ifndef PLAT_HRTIME_T
#define PLAT_HRTIME_T
/* High-resolution time: nanoseconds on the monotonic clock. */
typedef long long hrtime_t;
#endif

#endif /* PLAT_TYPES_H */
