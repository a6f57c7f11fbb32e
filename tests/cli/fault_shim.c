/*
 * A library the black-box tests load into the real program (LD_PRELOAD) to make a system call
 * fail, or another program act, at one exact step of a run:
 *
 *   OB_FAULT_DUPFD=N     every descriptor duplicate (dup, fcntl F_DUPFD and F_DUPFD_CLOEXEC)
 *                        fails with errno N
 *   OB_FAULT_FSYNC=N     every fsync and fdatasync fails with errno N
 *   OB_FAULT_UNLINKAT=N  every unlinkat fails with errno N
 *   OB_FAULT_EXCHANGE=N, OB_FAULT_EXCHANGE_AT=K
 *                        the K-th exchange of two names (renameat2 with RENAME_EXCHANGE) from
 *                        the moment they are set (the next when K is not given) fails with
 *                        errno N; the two are then removed from the environment
 *   OB_FAULT_FCHMOD=N    every fchmod fails with errno N
 *   OB_FAULT_FSYNC_FOLDER=N
 *                        every fsync of a folder fails with errno N
 *   OB_FAULT_ACL_SET=N   every setting of an access list (the extended attribute
 *                        "system.posix_acl_access") fails with errno N, as on a file system
 *                        that refuses access lists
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
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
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
    int error = fault("OB_FAULT_EXCHANGE");
    if ((flags & RENAME_EXCHANGE) != 0 && error != 0) {
        int at = fault("OB_FAULT_EXCHANGE_AT");
        if (at <= 1) {
            unsetenv("OB_FAULT_EXCHANGE");
            unsetenv("OB_FAULT_EXCHANGE_AT");
            errno = error;
            return -1;
        }
        char count[16];
        snprintf(count, sizeof count, "%d", at - 1);
        setenv("OB_FAULT_EXCHANGE_AT", count, 1);
    }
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
    struct stat st;
    if (error == 0 && fault("OB_FAULT_FSYNC_FOLDER") != 0 && fstat(descriptor, &st) == 0 && S_ISDIR(st.st_mode))
        error = fault("OB_FAULT_FSYNC_FOLDER");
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

int fchmod(int descriptor, mode_t mode)
{
    int error = fault("OB_FAULT_FCHMOD");
    if (error != 0) {
        errno = error;
        return -1;
    }
    return ((int (*)(int, mode_t))next("fchmod"))(descriptor, mode);
}

static int refused_list(const char *name)
{
    int error = fault("OB_FAULT_ACL_SET");
    if (error != 0 && strcmp(name, "system.posix_acl_access") == 0) {
        errno = error;
        return 1;
    }
    return 0;
}

int fsetxattr(int descriptor, const char *name, const void *value, size_t size, int flags)
{
    if (refused_list(name))
        return -1;
    return ((int (*)(int, const char *, const void *, size_t, int))next("fsetxattr"))(descriptor, name, value, size,
                                                                                    flags);
}

int setxattr(const char *path, const char *name, const void *value, size_t size, int flags)
{
    if (refused_list(name))
        return -1;
    return ((int (*)(const char *, const char *, const void *, size_t, int))next("setxattr"))(path, name, value,
                                                                                            size, flags);
}
