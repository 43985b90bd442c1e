#include "command_namespace.h"

namespace {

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
    return run_process({"/usr/bin/unshare", "-mnpf", "--kill-child", "--mount-proc", "/bin/sh", "-c", PRELUDE + body},
                       options);
}
