// Profile and credential files are replaced whole or not at all, never through a link, never onto a special file.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include "test_support.h"


namespace {

// Runs the real zarvoctl binary as a child process against temporary profile roots, then checks
// its exit status, its exact output and what is left on disk. Three tests prepare an awkward file
// under alice's directory and start the command through init; the disk-full test drives the binary
// from its own shell script instead, inside a private mount namespace. write_failure supplies the
// expected error text and listing exposes left-over files. The tests share constants only, so they
// can run in any order.
const std::string TOKEN = "tok-7f3a91c2e5";
// Compared byte for byte, final newline included. The disk-full script spells out the same layout
// in its here-documents, so a format change has to be made there too.
const std::string CREDENTIALS = "# Zarvo sandbox credentials (secret) - do not share\ntoken = \"" + TOKEN + "\"\n";

// Runs `sandbox profile init` for alice under `root` with the token, under umask 022.
ProcessResult init(const std::string& root, std::vector<std::string> extra = {}, const std::string& token = TOKEN) {
    RunOptions options;
    options.timeout_ms = 10000;
    options.env.push_back("ZARVO_SANDBOX_CREDENTIAL_TOKEN=" + token);
    // The binary lands in $0 and its arguments in "$@", so no path is parsed by the shell, and
    // exec makes the exit status the binary's own. Under umask 022 a plainly created file would
    // get 0644, so a 0600 result has to be asked for by the command.
    std::vector<std::string> argv{"/bin/sh", "-c", "umask 022; exec \"$0\" \"$@\"", zarvoctl_binary(),
                                  "sandbox", "profile", "init", "--user", "alice", "--profile-root", root};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto result = run_process(argv, options);
    // Checked here so that every run through init also proves the token stays out of the error
    // output.
    EXPECT_EQ(result.err.find(token), std::string::npos);
    return result;
}

std::string write_failure(const std::string& path, const std::string& system_text) {
    return "Error: Unable to initialize sandbox profile\n\nfailed to write " + path + ": " + system_text + "\n";
}

// The names in a directory, sorted, one a line.
std::string listing(const std::string& dir) {
    std::vector<std::string> names;
    // The iterator gives names in no fixed order, hence the sort, and it includes dot files, so a
    // hidden temporary file would show up too.
    for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    std::string text;
    for (const auto& name : names) text += name + "\n";
    return text;
}

TEST(ProfileWrite, RefusesSpecialFilesWithoutBlocking) {
    struct Case {
        std::string file;
        char kind;  // p FIFO, s socket, c character device (root only)
    };
    for (const Case& c : {Case{"profile.toml", 'p'}, Case{"credentials.toml", 'p'}, Case{"credentials.toml", 's'},
                          Case{"profile.toml", 'c'}}) {
        // Only this case is left out without root; GTEST_SKIP would end the whole test.
        if (c.kind == 'c' && ::geteuid() != 0) continue;
        TempDir root;
        std::filesystem::create_directories(root / "alice");
        const std::string path = root / ("alice/" + c.file);
        int socket_fd = -1;
        if (c.kind == 'p') {
            ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        }
        if (c.kind == 'c') {
            ASSERT_EQ(::mknod(path.c_str(), S_IFCHR | 0600, ::makedev(1, 3)), 0);  // like /dev/null
        }
        if (c.kind == 's') {
            socket_fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            // The strict comparison leaves room for a terminator: copy writes none, and the zeroed
            // address supplies it.
            ASSERT_LT(path.size(), sizeof address.sun_path);
            path.copy(address.sun_path, path.size());
            ASSERT_EQ(::bind(socket_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        }
        // With --force an existing credential file is no reason to refuse, so the failure has to
        // come from the kind of file. Opening a FIFO for writing normally blocks until a reader
        // appears, which would show as a timeout.
        const auto result = init(root.path(), {"--force"});
        EXPECT_FALSE(result.timed_out) << c.file << ' ' << c.kind;
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, write_failure(path, "No such device or address (os error 6)")) << c.kind;
        EXPECT_EQ(result.status, 1);
        struct stat info {};
        // lstat examines the name itself, so a link put in its place would not be followed to some
        // other file.
        EXPECT_EQ(::lstat(path.c_str(), &info), 0);
        EXPECT_FALSE(S_ISREG(info.st_mode)) << "the special file stays as it was";
        if (socket_fd >= 0) ::close(socket_fd);
    }
}

TEST(ProfileWrite, ASymlinkedCredentialFileIsReplacedAndItsTargetLeftAlone) {
    for (const bool dangling : {false, true}) {
        TempDir root, elsewhere;
        std::filesystem::create_directories(root / "alice");
        const std::string target = elsewhere / "target";
        if (!dangling) {
            write_file_bytes(target, "kept\n");
            ::chmod(target.c_str(), 0644);
        }
        std::filesystem::create_symlink(target, root / "alice/credentials.toml");
        // An existing target counts as an existing credential file.
        EXPECT_EQ(init(root.path()).status, dangling ? 0 : 1);
        // With a live target the first run was refused, so a forced one does the replacing. The
        // dangling link was already replaced by the first run, without --force.
        if (!dangling) {
            EXPECT_EQ(init(root.path(), {"--force"}).status, 0);
        }

        EXPECT_FALSE(std::filesystem::is_symlink(root / "alice/credentials.toml"));
        EXPECT_EQ(read_file_bytes(root / "alice/credentials.toml"), CREDENTIALS);
        EXPECT_EQ(file_mode(root / "alice/credentials.toml"), 0600u);
        // A write through the dangling link could have created the target, so it must still be
        // absent in that round.
        EXPECT_EQ(std::filesystem::exists(target), !dangling);
        if (!dangling) {
            EXPECT_EQ(read_file_bytes(target), "kept\n");
            EXPECT_EQ(file_mode(target), 0644u);
        }
        EXPECT_EQ(listing(root / "alice"), "credentials.toml\nlogs\nprofile.toml\n");
    }
}

// Mode 0604 is neither the 0600 of a secret file nor the 0644 that umask 022 tends to give, so it
// can only survive by being carried over. The run succeeds without --force: an existing profile
// file, unlike a credential file, is simply rewritten.
TEST(ProfileWrite, AnExistingProfileFileKeepsItsMode) {
    TempDir root;
    std::filesystem::create_directories(root / "alice");
    write_file_bytes(root / "alice/profile.toml", "stale\n");
    ::chmod((root / "alice/profile.toml").c_str(), 0604);
    EXPECT_EQ(init(root.path()).status, 0);
    EXPECT_EQ(file_mode(root / "alice/profile.toml"), 0604u);
    EXPECT_EQ(read_file_bytes(root / "alice/profile.toml"),
              "# Zarvo sandbox profile (non-secret)\nusername = \"alice\"\nnamespace = \"sandbox/alice\"\n"
              "client_id = \"alice\"\n");
}

// On a 64 KiB tmpfs of its own, filled but for one page, a credential file several pages long cannot be
// written: the old one must stay whole, and no left-over file may block the next attempt.
TEST(ProfileWrite, AFullDiskLeavesTheOldCredentialWholeAndNothingBehind) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs in a private mount namespace";
    TempDir mount_point;
    const std::string big_token(20000, 't');
    // fill reserves 4096 bytes in spare, lets the other file take the rest, then frees spare; the
    // 20000-byte token needs five such pages. $2 stays unquoted in init so that a missing --force
    // adds no empty argument. The last run also omits --force, so a partial credential file left
    // by the failed one would make it fail.
    const std::string script = R"(
        D=$1; Z=$2; T=$3
        mount -t tmpfs -o size=64k tmpfs "$D" || exit 99
        init() { ZARVO_SANDBOX_CREDENTIAL_TOKEN=$1 "$Z" sandbox profile init --user alice --profile-root "$D" $2 >/dev/null; echo "status=$?"; }
        fill() { head -c 4096 /dev/zero >"$D/spare"; head -c 65536 /dev/zero >"$D/fill" 2>/dev/null; rm "$D/spare"; }
        init old-token
        fill
        init "$T" --force
        cmp -s "$D/alice/credentials.toml" - <<EOF && echo "old credential intact"
# Zarvo sandbox credentials (secret) - do not share
token = "old-token"
EOF
        ls -A "$D/alice"
        rm "$D/alice/credentials.toml"
        init "$T"
        ls -A "$D/alice"
        rm "$D/fill"
        init "$T"
        cmp -s "$D/alice/credentials.toml" - <<EOF && echo complete
# Zarvo sandbox credentials (secret) - do not share
token = "$T"
EOF
    )";
    RunOptions options;
    options.timeout_ms = 20000;
    // The "sh" fills $0, so the mount point, binary and token become $1 to $3. The tmpfs goes away
    // with the namespace, so the files can be inspected only inside the script.
    const auto result = run_process(
        {"/usr/bin/unshare", "-m", "/bin/sh", "-c", script, "sh", mount_point.path(), zarvoctl_binary(), big_token},
        options);
    ASSERT_NE(result.status, 99) << result.err;
    const std::string credential_path = mount_point / "alice/credentials.toml";
    EXPECT_EQ(result.out,
              "status=0\n"
              "status=1\n"
              "old credential intact\n"
              "credentials.toml\nlogs\nprofile.toml\n"
              "status=1\n"
              "logs\nprofile.toml\n"
              "status=0\n"
              "complete\n");
    // Both failed runs, over the old file and with none there, must name the final path, not a
    // temporary one; the successful runs add nothing to standard error.
    const std::string full = write_failure(credential_path, "No space left on device (os error 28)");
    EXPECT_EQ(result.err, full + full);
}

}  // namespace
