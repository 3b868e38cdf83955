/* Faults for the real server, loaded with LD_PRELOAD by the whole-run tests. Each variable names
 * the files it applies to by the start of their path; unset variables do nothing.
 *
 *   ZELVIK_FAULT_WRITE=PREFIX:ERRNO   write(2) to such a file fails with ERRNO
 *   ZELVIK_FAULT_SYNC=PREFIX:ERRNO    fsync(2) and fdatasync(2) of such a file fail with ERRNO
 *   ZELVIK_FAULT_KILL_WRITE=PREFIX    a write to such a file stores half its bytes, then the
 *                                     process ends by SIGKILL
 *   ZELVIK_FAULT_KILL_PUBLISH=PREFIX  a rename or link of a "*.part" file to such a name ends the
 *                                     process by SIGKILL before it happens
 *   ZELVIK_FAULT_EXDEV=PREFIX         a rename or link to such a name from a file outside PREFIX
 *                                     fails with EXDEV, as between two file systems
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

static int StartsWith(const char* text, const char* prefix) {
    return text != NULL && prefix != NULL && *prefix != '\0' && strncmp(text, prefix, strlen(prefix)) == 0;
}

static int EndsWith(const char* text, const char* suffix) {
    const size_t length = strlen(text), suffixLength = strlen(suffix);
    return length >= suffixLength && strcmp(text + length - suffixLength, suffix) == 0;
}

/* The prefix and errno of a "PREFIX:ERRNO" variable; 0 when it is unset or malformed. */
static int FaultOf(const char* variable, char* prefix, size_t size) {
    const char* value = getenv(variable);
    const char* colon = value ? strrchr(value, ':') : NULL;
    if (colon == NULL || (size_t)(colon - value) >= size) return 0;
    memcpy(prefix, value, (size_t)(colon - value));
    prefix[colon - value] = '\0';
    return atoi(colon + 1);
}

static int PathOfFd(int fd, char* path, size_t size) {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t length = readlink(link, path, size - 1);
    if (length <= 0) return 0;
    path[length] = '\0';
    return 1;
}

/* The absolute form of a name given relative to the current folder. */
static void Absolute(const char* name, char* out, size_t size) {
    char folder[PATH_MAX];
    if (name[0] == '/' || getcwd(folder, sizeof folder) == NULL)
        snprintf(out, size, "%s", name);
    else
        snprintf(out, size, "%s/%s", folder, name);
}

static int FdMatchesFault(int fd, const char* variable, int* err) {
    char prefix[PATH_MAX], path[PATH_MAX];
    *err = FaultOf(variable, prefix, sizeof prefix);
    return *err != 0 && PathOfFd(fd, path, sizeof path) && StartsWith(path, prefix);
}

static void KillAtPublish(const char* from, const char* to) {
    const char* prefix = getenv("ZELVIK_FAULT_KILL_PUBLISH");
    if (prefix == NULL || *prefix == '\0' || from == NULL || to == NULL) return;
    char target[PATH_MAX];
    Absolute(to, target, sizeof target);
    if (EndsWith(from, ".part") && StartsWith(target, prefix)) kill(getpid(), SIGKILL);
}

/* Nonzero when the move from -> to crosses the emulated file system border. */
static int CrossesBorder(const char* from, const char* to) {
    const char* prefix = getenv("ZELVIK_FAULT_EXDEV");
    if (prefix == NULL || *prefix == '\0' || from == NULL || to == NULL) return 0;
    char source[PATH_MAX], target[PATH_MAX];
    Absolute(from, source, sizeof source);
    Absolute(to, target, sizeof target);
    return StartsWith(target, prefix) != StartsWith(source, prefix);
}

ssize_t write(int fd, const void* data, size_t size) {
    static ssize_t (*next)(int, const void*, size_t) = NULL;
    if (next == NULL) next = (ssize_t (*)(int, const void*, size_t))dlsym(RTLD_NEXT, "write");
    int err = 0;
    if (FdMatchesFault(fd, "ZELVIK_FAULT_WRITE", &err)) {
        errno = err;
        return -1;
    }
    const char* killPrefix = getenv("ZELVIK_FAULT_KILL_WRITE");
    char path[PATH_MAX];
    if (killPrefix != NULL && *killPrefix != '\0' && PathOfFd(fd, path, sizeof path) && StartsWith(path, killPrefix)) {
        if (size > 1) (void)next(fd, data, size / 2);
        kill(getpid(), SIGKILL);
    }
    return next(fd, data, size);
}

static int SyncFault(int fd) {
    int err = 0;
    if (!FdMatchesFault(fd, "ZELVIK_FAULT_SYNC", &err)) return 0;
    errno = err;
    return -1;
}

int fsync(int fd) {
    static int (*next)(int) = NULL;
    if (next == NULL) next = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
    return SyncFault(fd) != 0 ? -1 : next(fd);
}

int fdatasync(int fd) {
    static int (*next)(int) = NULL;
    if (next == NULL) next = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
    return SyncFault(fd) != 0 ? -1 : next(fd);
}

int rename(const char* from, const char* to) {
    static int (*next)(const char*, const char*) = NULL;
    if (next == NULL) next = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");
    KillAtPublish(from, to);
    if (CrossesBorder(from, to)) {
        errno = EXDEV;
        return -1;
    }
    return next(from, to);
}

int renameat2(int fromFolder, const char* from, int toFolder, const char* to, unsigned flags) {
    static int (*next)(int, const char*, int, const char*, unsigned) = NULL;
    if (next == NULL) next = (int (*)(int, const char*, int, const char*, unsigned))dlsym(RTLD_NEXT, "renameat2");
    if (toFolder == AT_FDCWD && fromFolder == AT_FDCWD) {
        KillAtPublish(from, to);
        if (CrossesBorder(from, to)) {
            errno = EXDEV;
            return -1;
        }
    }
    return next(fromFolder, from, toFolder, to, flags);
}

int link(const char* from, const char* to) {
    static int (*next)(const char*, const char*) = NULL;
    if (next == NULL) next = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "link");
    KillAtPublish(from, to);
    if (CrossesBorder(from, to)) {
        errno = EXDEV;
        return -1;
    }
    return next(from, to);
}
