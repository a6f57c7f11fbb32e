/*
 * Keeps failures of the core meaningful: after a step that failed, errno keeps the cause the
 * failing call reported, and gets the given fallback when that call left it at 0.
 * Callers clear errno right before the step.
 */
#ifndef OB_ERRNO_PRIVATE_H
#define OB_ERRNO_PRIVATE_H

#include <errno.h>

static inline void ob_errno_fallback(int fallback)
{
    if (errno == 0)
        errno = fallback;
}

#endif
