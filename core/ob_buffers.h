/*
 * Large work buffers of the file work (the read-ahead ring, the sector layer's work buffers),
 * mapped with their pages set up at once. A buffer from malloc gets its pages one fault at a
 * time when first written; in a virtual machine each fault costs microseconds, so the first
 * pass through a 4 MiB ring cost more than reading the bytes into it. Here the pages come in
 * one call, about twenty times faster.
 */
#ifndef OB_BUFFERS_H
#define OB_BUFFERS_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A zeroed buffer of size bytes, or NULL with errno set. Released with ob_buffers_unmap and
 * the same size. */
void *ob_buffers_map(size_t size);

void ob_buffers_unmap(void *buffer, size_t size);

#ifdef __cplusplus
}
#endif

#endif
