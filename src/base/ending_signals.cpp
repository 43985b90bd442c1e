#include "base/ending_signals.h"

#include <csignal>
#include <unistd.h>

namespace zarvo {

namespace {

volatile std::sig_atomic_t caught_signal = 0;
volatile std::sig_atomic_t ends_unheld = 0;
volatile std::sig_atomic_t held = 0;

// Only what is safe in a handler: a signal that ends the process is raised again under its default
// action, which takes it once the handler returns.
extern "C" void note_signal(int signal) {
    if (ends_unheld != 0 && (held == 0 || caught_signal != 0)) {
        std::signal(signal, SIG_DFL);
        ::raise(signal);
        return;
    }
    caught_signal = signal;
}

constexpr int CAUGHT[] = {SIGINT, SIGTERM};

}  // namespace

EndingSignals::EndingSignals(Unheld unheld) {
    caught_signal = 0;
    held = 0;
    ends_unheld = unheld == Unheld::Ends ? 1 : 0;
    for (const int signal : CAUGHT) {
        struct sigaction was {};
        if (::sigaction(signal, nullptr, &was) == 0 && was.sa_handler == SIG_IGN) continue;
        struct sigaction action {};
        action.sa_handler = note_signal;
        sigemptyset(&action.sa_mask);
        // No SA_RESTART: a wait in poll returns at once with EINTR.
        action.sa_flags = 0;
        ::sigaction(signal, &action, nullptr);
    }
}

EndingSignals::~EndingSignals() {
    for (const int signal : CAUGHT) {
        struct sigaction now {};
        if (::sigaction(signal, nullptr, &now) == 0 && now.sa_handler == note_signal) std::signal(signal, SIG_DFL);
    }
    held = 0;
    ends_unheld = 0;
    caught_signal = 0;
}

int EndingSignals::caught() const { return caught_signal; }

void EndingSignals::hold(bool hold) { held = hold ? 1 : 0; }

void EndingSignals::die_of(int signal) {
    std::signal(signal, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(signal);
    ::_exit(128 + signal);
}

int ending_signal_caught() { return caught_signal; }

}  // namespace zarvo
