#include "ob_buffers.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/mman.h>

/* Under AddressSanitizer the buffers come from the heap, where it catches a step past their
 * end; it does not watch mapped memory. */
#if defined(__SANITIZE_ADDRESS__)
#define FROM_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FROM_HEAP 1
#endif
#endif

void *ob_buffers_map(size_t size)
{
    if (size == 0) {
        errno = EINVAL;
        return NULL;
    }
#ifdef FROM_HEAP
    return calloc(1, size);
#else
    void *buffer = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (buffer == MAP_FAILED)
        return NULL;
    /* A request: where the system does not know it, the pages come at first use. Huge pages
     * are not asked for: the first ones of a process can take milliseconds to assemble. */
    int saved_errno = errno;
#ifdef MADV_POPULATE_WRITE
    (void)madvise(buffer, size, MADV_POPULATE_WRITE);
#endif
    errno = saved_errno;
    return buffer;
#endif
}

void ob_buffers_unmap(void *buffer, size_t size)
{
#ifdef FROM_HEAP
    (void)size;
    free(buffer);
#else
    if (buffer != NULL)
        munmap(buffer, size);
#endif
}
