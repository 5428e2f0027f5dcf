/*
 * Uses a file the way a running program does, for the tests of what finds the programs that
 * use a file and asks them to close (updater/winsys/fileusers.h). A program of this machine:
 *
 *     fileholder <how> <closes|refuses> [file...]
 *
 * how: "open" keeps the files open, "map" maps them and closes the descriptors (as a loaded
 * library is held), "run" maps them with execute rights (as Wine runs a Windows program and
 * its libraries), "none" holds nothing but its own program. It prints "ready" once it holds
 * the files and then waits; "refuses" ignores SIGTERM, the request to close, and only SIGKILL
 * ends it.
 */
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    const char *how = argc > 1 ? argv[1] : "";
    int i = 0;

    if (argc < 3 || (strcmp(how, "none") != 0 && argc < 4))
        return 2;
    if (strcmp(argv[2], "refuses") == 0)
        signal(SIGTERM, SIG_IGN);
    for (i = 3; i < argc && strcmp(how, "none") != 0; ++i) {
        struct stat info;
        void *mapped = MAP_FAILED;
        const int fd = open(argv[i], O_RDONLY | O_CLOEXEC);
        if (fd < 0 || fstat(fd, &info) != 0 || info.st_size == 0)
            return 1;
        if (strcmp(how, "map") == 0 || strcmp(how, "run") == 0) {
            mapped = mmap(NULL, (size_t)info.st_size,
                          strcmp(how, "run") == 0 ? PROT_READ | PROT_EXEC : PROT_READ, MAP_PRIVATE,
                          fd, 0);
            if (mapped == MAP_FAILED)
                return 1;
            close(fd);
        }
    }
    fputs("ready\n", stdout);
    fflush(stdout);
    for (;;)
        pause();
}
