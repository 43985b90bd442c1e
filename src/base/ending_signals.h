#pragma once
// SIGINT and SIGTERM, the signals a user ends a long command with: caught so that the command can close
// what it has open first, and then end by the same signal, with the status the shell expects of it.

namespace zarvo {

// The two signals caught for as long as it lives, unless the process was started ignoring them. A signal
// noted is only noted: a wait in poll(2) returns early with EINTR, and the command looks at caught().
class EndingSignals {
public:
    // What a signal does while no hold() is in place.
    enum class Unheld {
        Noted,  // noted as while held
        Ends,   // ends the process at once, as if not caught: nothing is open that the command would close
    };

    explicit EndingSignals(Unheld unheld = Unheld::Noted);
    ~EndingSignals();
    EndingSignals(const EndingSignals&) = delete;
    EndingSignals& operator=(const EndingSignals&) = delete;

    // The signal caught, or 0.
    int caught() const;
    // With Unheld::Ends: while held, the first signal is noted and a second one ends the process at once.
    void hold(bool held);
    // Ends the process as the signal would have, so the shell sees 128 + its number.
    [[noreturn]] static void die_of(int signal);
};

// The signal the living EndingSignals noted, or 0. A write to a standard stream that a signal cuts short
// gives up once one is noted (base/console.h).
int ending_signal_caught();

}  // namespace zarvo
