/*
 * Little-endian loads and stores of the integer fields of serialised forms (file header, KEK
 * extension blobs). Byte by byte, so unaligned or hostile input is never read through a cast.
 */
#ifndef OB_ENDIAN_H
#define OB_ENDIAN_H

#include <stdint.h>

static inline uint16_t ob_load_le16(const uint8_t *p)
{
    return (uint16_t)(p[0] | (p[1] << 8));
}

static inline uint32_t ob_load_le32(const uint8_t *p)
{
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

static inline uint64_t ob_load_le64(const uint8_t *p)
{
    return (uint64_t)ob_load_le32(p) | ((uint64_t)ob_load_le32(p + 4) << 32);
}

static inline void ob_store_le16(uint8_t *p, uint16_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}

static inline void ob_store_le32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = (uint8_t)(v >> (8 * i));
}

static inline void ob_store_le64(uint8_t *p, uint64_t v)
{
    for (int i = 0; i < 8; i++)
        p[i] = (uint8_t)(v >> (8 * i));
}

#endif
