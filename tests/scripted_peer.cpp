/*
 * Plays the server end of one TCP connection: a thread waits for a client, lends the accepted
 * descriptor to the script through a PeerLink and closes it when the script returns. Packet reads
 * go byte by byte through read_bytes, so nothing after the wanted packet is consumed. Waits for a
 * client or for its next byte end after ten seconds, which keeps the join in the destructor from
 * hanging on a silent client.
 */
#include "scripted_peer.h"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

std::string PeerLink::read_packet() {
    std::string packet;
    if (!read_bytes(packet, 2)) return "";
    // The remaining length ends with the first byte that has no continuation bit.
    while (packet.back() & 0x80) {
        // Five bytes are the type byte and four length bytes, the most MQTT allows.
        if (packet.size() == 5 || !read_bytes(packet, 1)) return "";
    }
    // Base-128 digits, lowest first: length bytes C1 02 give 65 + 2 * 128 = 321.
    std::size_t length = 0, multiplier = 1;
    for (std::size_t i = 1; i < packet.size(); ++i, multiplier *= 128) {
        length += (static_cast<unsigned char>(packet[i]) & 0x7F) * multiplier;
    }
    return read_bytes(packet, length) ? packet : "";
}

bool PeerLink::silent_for(std::chrono::milliseconds quiet) {
    // A close by the client also wakes poll, so it does not count as silence.
    pollfd target{fd_, POLLIN, 0};
    return ::poll(&target, 1, static_cast<int>(quiet.count())) == 0;
}

std::uint32_t PeerLink::data_segments_in() const {
    tcp_info info{};
    socklen_t size = sizeof info;
    if (::getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return 0;
    return info.tcpi_data_segs_in;
}

void PeerLink::send_without_delay() {
    const int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

bool PeerLink::send(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

bool PeerLink::read_bytes(std::string& into, std::size_t count) {
    for (; count > 0; --count) {
        pollfd target{fd_, POLLIN, 0};
        char byte;
        if (::poll(&target, 1, 10000) != 1 || ::read(fd_, &byte, 1) != 1) return false;
        into += byte;
    }
    return true;
}

ScriptedPeer::ScriptedPeer(std::function<void(PeerLink&)> script, int receive_buffer, unsigned short port)
    : listener_(LoopbackSocket::Listen::yes, 16, port), thread_([this, script = std::move(script)] {
          pollfd target{listener_.fd(), POLLIN, 0};
          if (::poll(&target, 1, 10000) != 1) return;
          const int fd = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
          if (fd < 0) return;
          PeerLink link(fd);
          script(link);
          ::close(fd);
      }) {
    // Accepted sockets inherit the listener's buffer size, so it must be set before the client
    // connects.
    if (receive_buffer > 0) {
        ::setsockopt(listener_.fd(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
}

void accept_subscription(PeerLink& link) {
    link.read_packet();
    link.send(CONNACK_OK);
    const std::string subscribe = link.read_packet();
    // The acknowledgement must echo the packet identifier, which sits at bytes 2 and 3 only while
    // the remaining length fits in one byte (below 128).
    link.send(std::string("\x90\x03", 2) + subscribe.substr(2, 2) + "\x01");
}
