/* floor_sub: an MQTT 3.1.1 QoS 1 subscriber that prints COUNT payloads, one a line, and nothing else; the
 * lower bound the benchmark compares `zarvoctl sub` with. Numeric address only: no name lookup.
 *   floor_sub IPV4 PORT CLIENT_ID USER PASSWORD FILTER COUNT [--hold]
 * Each read takes in whatever has arrived; its lines leave in one write and its acknowledgements in
 * another. With --hold the acknowledgements wait until 10 are pending or nothing has arrived for 2 ms. */
#include <poll.h>

#include "floor.h"

enum { HOLD_COUNT = 10, HOLD_MS = 2 };

/* Whole packets of one read never exceed the buffer, and each line and each PUBACK is shorter than the
 * PUBLISH it comes from, so the three buffers share one size. */
static size_t cap;
static unsigned char *in, *out, *acks;
static size_t in_len, out_len, acks_len;

static void resize(size_t size) {
    cap = size;
    in = realloc(in, cap);
    out = realloc(out, cap);
    acks = realloc(acks, cap);
    if (!in || !out || !acks)
        fail("out of memory");
}

static void send_acks(int fd) {
    write_all(fd, acks, acks_len);
    acks_len = 0;
}

int main(int argc, char **argv) {
    int hold = argc == 9 && strcmp(argv[8], "--hold") == 0;
    if (argc != 8 && !hold)
        fail("usage: floor_sub IPV4 PORT CLIENT_ID USER PASSWORD FILTER COUNT [--hold]");
    check_strings(argv + 3, 4);
    char *end;
    unsigned long count = strtoul(argv[7], &end, 10);
    if (*argv[7] < '1' || *argv[7] > '9' || *end != '\0')
        fail("COUNT must be a positive number");
    resize(64 * 1024);
    const char *filter = argv[6];
    unsigned char *handshake = malloc(strlen(argv[3]) + strlen(argv[4]) + strlen(argv[5]) + strlen(filter) + 64);
    if (!handshake)
        fail("out of memory");
    int fd = connect_to(argv[1], argv[2]);
    write_all(fd, handshake, connect_packet(handshake, argv[3], argv[4], argv[5]));

    unsigned long received = 0;
    while (received < count) {
        if (acks_len > 0) { /* only with --hold: send them before waiting longer than that */
            struct pollfd ready = {.fd = fd, .events = POLLIN};
            int n = poll(&ready, 1, HOLD_MS);
            if (n < 0 && errno != EINTR)
                fail_errno("poll");
            if (n == 0)
                send_acks(fd);
        }
        ssize_t n = read(fd, in + in_len, cap - in_len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            fail_errno("read");
        if (n == 0) {
            fprintf(stderr, "the broker closed the connection after %lu messages\n", received);
            return 1;
        }
        in_len += (size_t)n;

        size_t at = 0, offset, total;
        while (received < count && (total = whole_packet(in + at, in_len - at, &offset)) > 0) {
            const unsigned char *packet = in + at, *body = packet + offset;
            size_t body_len = total - offset;
            switch (packet[0] >> 4) {
            case 2: { /* CONNACK */
                if (body_len != 2 || body[1] != 0)
                    fail("the broker refused the connection");
                unsigned char *p = handshake;
                *p++ = 0x82; /* SUBSCRIBE */
                p = put_length(p, 2 + 2 + strlen(filter) + 1);
                *p++ = 0;
                *p++ = 1; /* packet id */
                p = put_string(p, filter);
                *p++ = 1; /* QoS 1 */
                write_all(fd, handshake, (size_t)(p - handshake));
                break;
            }
            case 9: /* SUBACK */
                if (body_len != 3 || body[2] != 1)
                    fail("the broker did not grant the subscription at QoS 1");
                break;
            case 3: { /* PUBLISH */
                unsigned qos = (packet[0] >> 1) & 3;
                if (qos > 1)
                    fail("a QoS 2 PUBLISH on a QoS 1 subscription");
                size_t start = body_len < 2 ? 0 : 2 + ((size_t)body[0] << 8 | body[1]) + (qos ? 2 : 0);
                if (start < 2 || start > body_len)
                    fail("a malformed PUBLISH from the broker");
                memcpy(out + out_len, body + start, body_len - start);
                out_len += body_len - start;
                out[out_len++] = '\n';
                if (qos == 1) {
                    unsigned char *ack = acks + acks_len;
                    ack[0] = 0x40, ack[1] = 2, ack[2] = body[start - 2], ack[3] = body[start - 1];
                    acks_len += 4;
                }
                received++;
                break;
            }
            default: /* nothing else asks for an answer here */
                break;
            }
            at += total;
        }
        memmove(in, in + at, in_len - at);
        in_len -= at;
        if (out_len > 0)
            write_all(1, out, out_len);
        out_len = 0;
        if (!hold || acks_len >= 4 * HOLD_COUNT)
            send_acks(fd);
        if (in_len == cap) /* one packet larger than the buffer */
            resize(2 * cap);
    }
    send_acks(fd);
    write_all(fd, "\xE0\x00", 2); /* DISCONNECT */
    close(fd);
    return 0;
}
