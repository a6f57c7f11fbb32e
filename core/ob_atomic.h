/*
 * The atomic counter type used for the reference counts of the core's shared objects.
 * The core's C code uses C11 atomics on it; C++ code includes the same structures but never
 * touches the counts directly, so it sees a plain int of the same size and alignment.
 */
#ifndef OB_ATOMIC_H
#define OB_ATOMIC_H

#ifdef __cplusplus
typedef int ob_atomic_int;
#else
#include <stdatomic.h>
typedef atomic_int ob_atomic_int;
_Static_assert(sizeof(atomic_int) == sizeof(int) && _Alignof(atomic_int) == _Alignof(int),
               "atomic_int must be laid out like int");
#endif

#endif
