// doctor prints fifteen key=value lines; the overall status picks the stream and the exit status.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "test_support.h"


namespace {

// Runs the built binary's doctor command on a generated configuration and reads its report of
// key=value lines. write_config writes the configuration, LoopbackSocket provides a port that
// answers or refuses, and line_of picks a single value out of the report. The worst check decides
// the overall status: pass goes to standard output with status 0, warn to standard output with
// status 1, and fail to standard error with status 1. A skipped check does not lower the result.
const std::string SERVICE_LINES =
    "check.service=pass\ndetail.service=status probe: \"sc.exe\" \"query\" \"ZarvoBroker\"\n"
    "check.firewall=pass\ndetail.firewall=4 status probes generated\n";

// The port the reachability check connects to, mqtt, has no default, while the others start out
// distinct. {listener.port()} therefore sets mqtt alone, and {listener.port(), 8883, 8084, 8084}
// makes ws and wss collide.
struct Ports {
    std::uint16_t mqtt, mqtts = 8883, ws = 8083, wss = 8084;
};

// A complete, valid configuration whose directories live in `dir`.
std::string write_config(const TempDir& dir, const std::string& host, const Ports& ports) {
    std::ostringstream text;
    // The paths are in single quotes, which TOML reads literally, without escapes. The directories
    // are only named here, not created, so a test that wants the path checks to pass must create
    // them or override them.
    text << "[server]\nhost = \"" << host << "\"\nmqtt_port = " << ports.mqtt << "\nmqtts_port = " << ports.mqtts
         << "\nws_port = " << ports.ws << "\nwss_port = " << ports.wss << "\n\n[paths]\ndata_dir = '"
         << (dir / "data") << "'\nlog_dir = '" << (dir / "logs") << "'\ncert_dir = '" << (dir / "certs")
         << "'\n\n[limits]\nmax_connections = 1000\nmax_connections_per_ip = 10\nmax_message_size = 1048576\n"
         << "max_messages_per_second = 100\n\n[auth]\nenabled = true\n\n[log]\nlevel = \"info\"\n";
    write_file_bytes(dir / "broker.toml", text.str());
    return dir / "broker.toml";
}

// Returns what follows "key=" on the first line that starts with it. The value may itself contain
// "=": for detail.ports the result begins with "mqtt=". A missing line gives a marker text, so the
// comparison fails with a readable message and an absent line is not confused with an empty value.
std::string line_of(const std::string& report, const std::string& key) {
    std::istringstream lines(report);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with(key + "=")) return line.substr(key.size() + 1);
    }
    return "<no " + key + " line>";
}

TEST(DoctorCommand, HealthyInstallationPasses) {
    TempDir dir;
    // Both directories must exist, or their checks would warn and the overall status would no
    // longer be pass. The certs directory is left out on purpose of the comparison: no line of the
    // report concerns it.
    std::filesystem::create_directory(dir / "data");
    std::filesystem::create_directory(dir / "logs");
    // The socket must outlive the command. No accept call is needed, because the kernel completes
    // the handshake for a listening socket by itself.
    LoopbackSocket listener(LoopbackSocket::Listen::yes);
    const auto config = write_config(dir, "127.0.0.1", {listener.port()});
    const std::string port = std::to_string(listener.port());
    const auto result = run_zarvoctl({"doctor", "--config", config});
    // The whole report is compared, which also fixes the order of the lines: overall first, then a
    // check and a detail line for each check.
    EXPECT_EQ(result.out, "overall=pass\n"
                          "check.config=pass\ndetail.config=valid config at " + config + "\n"
                          "check.ports=pass\ndetail.ports=mqtt=" + port + ", mqtts=8883, ws=8083, wss=8084\n"
                          "check.data_path=pass\ndetail.data_path=directory exists: " + (dir / "data") + "\n"
                          "check.log_path=pass\ndetail.log_path=directory exists: " + (dir / "logs") + "\n"
                          "check.reachability=pass\ndetail.reachability=reachable: 127.0.0.1:" + port + "\n" +
                          SERVICE_LINES);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
}

