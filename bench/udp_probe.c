/* Latency through relays on loopback, measured from C so that the clock is
 * read next to the send: a bundle every 4 ms to the input port of each pair
 * IN:OUT, in turn first, and for each the kernel's receive stamp at OUT
 * minus the wall clock just before the send to IN. The payload is TEMPLATE
 * with the bundle's number as the float at byte 32 (/l/p/x).
 * Usage: udp_probe SECONDS TEMPLATE IN:OUT...
 * Prints one line per bundle that arrived: PAIR NUMBER NANOSECONDS. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>

#define MAX_PAIRS 4
#define PERIOD_NS 4000000LL

/* Both tables are indexed by pair, then by bundle number from 1 to count. A zero in stamped means
   that the bundle has not arrived. */
static int pairs, count, sinks[MAX_PAIRS];
static int64_t *sent[MAX_PAIRS], *stamped[MAX_PAIRS];

static int64_t now_ns(clockid_t clock) {
    struct timespec t;
    clock_gettime(clock, &t);
    return t.tv_sec * 1000000000LL + t.tv_nsec;
}

/* Empties one sink without blocking: MSG_DONTWAIT makes recvmsg fail once the queue is empty,
   which ends the loop. Any other receive error ends it too. */
static void drain(int k) {
    for (;;) {
        unsigned char data[2048];
        char control[256];
        struct iovec io = {data, sizeof data};
        struct msghdr m = {0};
        m.msg_iov = &io;
        m.msg_iovlen = 1;
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        ssize_t got = recvmsg(sinks[k], &m, MSG_DONTWAIT);
        if (got < 0) return;
        struct cmsghdr* c = CMSG_FIRSTHDR(&m);
        /* The number occupies bytes 32 to 35, so a shorter datagram has to be dropped before they
           are read. */
        if (got < 36 || c == NULL || c->cmsg_type != SCM_TIMESTAMPNS) continue;
        struct timespec at;
        memcpy(&at, CMSG_DATA(c), sizeof at);
        /* OSC floats are big-endian, so 1.0 arrives as 3F 80 00 00 and is put together by shifts
           whatever the host's byte order. */
        uint32_t bits = (uint32_t)data[32] << 24 | (uint32_t)data[33] << 16 | (uint32_t)data[34] << 8 | data[35];
        float value;
        memcpy(&value, &bits, sizeof value);
        /* Written as a negated range test so that NaN is rejected as well; what passes is a valid
           index into stamped. */
        if (!(value >= 1 && value <= count)) continue;
        int n = (int)value;
        /* The first arrival wins, so a relay that delivers a bundle twice doesn't lengthen its
           latency. */
        if (stamped[k][n] == 0) stamped[k][n] = at.tv_sec * 1000000000LL + at.tv_nsec;
    }
}

/* Until `until` (monotonic), taking what arrives; sleeping, or polling. */
static void wait_until(int64_t until, int polling) {
    struct pollfd p[MAX_PAIRS];
    for (int k = 0; k < pairs; ++k) {
        p[k].fd = sinks[k];
        p[k].events = POLLIN;
    }
    for (;;) {
        int64_t left = until - now_ns(CLOCK_MONOTONIC);
        if (left <= 0) return;
        /* A zero limit makes ppoll return at once, which turns the loop into a busy poll; when
           sleeping, it is the time left. */
        struct timespec limit = {0, 0};
        if (!polling) {
            limit.tv_sec = left / 1000000000;
            limit.tv_nsec = left % 1000000000;
        }
        if (ppoll(p, pairs, &limit, NULL) > 0)
            for (int k = 0; k < pairs; ++k) drain(k);
    }
}

int main(int argc, char** argv) {
    if (argc < 4 || argc - 3 > MAX_PAIRS) {
        fprintf(stderr, "usage: udp_probe SECONDS TEMPLATE IN:OUT... (at most %d pairs)\n", MAX_PAIRS);
        return 2;
    }
    /* At 4 ms a bundle, 10 seconds give 2500. */
    count = (int)(atof(argv[1]) * 1e9 / PERIOD_NS);
    unsigned char bundle[2048];
    FILE* f = fopen(argv[2], "rb");
    size_t size = f ? fread(bundle, 1, sizeof bundle, f) : 0;
    if (f) fclose(f);
    if (count < 1 || size < 36) {
        fprintf(stderr, "udp_probe: need SECONDS > 0 and a TEMPLATE of at least 36 bytes\n");
        return 2;
    }
    pairs = argc - 3;
    int out = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in to[MAX_PAIRS];
    for (int k = 0; k < pairs; ++k) {
        int in_port, out_port;
        if (sscanf(argv[3 + k], "%d:%d", &in_port, &out_port) != 2) {
            fprintf(stderr, "udp_probe: expected IN:OUT, not '%s'\n", argv[3 + k]);
            return 2;
        }
        memset(&to[k], 0, sizeof to[k]);
        to[k].sin_family = AF_INET;
        to[k].sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to[k].sin_port = htons((unsigned short)in_port);
        struct sockaddr_in at = to[k];
        at.sin_port = htons((unsigned short)out_port);
        int one = 1, buffer = 8 << 20;
        sinks[k] = socket(AF_INET, SOCK_DGRAM, 0);
        setsockopt(sinks[k], SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
        setsockopt(sinks[k], SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
        if (bind(sinks[k], (struct sockaddr*)&at, sizeof at) != 0) {
            perror("udp_probe: bind");
            return 1;
        }
        /* The extra entry lets bundle numbers index directly from 1, and the zero fill is what
           marks a bundle as not arrived. */
        sent[k] = calloc((size_t)count + 1, sizeof(int64_t));
        stamped[k] = calloc((size_t)count + 1, sizeof(int64_t));
    }
    int64_t start = now_ns(CLOCK_MONOTONIC);
    for (int n = 1; n <= count; ++n) {
        /* Counted from the start rather than from the last send, so a late bundle doesn't push
           back the ones after it: number 3 is due at start + 12 ms. */
        int64_t due = start + n * PERIOD_NS;
        /* Sleeps to 1 ms before the due time, then polls the rest, so that a slow wake-up doesn't
           delay the send. */
        wait_until(due - 1000000, 0);
        wait_until(due, 1);
        /* A float holds whole numbers exactly up to 16777216, so bundle numbers to that point come
           back unchanged. */
        float value = (float)n;
        uint32_t bits;
        memcpy(&bits, &value, sizeof bits);
        bundle[32] = (unsigned char)(bits >> 24);
        bundle[33] = (unsigned char)(bits >> 16);
        bundle[34] = (unsigned char)(bits >> 8);
        bundle[35] = (unsigned char)bits;
        for (int j = 0; j < pairs; ++j) {
            /* With 3 pairs, bundle 4 goes out in the order 1, 2, 0, so no pair keeps the advantage
               or cost of being first. */
            int k = (n + j) % pairs;
            /* The kernel's stamps are wall-clock time, so this must be too; the monotonic clock
               serves only for pacing. */
            sent[k][n] = now_ns(CLOCK_REALTIME);
            sendto(out, bundle, size, 0, (struct sockaddr*)&to[k], sizeof to[k]);
        }
    }
    /* Gives the last bundles 300 ms to get through the relays; those not in by then are left out
       of the output. */
    wait_until(now_ns(CLOCK_MONOTONIC) + 300000000, 0);
    for (int k = 0; k < pairs; ++k)
        for (int n = 1; n <= count; ++n)
            if (stamped[k][n] != 0) printf("%d %d %lld\n", k, n, (long long)(stamped[k][n] - sent[k][n]));
    return 0;
}
