/* The cost of waking once a millisecond on this machine: the floor under any program that
 * waits for serial input in pauses of 1 ms, as kestrel's timed reads and reply waits do.
 * It waits 5000 times in ppoll() with a 1 ms timeout on a quiet pty and a pipe (what
 * kestrel watches) and prints the CPU time it used as a share of the wall time. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

int main(void) {
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return 1;
    int slave = open(ptsname(master), O_RDWR | O_NONBLOCK | O_NOCTTY);
    int wake[2];
    if (slave < 0 || pipe(wake) != 0) return 1;
    const int waits = 5000;
    struct timespec pause = {0, 1000000}, start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (int i = 0; i < waits; ++i) {
        struct pollfd fds[2] = {{wake[0], POLLIN, 0}, {slave, POLLIN, 0}};
        ppoll(fds, 2, &pause, NULL);
        char c;
        if (read(slave, &c, 1) < 0) { /* nothing arrived, as expected */ }
    }
    clock_gettime(CLOCK_MONOTONIC, &end);
    struct rusage use;
    getrusage(RUSAGE_SELF, &use);
    double wall = (double)(end.tv_sec - start.tv_sec) + (double)(end.tv_nsec - start.tv_nsec) / 1e9;
    double cpu = (double)use.ru_utime.tv_sec + (double)use.ru_utime.tv_usec / 1e6 +
                 (double)use.ru_stime.tv_sec + (double)use.ru_stime.tv_usec / 1e6;
    printf("%.2f %.1f\n", 100.0 * cpu / wall, cpu / waits * 1e6);
    return 0;
}
