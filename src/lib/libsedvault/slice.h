/*
 * Growable byte buffers, in which packets, credentials and replies are
 * built, and big-endian field accessors.
 */
#ifndef SLICE_H
#define SLICE_H

#include <stddef.h>
#include <stdint.h>

#include <plat/boolean.h>

typedef struct slice {
    uint8_t *s_base;           /* start of the allocated bytes */
    uint8_t *s_cp;             /* append cursor, s_base + s_len */
    uint32_t s_len;            /* bytes in use */
    uint32_t s_allocated_size; /* bytes allocated */
} slice_t;

typedef enum {
    SET_LENGTH_TO_SIZE = 1, /* a new buffer counts all its zeroed bytes as content */
    SET_LENGTH_TO_ZERO = 2  /* a new buffer starts empty */
} slice_flag_t;

/* A new buffer of size zeroed bytes; null when an allocation fails. */
slice_t *slice_create(uint32_t size, slice_flag_t flag);
/* Frees the bytes (wiped first: buffers hold credentials) and the record; null is accepted. */
void slice_destroy(slice_t *s);
uint32_t slice_len(const slice_t *s);
uint8_t *slice_data(const slice_t *s);
/* Length 0, cursor back to the start, capacity kept. */
void slice_flush(slice_t *s);
/*
 * Appends n bytes; when fewer are free the capacity becomes the length
 * plus n rounded up to a multiple of 1024. FALSE when the buffer has no
 * bytes or the reallocation fails (the buffer is then unchanged).
 */
boolean_t slice_append(slice_t *s, const void *bytes, uint32_t n);
boolean_t slice_append_byte(slice_t *s, uint8_t b);
boolean_t slice_append_slice(slice_t *s, const slice_t *other);
/* Store a value big-endian at byte pos of the content (pos inside it). */
void slice_uint_at(slice_t *s, uint32_t value, uint32_t pos);
void slice_ushort_at(slice_t *s, uint16_t value, uint32_t pos);

/* Big-endian fields of plain byte arrays. */
void uint_at(uint8_t *buf, uint32_t value, uint32_t pos);
void ushort_at(uint8_t *buf, uint16_t value, uint32_t pos);
/* n (1 to 4) bytes from pos, big-endian. */
uint32_t data_to_uint(const uint8_t *buf, uint32_t pos, uint32_t n);

#endif
