/* The simplest relay there is, for comparison with trackosc-tap: a blocking
 * recv() on 127.0.0.1:7022 and one send() of the datagram to each
 * destination port given, nothing else.
 * Usage: minimal_relay PORT... */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

int main(int argc, char** argv) {
    int in = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in a = {0};
    a.sin_family = AF_INET;
    a.sin_port = htons(7022);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(in, (struct sockaddr*)&a, sizeof a) != 0) return 1;
    int out[16];
    int n = argc - 1 < 16 ? argc - 1 : 16;
    for (int i = 0; i < n; ++i) {
        out[i] = socket(AF_INET, SOCK_DGRAM, 0);
        a.sin_port = htons((unsigned short)atoi(argv[i + 1]));
        connect(out[i], (struct sockaddr*)&a, sizeof a);
    }
    static unsigned char buffer[65536];
    for (;;) {
        ssize_t got = recv(in, buffer, sizeof buffer, 0);
        if (got < 0) continue;
        for (int i = 0; i < n; ++i) send(out[i], buffer, (size_t)got, 0);
    }
}
