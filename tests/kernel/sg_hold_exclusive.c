/* SPDX-License-Identifier: BSD-2-Clause */
/* Holds a device open exclusively (O_EXCL) until killed, as another maintenance program would.
 * Prints "held" once the device is open. */
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: sg_hold_exclusive /dev/sgN\n");
        return 2;
    }
    int fd = open(argv[1], O_RDWR | O_EXCL | O_NONBLOCK);
    if (fd < 0) {
        perror(argv[1]);
        return 1;
    }
    printf("held\n");
    fflush(stdout);
    for (;;) {
        pause();
    }
}
