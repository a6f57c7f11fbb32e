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
 *   OB_WRITE_INTO, OB_WRITE_AT, OB_WRITE_HOW, OB_WRITE_TEXT
 *                        another program writes into the file OB_WRITE_INTO in place (the same
 *                        file, not a new one) at one step: with OB_WRITE_AT "rename" right before
 *                        the program's next rename of any kind, with "sync" right before the first
 *                        sync of an output temporary (a file whose name begins ".ombrelune-", once
 *                        its data is written). OB_WRITE_HOW "same" writes OB_WRITE_TEXT over the
 *                        file's first bytes, "grow" appends it, "times" writes it over the first
 *                        bytes and then puts the file's modification time back as it was. The
 *                        write waits until the clock gives the file a later change time, so that
 *                        it is told by its times also where that clock is coarse. The four are
 *                        then removed from the environment.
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
#include <time.h>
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

static int later(const struct timespec *a, const struct timespec *b)
{
    return a->tv_sec != b->tv_sec ? a->tv_sec > b->tv_sec : a->tv_nsec > b->tv_nsec;
}

/* Waits (10 seconds at most) until a change made now gets a later change time than before has;
 * scratch is a file it may make, and removes. */
static void wait_for_clock(const struct stat *before, const char *scratch)
{
    struct timespec start, now;
    clock_gettime(CLOCK_MONOTONIC, &start);
    do {
        int descriptor = open(scratch, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        struct stat st;
        int passed = descriptor >= 0 && futimens(descriptor, NULL) == 0 && fstat(descriptor, &st) == 0
                     && later(&st.st_ctim, &before->st_ctim);
        if (descriptor >= 0)
            close(descriptor);
        if (passed)
            break;
        clock_gettime(CLOCK_MONOTONIC, &now);
    } while (now.tv_sec - start.tv_sec < 10);
    unlink(scratch);
}

static void write_into(const char *step)
{
    const char *path = getenv("OB_WRITE_INTO");
    const char *at = getenv("OB_WRITE_AT");
    const char *how = getenv("OB_WRITE_HOW");
    const char *text = getenv("OB_WRITE_TEXT");
    if (path == NULL || at == NULL || how == NULL || text == NULL || strcmp(at, step) != 0)
        return;
    int error = errno;
    char scratch[4096];
    snprintf(scratch, sizeof scratch, "%s.clock", path);
    struct stat before;
    int descriptor = -1;
    if (stat(path, &before) != 0 || (descriptor = open(path, O_WRONLY | O_CLOEXEC)) < 0) {
        perror("fault_shim: writing into the file failed");
    } else {
        wait_for_clock(&before, scratch);
        size_t length = strlen(text);
        off_t offset = strcmp(how, "grow") == 0 ? before.st_size : 0;
        if (pwrite(descriptor, text, length, offset) != (ssize_t)length)
            perror("fault_shim: writing into the file failed");
        struct timespec times[2] = { { 0, UTIME_OMIT }, before.st_mtim };
        if (strcmp(how, "times") == 0 && futimens(descriptor, times) != 0)
            perror("fault_shim: putting the time back failed");
        close(descriptor);
    }
    unsetenv("OB_WRITE_INTO");
    unsetenv("OB_WRITE_AT");
    unsetenv("OB_WRITE_HOW");
    unsetenv("OB_WRITE_TEXT");
    errno = error;
}

/* Whether descriptor is open on an output temporary of the program. */
static int output_temporary(int descriptor)
{
    char link[64], target[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", descriptor);
    ssize_t length = readlink(link, target, sizeof target - 1);
    if (length < 0)
        return 0;
    target[length] = '\0';
    const char *slash = strrchr(target, '/');
    return strncmp(slash != NULL ? slash + 1 : target, ".ombrelune-", strlen(".ombrelune-")) == 0;
}

int renameat2(int olddir, const char *oldpath, int newdir, const char *newpath, unsigned int flags)
{
    write_into("rename");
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
    write_into("rename");
    plant();
    return ((renameat_fn)next("renameat"))(olddir, oldpath, newdir, newpath);
}

int rename(const char *oldpath, const char *newpath)
{
    write_into("rename");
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
    if (output_temporary(descriptor))
        write_into("sync");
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
    if (output_temporary(descriptor))
        write_into("sync");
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
