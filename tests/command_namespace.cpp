/*
 * Runs shell scripts beside a mosquitto broker inside private namespaces, as a test fixture. SetUp
 * writes the hosts file and the profile into one directory, and the prelude expects mosquitto.conf
 * there too. The prelude starts the broker and waits for it before the script, whose zero status
 * run then asserts.
 */
#include "command_namespace.h"

#include <unistd.h>

#include "broker_fixture.h"

namespace {

// Exit codes 90 to 92 tell which step of the setup gave up. A wait allows 250 sleeps of 0.02 s, so
// about 5 seconds.
const std::string PRELUDE = R"sh(set -u
ip link set lo up || exit 91
mount --bind "$DIR/hosts" /etc/hosts || exit 92
/usr/sbin/mosquitto -c "$DIR/mosquitto.conf" >"$DIR/broker.out" 2>&1 &
broker=$!
wait_log() {
    n=0
    until grep -qF -- "$1" "$DIR/broker.log" 2>/dev/null; do
        n=$((n + 1))
        [ "$n" -le 250 ] || { echo "no '$1' in the broker log" >&2; exit 90; }
        sleep 0.02
    done
}
wait_log ' running'
)sh";

}  // namespace

ProcessResult run_in_command_namespace(const TempDir& dir, const std::string& body) {
    RunOptions options;
    options.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "DIR=" + dir.path(), "ZARVOCTL=" + zarvoctl_binary(),
                   "ZARVO_SANDBOX_PROFILE_ROOT=" + (dir / "profiles")};
    options.cwd = dir.path();
    options.timeout_ms = 30000;
    // With -p and -f the shell is process 1 of its namespace, so its exit also ends the background
    // broker.
    return run_process({"/usr/bin/unshare", "-mnpf", "--kill-child", "--mount-proc", "/bin/sh", "-c", PRELUDE + body},
                       options);
}

void CommandNamespaceTest::SetUp() {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to create a private network namespace (unshare -mn)";
    write_file_bytes(dir_ / "hosts", "127.0.0.1 localhost\n127.0.0.1 " + std::string(ZARVO_SANDBOX_HOST) + "\n");
    write_sandbox_profile(dir_ / "profiles", "alice", "dev", SANDBOX_USER.password);
}

void CommandNamespaceTest::run(const std::string& body) {
    const ProcessResult result = run_in_command_namespace(dir_, body);
    ASSERT_EQ(result.status, 0) << result.err << "\nbroker log:\n" << file("broker.log");
}

std::string CommandNamespaceTest::file(const std::string& name) const {
    try {
        return read_file_bytes(dir_ / name);
    } catch (const std::exception&) {
        return "<missing>";
    }
}
