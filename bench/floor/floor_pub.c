/* floor_pub: one MQTT 3.1.1 QoS 1 publish and nothing else, the lower bound the benchmark compares
 * `zarvoctl pub` with. Numeric address only: the floor does no name lookup.
 *   floor_pub IPV4 PORT CLIENT_ID USER PASSWORD TOPIC PAYLOAD */
#include "floor.h"

static unsigned char in[4096];
static size_t in_len;

/* Reads until a whole packet is at the front of `in`; returns its first byte and its body. */
static unsigned char read_packet(int fd, const unsigned char **body, size_t *body_len, size_t *size) {
    size_t offset, total;
    while ((total = whole_packet(in, in_len, &offset)) == 0) {
        if (in_len == sizeof in)
            fail("a packet from the broker is larger than expected");
        ssize_t n = read(fd, in + in_len, sizeof in - in_len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            fail_errno("read");
        if (n == 0)
            fail("the broker closed the connection");
        in_len += (size_t)n;
    }
    *body = in + offset;
    *body_len = total - offset;
    *size = total;
    return in[0];
}

static void drop_packet(size_t size) {
    memmove(in, in + size, in_len - size);
    in_len -= size;
}

int main(int argc, char **argv) {
    if (argc != 8)
        fail("usage: floor_pub IPV4 PORT CLIENT_ID USER PASSWORD TOPIC PAYLOAD");
    check_strings(argv + 3, 4);
    const char *topic = argv[6], *payload = argv[7];
    size_t payload_len = strlen(payload);
    unsigned char *out = malloc(strlen(argv[3]) + strlen(argv[4]) + strlen(argv[5]) + strlen(topic) + payload_len + 64);
    if (!out)
        fail("out of memory");
    int fd = connect_to(argv[1], argv[2]);

    write_all(fd, out, connect_packet(out, argv[3], argv[4], argv[5]));
    const unsigned char *body;
    size_t body_len, size;
    if (read_packet(fd, &body, &body_len, &size) != 0x20 || body_len != 2)
        fail("the broker did not answer with a CONNACK");
    if (body[1] != 0)
        fail("the broker refused the connection");
    drop_packet(size);

    unsigned char *p = out;
    *p++ = 0x32; /* PUBLISH, QoS 1 */
    p = put_length(p, 2 + strlen(topic) + 2 + payload_len);
    p = put_string(p, topic);
    *p++ = 0;
    *p++ = 1; /* packet id */
    memcpy(p, payload, payload_len);
    write_all(fd, out, (size_t)(p - out) + payload_len);
    for (;;) { /* anything else the broker sends first is not ours to answer */
        unsigned char type = read_packet(fd, &body, &body_len, &size);
        if (type == 0x40 && body_len == 2 && body[0] == 0 && body[1] == 1)
            break;
        drop_packet(size);
    }

    write_all(fd, "\xE0\x00", 2); /* DISCONNECT */
    close(fd);
    write_all(1, "published=true\n", 15);
    return 0;
}