TEST(DoctorCommand, WildcardHostsAreTestedOnLoopback) {
    TempDir dir;
    LoopbackSocket listener(LoopbackSocket::Listen::yes);
    for (const auto* host : {"0.0.0.0", "::"}) {
        const auto config = write_config(dir, host, {listener.port()});
        // The configured data and logs directories do not exist here, so both options point at the
        // temporary directory. Without them the path checks would warn and the status would be 1.
        const auto result = run_zarvoctl({"doctor", "--config", config, "--data-dir", dir.path(), "--log-dir", dir.path()});
        EXPECT_EQ(line_of(result.out, "detail.reachability"), "reachable: 127.0.0.1:" + std::to_string(listener.port()));
        EXPECT_EQ(result.status, 0) << host;
    }
}

TEST(DoctorCommand, NothingListeningWarnsOnStandardOutput) {
    TempDir dir;
    // The socket is bound but does not listen. It keeps the port from being taken by another
    // process, while connections to it are refused.
    LoopbackSocket closed(LoopbackSocket::Listen::no);
    const auto config = write_config(dir, "0.0.0.0", {closed.port()});
    const auto result = run_zarvoctl({"doctor", "--config", config, "--data-dir", dir.path(), "--log-dir", dir.path()});
    EXPECT_EQ(line_of(result.out, "overall"), "warn");
    EXPECT_EQ(line_of(result.out, "check.reachability"), "warn");
    // Only the start is compared, as the rest is the system's reason. No timeout option is given,
    // so 500ms is the default.
    EXPECT_TRUE(line_of(result.out, "detail.reachability").starts_with("not reachable within 500ms: ")) << result.out;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 1);
}

TEST(DoctorCommand, ZeroTimeoutIsRefusedWithoutAnAttempt) {
    TempDir dir;
    // A listener is present so that the warning can come only from the zero timeout and not from a
    // closed port.
    LoopbackSocket listener(LoopbackSocket::Listen::yes);
    const auto config = write_config(dir, "127.0.0.1", {listener.port()});
    const auto result = run_zarvoctl({"doctor", "--config", config, "--data-dir", dir.path(), "--log-dir", dir.path(),
                                      "--connect-timeout-ms", "0"});
    EXPECT_EQ(line_of(result.out, "check.reachability"), "warn");
    EXPECT_EQ(line_of(result.out, "detail.reachability"), "not reachable within 0ns: cannot set a 0 duration timeout");
    EXPECT_EQ(result.status, 1);
}

TEST(DoctorCommand, InvalidConfigFailsOnStandardErrorWithDefaultDirectories) {
    TempDir cwd;
    RunOptions in_cwd;
    in_cwd.cwd = cwd.path();
    // This file is never created, so reading the configuration fails and no configured directories
    // are available.
    const std::string missing = cwd / "missing.toml";
    // On this platform the Windows default is a relative name; only the directory counts, not the file in it.
    std::filesystem::create_directory(cwd / R"(C:\ProgramData\Zarvo\Broker\logs)");
    const auto result = run_zarvoctl({"doctor", "--config", missing, "--skip-reachability"}, in_cwd);
    EXPECT_EQ(result.out, "");
    // The config error, several lines long in `config check`, is flattened here to one line. Ports
    // and reachability are skipped because there are no valid values to test. The reachability
    // detail blames the invalid configuration even though --skip-reachability was given too, so
    // that reason takes precedence. The default logs directory was created and the data one was
    // not, hence one pass and one warning.
    EXPECT_EQ(result.err,
              "overall=fail\ncheck.config=fail\ndetail.config=File: " + missing +
                  " Reason: failed to read config: No such file or directory (os error 2)\n"
                  "check.ports=skip\ndetail.ports=config invalid; port checks skipped\n"
                  "check.data_path=warn\ndetail.data_path=directory missing: C:\\ProgramData\\Zarvo\\Broker\\data\n"
                  "check.log_path=pass\ndetail.log_path=directory exists: C:\\ProgramData\\Zarvo\\Broker\\logs\n"
                  "check.reachability=skip\ndetail.reachability=config invalid; reachability skipped\n" +
                  SERVICE_LINES);
    EXPECT_EQ(result.status, 1);

    // Without --config the default path is validated, and the given directories are still examined.
    const auto defaults = run_zarvoctl({"doctor", "--data-dir", cwd.path()}, in_cwd);
    EXPECT_EQ(line_of(defaults.err, "detail.config"),
              "File: C:\\ProgramData\\Zarvo\\Broker\\broker.toml Reason: failed to read config: No such file or "
              "directory (os error 2)");
    // --data-dir takes effect even when the configuration cannot be read, in place of the default
    // directory.
    EXPECT_EQ(line_of(defaults.err, "detail.data_path"), "directory exists: " + cwd.path());
    EXPECT_EQ(defaults.status, 1);
}

