#pragma once
// zarvoctl run as a user runs it, against the built-in host, which fresh mount, network and PID
// namespaces point at a mosquitto on their own loopback. Needs root.

#include <gtest/gtest.h>

#include <string>

#include "test_support.h"

// Runs PRELUDE + `body` with sh in those namespaces; everything in them dies with it. In `dir`:
// hosts (mounted over /etc/hosts) and mosquitto.conf (logging to broker.log). The script sees DIR,
// ZARVOCTL, ZARVO_SANDBOX_PROFILE_ROOT=$DIR/profiles and, once the broker runs, $broker (its pid) and
// `wait_log TEXT`, which waits, bounded, for TEXT in the broker's log and fails the script without it.
// The PID namespace gets its own /proc, which LeakSanitizer reads at the exit of an ASan build.
ProcessResult run_in_command_namespace(const TempDir& dir, const std::string& body);

// A test of the binary in those namespaces: the skip without root, the hosts file and alice's profile
// are made in SetUp; each test writes its broker's configuration into dir_.
class CommandNamespaceTest : public ::testing::Test {
protected:
    void SetUp() override;
    // Runs `body` beside the broker; a script that fails fails the test.
    void run(const std::string& body);
    // A file of dir_, or "<missing>".
    std::string file(const std::string& name) const;

    TempDir dir_;
};
