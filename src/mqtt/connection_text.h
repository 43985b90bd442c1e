#pragma once
// The connection error texts the user sees, built from what libmosquitto reports.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

inline constexpr std::string_view NETWORK_TIMEOUT_TEXT = "Network timeout";

enum class LinkPhase { BeforeConnAck, AfterConnAck };

// `code` is the resolver's EAI_* value.
std::string lookup_error_text(int code);
// A CONNACK with a non-zero return code.
std::string refused_text(int return_code);
// A failure libmosquitto returned as `rc`, with the errno seen right after it.
std::string link_error_text(int rc, int os_errno, LinkPhase phase);
std::string codec_error_text(std::string_view what);
std::string send_oversize_text(std::uint64_t size, std::size_t limit);
std::string receive_oversize_text(std::uint64_t size, std::size_t limit);
