/*
 * Turns the steps of a connection, and each choice to reconnect, into text lines that start with
 * "debug: ". An observer receives a step, connection_step_lines picks the step_text overload for
 * the alternative it holds, and the finished text goes to the writer in one call. Host names,
 * certificate fields and the upgrade's status text pass through peer_text or library_text on the
 * way, so a new field that the broker controls needs one of the two as well.
 */
#include "app/connection_debug.h"

#include <string_view>
#include <variant>

#include "base/console.h"
#include "base/os_error.h"
#include "base/utf8.h"

namespace zarvo {

namespace {

namespace mqtt = zarvo::mqtt;

// Raw text from the peer: a backslash doubled, so that an escape it holds reads apart from one of ours.
std::string peer_text(std::string_view text) { return printable_text(text, Backslash::Escaped); }
// Text the TLS library already escaped (RFC 2253 doubles a backslash itself).
std::string library_text(std::string_view text) { return printable_text(text); }

// Adds both the prefix and the newline, so callers pass text without either; a step of several
// lines calls it once for each.
std::string line(std::string_view text) { return "debug: " + std::string(text) + "\n"; }

std::string step_text(const mqtt::LookedUp& step) {
    std::string text = "lookup host=" + peer_text(step.host) + " port=" + std::to_string(step.port) + " addresses=";
    if (step.addresses.empty()) return line(text + "none");
    for (std::size_t i = 0; i < step.addresses.size(); ++i) {
        if (i > 0) text += ',';
        text += step.addresses[i];
    }
    return line(text);
}

std::string step_text(const mqtt::ConnectTried& step) {
    const std::string text =
        "connect address=" + std::string(step.address) + " port=" + std::to_string(step.port) + ": ";
    // The order matters: os_error is read only when the attempt neither connected nor timed out.
    if (step.connected) return line(text + "connected");
    if (step.timed_out) return line(text + "timed out");
    return line(text + os_error_text(step.os_error));
}

// Four lines joined into one string, so that the writer gets the whole certificate in a single
// call.
std::string step_text(const mqtt::PeerCertificate& step) {
    return line("TLS certificate subject: " + library_text(step.subject)) +
           line("TLS certificate issuer: " + library_text(step.issuer)) +
           line("TLS certificate valid: " + library_text(step.not_before) + " to " + library_text(step.not_after)) +
           line("TLS certificate checked against: " + peer_text(step.checked_name));
}

std::string step_text(const mqtt::TlsEstablished& step) {
    return line("TLS established version=" + library_text(step.version) + " cipher=" + library_text(step.cipher) +
                " resumed=" + (step.resumed ? "1" : "0"));
}

std::string step_text(const mqtt::UpgradeSent& step) {
    // The path and host are checked printable before they are sent; escaped all the same.
    return line("WebSocket upgrade sent: GET " + peer_text(step.path) + " HTTP/1.1, Host: " + peer_text(step.host));
}

std::string step_text(const mqtt::UpgradeAnswered& step) {
    std::string text = "WebSocket upgrade answered status=" + std::to_string(step.status);
    // Left out when absent, so that no subprotocol reads differently from an empty one, which
    // shows as "subprotocol=".
    if (step.subprotocol) text += " subprotocol=" + peer_text(*step.subprotocol);
    return line(text + ": " + peer_text(step.reason));
}

std::string step_text(const mqtt::ConnectionAccepted& step) {
    return line(std::string("connection accepted session_present=") + (step.session_present ? "1" : "0"));
}

}  // namespace

std::string connection_step_lines(const mqtt::ConnectionStep& step) {
    // The overload is chosen at compile time: a new kind of step needs its own step_text before
    // this builds.
    return std::visit([](const auto& what) { return step_text(what); }, step.what);
}

std::string reconnect_debug_line(const ReconnectChoice& choice) {
    return line("reconnect wait=" + std::to_string(choice.delay.count()) +
                "ms was_connected=" + (choice.was_connected ? "1" : "0") + ": " + choice.cause.message());
}

namespace {

// A closed standard error must not stop the exchange.
DebugWriter or_stderr(DebugWriter write) {
    if (write) return write;
    return [](std::string_view text) { (void)write_stderr(text); };
}

}  // namespace

mqtt::StepObserver connection_debug_observer(DebugWriter write) {
    // The fallback is settled once, here, and the observer owns its writer, so it does not depend
    // on the caller's copy.
    return
        [write = or_stderr(std::move(write))](const mqtt::ConnectionStep& step) { write(connection_step_lines(step)); };
}

ReconnectTrace reconnect_debug_trace(DebugWriter write) {
    return
        [write = or_stderr(std::move(write))](const ReconnectChoice& choice) { write(reconnect_debug_line(choice)); };
}

}  // namespace zarvo
