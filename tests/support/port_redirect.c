// Preloaded into a program under test: its connections to port 1883 (the product's fixed
// broker port) go to $ORVANTA_TEST_BROKER_PORT instead, so tests need not own port 1883.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>

int connect(int fd, const struct sockaddr* address, socklen_t size) {
    static int (*real_connect)(int, const struct sockaddr*, socklen_t);
    if (!real_connect) real_connect = (int (*)(int, const struct sockaddr*, socklen_t))dlsym(RTLD_NEXT, "connect");
    const char* port = getenv("ORVANTA_TEST_BROKER_PORT");
    if (port && address && address->sa_family == AF_INET && size >= sizeof(struct sockaddr_in)) {
        struct sockaddr_in moved = *(const struct sockaddr_in*)address;
        if (ntohs(moved.sin_port) == 1883) {
            moved.sin_port = htons((uint16_t)atoi(port));
            return real_connect(fd, (const struct sockaddr*)&moved, sizeof moved);
        }
    }
    if (port && address && address->sa_family == AF_INET6 && size >= sizeof(struct sockaddr_in6)) {
        struct sockaddr_in6 moved = *(const struct sockaddr_in6*)address;
        if (ntohs(moved.sin6_port) == 1883) {
            moved.sin6_port = htons((uint16_t)atoi(port));
            return real_connect(fd, (const struct sockaddr*)&moved, sizeof moved);
        }
    }
    return real_connect(fd, address, size);
}
