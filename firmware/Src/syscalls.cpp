// The system calls under the C library: console output through
// __io_putchar, and fixed answers where there is no operating system.
#include <errno.h>
#include <signal.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/times.h>

extern "C" {

// Stubs that let the C library run with no operating system. Output goes through _write to
// __io_putchar a byte at a time; the descriptor is ignored, so stdout and stderr end up in the
// same place. Calls that would need processes or a file system, such as _fork and _open, fail with
// -1 and errno set.
int __io_putchar(int ch);
// Input hook: no module supplies one.
int __io_getchar(void) __attribute__((weak));

// Just the terminating null: an empty environment, which getenv can walk without finding a name.
char* __env[1] = {nullptr};
char** environ = __env;

void initialise_monitor_handles(void) {}

int _getpid(void) {
    return 1;
}

int _kill(int pid, int sig) {
    (void)pid;
    (void)sig;
    errno = EINVAL;
    return -1;
}

void _exit(int status) {
    // _kill only sets errno and returns, so the loop is what keeps _exit from returning.
    _kill(status, -1);
    for (;;) {
    }
}

__attribute__((weak)) int _read(int file, char* ptr, int len) {
    (void)file;
    // Without an input hook there is no input: end of file.
    if (__io_getchar == nullptr) return 0;
    for (int DataIdx = 0; DataIdx < len; DataIdx++) {
        *ptr++ = static_cast<char>(__io_getchar());
    }
    return len;
}

__attribute__((weak)) int _write(int file, char* ptr, int len) {
    (void)file;
    for (int DataIdx = 0; DataIdx < len; DataIdx++) {
        // Through unsigned char, a byte such as 0xE9 goes out as 233, not as a negative int where
        // char is signed.
        __io_putchar(static_cast<unsigned char>(*ptr++));
    }
    return len;
}

int _close(int file) {
    (void)file;
    return -1;
}

int _fstat(int file, struct stat* st) {
    (void)file;
    // A character device here and 1 from _isatty make stdio treat the console as a terminal.
    st->st_mode = S_IFCHR;
    return 0;
}

int _isatty(int file) {
    (void)file;
    return 1;
}

int _lseek(int file, int ptr, int dir) {
    (void)file;
    (void)ptr;
    (void)dir;
    return 0;
}

int _open(char* path, int flags, ...) {
    (void)path;
    (void)flags;
    errno = ENOSYS;
    return -1;
}

int _wait(int* status) {
    (void)status;
    errno = ECHILD;
    return -1;
}

int _unlink(char* name) {
    (void)name;
    errno = ENOENT;
    return -1;
}

int _times(struct tms* buf) {
    (void)buf;
    return -1;
}

int _stat(char* file, struct stat* st) {
    (void)file;
    st->st_mode = S_IFCHR;
    return 0;
}

int _link(char* old_name, char* new_name) {
    (void)old_name;
    (void)new_name;
    errno = EMLINK;
    return -1;
}

int _fork(void) {
    errno = EAGAIN;
    return -1;
}

int _execve(char* name, char** argv, char** env) {
    (void)name;
    (void)argv;
    (void)env;
    errno = ENOMEM;
    return -1;
}

}  // extern "C"
