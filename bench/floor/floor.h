/* What floor_pub and floor_sub share: a blocking TCP connection, whole writes, the MQTT 3.1.1 CONNECT
 * and the framing of incoming packets. Plain POSIX and nothing else, so that the clients cost what the
 * protocol costs and no more. */
#ifndef FLOOR_H
#define FLOOR_H

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static void fail(const char *why) {
    fprintf(stderr, "%s\n", why);
    exit(1);
}

static void fail_errno(const char *call) {
    fprintf(stderr, "%s: %s\n", call, strerror(errno));
    exit(1);
}

static void write_all(int fd, const void *data, size_t len) {
    const char *p = data;
    while (len > 0) {
        ssize_t n = write(fd, p, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            fail_errno("write");
        p += n;
        len -= (size_t)n;
    }
}

/* Blocking, Nagle off: every packet leaves when written, as the real clients send theirs. */
static int connect_to(const char *ipv4, const char *port) {
    struct sockaddr_in addr = {.sin_family = AF_INET};
    char *end;
    unsigned long number = strtoul(port, &end, 10);
    if (inet_pton(AF_INET, ipv4, &addr.sin_addr) != 1)
        fail("the address must be a numeric IPv4 address");
    if (*port == '\0' || *end != '\0' || number == 0 || number > 65535)
        fail("the port must be a number from 1 to 65535");
    addr.sin_port = htons((unsigned short)number);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        fail_errno("socket");
    int one = 1;
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0)
        fail_errno("setsockopt TCP_NODELAY");
    if (connect(fd, (struct sockaddr *)&addr, sizeof addr) != 0)
        fail_errno("connect");
    return fd;
}

/* Remaining length: 7 bits a byte, low bits first. */
static unsigned char *put_length(unsigned char *p, size_t len) {
    do {
        unsigned char byte = len % 128;
        len /= 128;
        *p++ = byte | (len ? 0x80 : 0);
    } while (len);
    return p;
}

static unsigned char *put_string(unsigned char *p, const char *s) {
    size_t len = strlen(s);
    *p++ = (unsigned char)(len >> 8);
    *p++ = (unsigned char)len;
    memcpy(p, s, len);
    return p + len;
}

/* Fails on arguments no MQTT string can hold. */
static void check_strings(char **strings, int count) {
    for (int i = 0; i < count; i++)
        if (strlen(strings[i]) > 65535)
            fail("an argument is longer than an MQTT string (65535 bytes)");
}

/* CONNECT, MQTT 3.1.1: clean session, keep-alive 30 s, user name and password. Returns its size;
 * `out` must hold the three strings and 32 bytes more. */
static size_t connect_packet(unsigned char *out, const char *client_id, const char *user, const char *password) {
    size_t body = 10 + 2 + strlen(client_id) + 2 + strlen(user) + 2 + strlen(password);
    unsigned char *p = out;
    *p++ = 0x10;
    p = put_length(p, body);
    p = put_string(p, "MQTT");
    *p++ = 4;    /* protocol level 3.1.1 */
    *p++ = 0xC2; /* user name, password, clean session */
    *p++ = 0;
    *p++ = 30;
    p = put_string(p, client_id);
    p = put_string(p, user);
    p = put_string(p, password);
    return (size_t)(p - out);
}

/* The size of the whole packet at the front of `data` (fixed header included), with its body's offset in
 * `*body`; 0 while only part of it has arrived. */
static size_t whole_packet(const unsigned char *data, size_t len, size_t *body) {
    size_t remaining = 0;
    for (size_t i = 1; i <= 4; i++) {
        if (i >= len)
            return 0;
        remaining |= (size_t)(data[i] & 0x7F) << (7 * (i - 1));
        if (!(data[i] & 0x80)) {
            *body = i + 1;
            return len - *body >= remaining ? *body + remaining : 0;
        }
    }
    fail("malformed remaining length from the broker");
    return 0;
}

#endif
