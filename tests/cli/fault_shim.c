/*
 * A library the black-box tests load into the real program (LD_PRELOAD) to make a system call
 * fail, or another program act, at one exact step of a run:
 *
 *   OB_FAULT_DUPFD=N     every descriptor duplicate (dup, fcntl F_DUPFD and F_DUPFD_CLOEXEC)
 *                        fails with errno N
 *   OB_FAULT_FSYNC=N     every fsync and fdatasync fails with errno N
 *   OB_FAULT_UNLINKAT=N  every unlinkat fails with errno N
 *   OB_PLANT_FROM, OB_PLANT_TO
 *                        right before the program's next rename of any kind (renameat,
 *                        renameat2, rename), the file OB_PLANT_FROM is renamed to OB_PLANT_TO,
 *                        as another program moving its file onto a name would; the two are then
 *                        removed from the environment, so a test program may set them again
 *                        for a later step
 *
 * A test program that is run with the library finds ob_fault_shim_loaded.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

static int fault(const char *name)
{
    const char *value = getenv(name);
    return value != NULL && *value != '\0' ? atoi(value) : 0;
}

static void *next(const char *symbol)
{
    return dlsym(RTLD_NEXT, symbol);
}

typedef int (*renameat2_fn)(int, const char *, int, const char *, unsigned int);
typedef int (*renameat_fn)(int, const char *, int, const char *);

int ob_fault_shim_loaded(void);
int ob_fault_shim_loaded(void)
{
    return 1;
}

static void plant(void)
{
    const char *from = getenv("OB_PLANT_FROM");
    const char *to = getenv("OB_PLANT_TO");
    if (from == NULL || to == NULL)
        return;
    int error = errno;
    renameat_fn real = (renameat_fn)next("renameat");
    if (real(AT_FDCWD, from, AT_FDCWD, to) != 0)
        perror("fault_shim: planting failed");
    unsetenv("OB_PLANT_FROM");
    unsetenv("OB_PLANT_TO");
    errno = error;
}

int renameat2(int olddir, const char *oldpath, int newdir, const char *newpath, unsigned int flags)
{
    plant();
    return ((renameat2_fn)next("renameat2"))(olddir, oldpath, newdir, newpath, flags);
}

int renameat(int olddir, const char *oldpath, int newdir, const char *newpath)
{
    plant();
    return ((renameat_fn)next("renameat"))(olddir, oldpath, newdir, newpath);
}

int rename(const char *oldpath, const char *newpath)
{
    plant();
    return ((int (*)(const char *, const char *))next("rename"))(oldpath, newpath);
}

int dup(int descriptor)
{
    int error = fault("OB_FAULT_DUPFD");
    if (error != 0) {
        errno = error;
        return -1;
    }
    return ((int (*)(int))next("dup"))(descriptor);
}

static int forward_fcntl(const char *symbol, int descriptor, int command, void *argument)
{
    if (command == F_DUPFD || command == F_DUPFD_CLOEXEC) {
        int error = fault("OB_FAULT_DUPFD");
        if (error != 0) {
            errno = error;
            return -1;
        }
    }
    return ((int (*)(int, int, ...))next(symbol))(descriptor, command, argument);
}

int fcntl(int descriptor, int command, ...)
{
    va_list ap;
    va_start(ap, command);
    void *argument = va_arg(ap, void *);
    va_end(ap);
    return forward_fcntl("fcntl", descriptor, command, argument);
}

int fcntl64(int descriptor, int command, ...)
{
    va_list ap;
    va_start(ap, command);
    void *argument = va_arg(ap, void *);
    va_end(ap);
    return forward_fcntl("fcntl64", descriptor, command, argument);
}

int fsync(int descriptor)
{
    int error = fault("OB_FAULT_FSYNC");
    if (error != 0) {
        errno = error;
        return -1;
    }
    return ((int (*)(int))next("fsync"))(descriptor);
}

int fdatasync(int descriptor)
{
    int error = fault("OB_FAULT_FSYNC");
    if (error != 0) {
        errno = error;
        return -1;
    }
    return ((int (*)(int))next("fdatasync"))(descriptor);
}

int unlinkat(int folder, const char *path, int flags)
{
    int error = fault("OB_FAULT_UNLINKAT");
    if (error != 0) {
        errno = error;
        return -1;
    }
    return ((int (*)(int, const char *, int))next("unlinkat"))(folder, path, flags);
}
