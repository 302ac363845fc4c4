/*
 * Shorthand for writing property tables as rows of data (C only: the
 * register fields of a row are compound literals, which at file scope have
 * static storage).
 *
 *   FIELD(off, mask, shift)  (image[off] & mask) shifted left (right when negative)
 *   BYTE(off)                the whole register
 *   LE16(off)                a 16-bit value, low byte at off, high byte at off + 1
 *   BIT(off, n)              bit n of a register
 *
 *   P_BOOL(key, fields...)   P_INT(key, fields...)   P_REAL(key, scale, fields...)
 *   P_STRING(key, length, offset)                    P_ENUM(key, names, default, fields...)
 *   P_VENDOR(key, decoder, argument, fields...)      P_VENDOR_NONE(key, decoder)
 */
#ifndef NVDIMM_TABLE_ROWS_H
#define NVDIMM_TABLE_ROWS_H

#include "nvdimm_props.h"

#define FIELD(off, mask, shift) {(off), (mask), (shift)}
#define BYTE(off) FIELD((off), 0xff, 0)
#define LE16(off) BYTE(off), FIELD((off) + 1, 0xff, 8)
#define BIT(off, n) FIELD((off), 1u << (n), 0)

#define N_OF(a) (sizeof(a) / sizeof((a)[0]))
#define FIELDS_(...) ((const nvdimm_prop_reg_t[]){__VA_ARGS__})
#define N_FIELDS_(...) (sizeof(FIELDS_(__VA_ARGS__)) / sizeof(nvdimm_prop_reg_t))
#define REGS_(...) N_FIELDS_(__VA_ARGS__), FIELDS_(__VA_ARGS__)

#define P_BOOL(key, ...) {(key), NVDIMM_PROP_BOOLEAN, .u.prop_bool = {REGS_(__VA_ARGS__)}}
#define P_INT(key, ...) {(key), NVDIMM_PROP_INTEGER, .u.prop_int = {REGS_(__VA_ARGS__)}}
#define P_REAL(key, scale, ...) {(key), NVDIMM_PROP_REAL, .u.prop_real = {REGS_(__VA_ARGS__), (scale)}}
#define P_STRING(key, length, offset) {(key), NVDIMM_PROP_STRING, .u.prop_string = {(length), (offset)}}
#define P_ENUM(key, names, dflt, ...)                                                                          \
    {(key), NVDIMM_PROP_ENUM, .u.prop_enum = {REGS_(__VA_ARGS__), N_OF(names), (names), (dflt)}}
#define P_VENDOR(key, fn, arg, ...) {(key), NVDIMM_PROP_VENDOR, .u.prop_vendor = {REGS_(__VA_ARGS__), (fn), (arg)}}
#define P_VENDOR_NONE(key, fn) {(key), NVDIMM_PROP_VENDOR, .u.prop_vendor = {0, NULL, (fn), NULL}}

#endif /* NVDIMM_TABLE_ROWS_H */