TEST(DoctorCommand, EqualPortsFailButTheOtherChecksStillRun) {
    TempDir dir;
    LoopbackSocket listener(LoopbackSocket::Listen::yes);
    // ws and wss are both 8084, while mqtt still points at the listener. The port check must fail
    // without keeping the connection from being tried.
    const auto config = write_config(dir, "127.0.0.1", {listener.port(), 8883, 8084, 8084});
    const auto result = run_zarvoctl({"doctor", "--config", config});
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(line_of(result.err, "overall"), "fail");
    EXPECT_EQ(line_of(result.err, "detail.ports"), "configured listener ports must be unique");
    EXPECT_EQ(line_of(result.err, "check.reachability"), "pass");
    // Nothing created the data directory, so this check warns, but the failure of the port check
    // outranks it in the overall status.
    EXPECT_EQ(line_of(result.err, "check.data_path"), "warn");
    EXPECT_EQ(result.status, 1);
}

TEST(DoctorCommand, SkipsAndOverridesStillPass) {
    TempDir dir;
    write_file_bytes(dir / "file", "");
    // Nothing needs to listen on 1883, because both runs skip the reachability check.
    const auto config = write_config(dir, "127.0.0.1", {1883});
    auto result = run_zarvoctl(
        {"doctor", "--config", config, "--data-dir", dir.path(), "--log-dir", dir.path(), "--skip-reachability"});
    EXPECT_EQ(line_of(result.out, "overall"), "pass");
    EXPECT_EQ(line_of(result.out, "check.reachability"), "skip");
    EXPECT_EQ(line_of(result.out, "detail.reachability"), "skipped by --skip-reachability");
    EXPECT_EQ(result.status, 0);

    // A file is not a directory, and a value after a keyword and a lone "=" is hidden.
    const std::string secret_dir = dir / "x secret = hunter2";
    result = run_zarvoctl({"doctor", "--config", config, "--data-dir", dir / "file", "--log-dir", secret_dir,
                           "--skip-reachability"});
    EXPECT_EQ(line_of(result.out, "detail.data_path"), "directory missing: " + (dir / "file"));
    // Split at white space, the detail ends in the tokens "secret", "=" and "hunter2". The keyword
    // becomes its marker, the lone "=" stays, and the token after it is hidden.
    EXPECT_EQ(line_of(result.out, "detail.log_path"), "directory missing: " + dir.path() + "/x [redacted-keyword] = [redacted]");
    // The whole output is searched, so the value must not turn up on any other line either.
    EXPECT_EQ(result.out.find("hunter2"), std::string::npos);
    EXPECT_EQ(result.status, 1);
}

TEST(DoctorCommand, UnresolvableHostWarns) {
    // Inside a private network namespace the lookup cannot leave the machine.
    if (run_process({"/usr/bin/unshare", "-rmn", "/bin/true"}).status != 0) GTEST_SKIP() << "no network namespaces";
    TempDir dir;
    // Names ending in .invalid are reserved and never resolve.
    const auto config = write_config(dir, "no-such-host.invalid", {1883});
    const auto result = run_process({"/usr/bin/unshare", "-rmn", zarvoctl_binary(), "doctor", "--config", config,
                                     "--data-dir", dir.path(), "--log-dir", dir.path()});
    EXPECT_EQ(line_of(result.out, "check.reachability"), "warn");
    // The resolver's own wording can differ between systems, so only the fixed start of the detail
    // is compared.
    EXPECT_TRUE(line_of(result.out, "detail.reachability").starts_with("unable to resolve no-such-host.invalid:1883: "))
        << result.out;
    EXPECT_EQ(result.status, 1);
}

}  // namespace
