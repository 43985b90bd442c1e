// read_tail takes the last lines from at most the final 1048576 bytes, in bounded backward reads.
#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "logs/log_tail.h"
#include "test_support.h"

using namespace zarvo;

namespace {

using Lines = std::vector<std::string>;

// `count` lines of 16 bytes each: fifteen digits of the line number and a line feed.
std::string numbered_lines(std::size_t count, std::size_t first = 0) {
    std::string text;
    char line[32];
    for (std::size_t i = first; i < first + count; ++i) {
        // The zero padding fixes the line length, so sizes follow from counts: 512 lines make 8192
        // bytes. This holds for numbers below 10^15; the 32-byte buffer has room even for a
        // 20-digit number.
        std::snprintf(line, sizeof line, "%015zu\n", i);
        text += line;
    }
    return text;
}

LogSnapshot tail_of(const std::string& content, std::uint64_t tail) {
    TempDir dir;
    write_file_bytes(dir / "broker.log", content);
    auto snapshot = read_tail(dir / "broker.log", tail);
    // ADD_FAILURE marks the test failed without ending it, since a function that returns a value
    // cannot use ASSERT. The caller then goes on with an empty snapshot.
    if (!snapshot) ADD_FAILURE() << snapshot.error().message();
    return snapshot ? *snapshot : LogSnapshot{};
}

// A real file whose reads are recorded, and whose reported size can be made to lie.
class RecordingSource final : public TailSource {
public:
    // extra_size is added to each size the file reports; the default of 0 leaves the size true.
    RecordingSource(FileTailSource file, std::uint64_t extra_size = 0) : file_(std::move(file)), extra_(extra_size) {}

    std::optional<std::uint64_t> size() override {
        auto real = file_.size();
        return real ? std::optional(*real + extra_) : std::nullopt;
    }
    Result<std::size_t, std::string> read_at(std::uint64_t offset, char* buffer, std::size_t length) override {
        auto got = file_.read_at(offset, buffer, length);
        // Records the bytes a read returned, not the length asked for. A failed read leaves no
        // entry.
        if (got) reads.push_back({offset, *got});
        return got;
    }

    std::vector<std::pair<std::uint64_t, std::size_t>> reads;  // offset, bytes

private:
    FileTailSource file_;
    std::uint64_t extra_;
};

// A line feed ends a line and takes at most one carriage return before it along, so "a\r\r\n"
// keeps one. A carriage return elsewhere is content, and a last line without a line feed still
// counts. The cut sequence E2 82 becomes a single replacement character.
TEST(ReadTail, LineEnds) {
    const std::vector<std::pair<std::string, Lines>> cases = {
        {"", {}},
        {"a\r\nb\n", {"a", "b"}},
        {"a\n\n", {"a", ""}},
        {"a\rb", {"a\rb"}},
        {"a\nb", {"a", "b"}},
        {"a\r", {"a\r"}},
        {"\r\n", {""}},
        {"a\r\r\n", {"a\r"}},
        {"ok\xFF\n\xE2\x82\n", {"ok\xEF\xBF\xBD", "\xEF\xBF\xBD"}},
    };
    for (const auto& [content, lines] : cases) {
        const auto snapshot = tail_of(content, 50);
        EXPECT_EQ(snapshot.lines, lines) << content;
        EXPECT_FALSE(snapshot.truncated) << content;
    }
}

TEST(ReadTail, KeepsThePathAndTheLastLinesInFileOrder) {
    TempDir dir;
    write_file_bytes(dir / "b.log", "one\ntwo\nthree\n");
    const auto snapshot = read_tail(dir / "b.log", 2);
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->path, dir / "b.log");
    EXPECT_EQ(snapshot->lines, (Lines{"two", "three"}));
    EXPECT_EQ(tail_of("one\ntwo\n", 1000).lines, (Lines{"one", "two"}));
}

TEST(ReadTail, SmallFileIsOneChunkAndNeverTruncated) {
    const std::string content = numbered_lines(512);  // exactly 8192 bytes
    // One line is asked for and 511 are left out, yet truncated stays false: it tells of bytes
    // left unread, not of lines dropped.
    const auto snapshot = tail_of(content, 1);
    EXPECT_EQ(snapshot.lines, (Lines{"000000000000511"}));
    EXPECT_FALSE(snapshot.truncated);
}

TEST(ReadTail, StopsEarlyOnlyWhenTheReadBytesHoldMoreThanTailLineFeeds) {
    const std::string content = numbered_lines(1250);  // 20000 bytes, 1250 line feeds
    ASSERT_EQ(content.size(), 20000u);
    // The last 8192 bytes hold 512 line feeds.
    const std::vector<std::pair<std::uint64_t, bool>> cases = {
        {5, true}, {511, true}, {512, true}, {1023, true}, {1024, false}, {1249, false}, {1250, false}, {5000, false}};
    // With tail 511, the 512 line feeds of the first chunk are enough; with 512 they are not, and
    // a second chunk brings 1024. That settles 1023 but not 1024, where the remaining 3616 bytes
    // are read too and nothing is truncated.
    for (const auto& [tail, truncated] : cases) {
        const auto snapshot = tail_of(content, tail);
        EXPECT_EQ(snapshot.truncated, truncated) << tail;
        // Fatal on a mismatch, because front() and back() below need a line to be there.
        ASSERT_EQ(snapshot.lines.size(), std::min<std::uint64_t>(tail, 1250)) << tail;
        EXPECT_EQ(snapshot.lines.back(), "000000000001249");
        // For tail 5 the first line kept is number 1250 - 5 = 1245; substr drops its line feed.
        EXPECT_EQ(snapshot.lines.front(), numbered_lines(1, 1250 - snapshot.lines.size()).substr(0, 15)) << tail;
    }
}

TEST(ReadTail, WindowIsTheLast1048576Bytes) {
    const std::string exact = numbered_lines(65536);
    ASSERT_EQ(exact.size(), MAX_TAIL_BYTES);
    // The tail is above the 65536 lines present, so the count cannot end the reading; only the
    // window or the start of the file can.
    auto snapshot = tail_of(exact, 100000);
    EXPECT_FALSE(snapshot.truncated);
    EXPECT_EQ(snapshot.lines.size(), 65536u);

    // One byte more: the first byte lies outside the window and the notice is due whatever the count.
    snapshot = tail_of("X" + exact, 100000);
    EXPECT_TRUE(snapshot.truncated);
    ASSERT_EQ(snapshot.lines.size(), 65536u);
    EXPECT_EQ(snapshot.lines.front(), "000000000000000");

    // A character cut by the window's start decodes as replacement characters.
    snapshot = tail_of("\xE2\x82\xAC" + exact.substr(2), 100000);
    EXPECT_TRUE(snapshot.truncated);
    EXPECT_EQ(snapshot.lines.front(), "\xEF\xBF\xBD\xEF\xBF\xBD" + exact.substr(2, 13));
}

TEST(ReadTail, ReadsOfAHugeFileAreBoundedByTheWindow) {
    TempDir dir;
    const std::string path = dir / "huge.log";
    const std::uint64_t size = 600ull << 20;  // sparse: only the last lines hold data
    write_file_bytes(path, "");
    // The file is extended to 32 bytes short of its size; the two 16-byte lines appended below
    // fill it up exactly.
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size - 32)), 0);
    {
        const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
        ASSERT_GE(fd, 0);
        const std::string tail = numbered_lines(2, 7);
        ASSERT_EQ(::write(fd, tail.data(), tail.size()), 32);
        ::close(fd);
    }
    // The hole reads as zeros and holds no line feeds. Tail 1 is met by the two in the last chunk,
    // while 1000000 never is and runs through the whole window: 1048576 / 8192 = 128 reads.
    for (const std::uint64_t tail : {1ull, 1000000ull}) {
        auto file = FileTailSource::open(path);
        ASSERT_TRUE(file);
        // A new source for each tail, so that reads starts empty.
        RecordingSource source(std::move(*file));
        const auto snapshot = read_tail_from(source, path, tail);
        ASSERT_TRUE(snapshot) << snapshot.error().message();
        EXPECT_TRUE(snapshot->truncated);
        EXPECT_EQ(snapshot->lines.back(), "000000000000008");
        std::uint64_t total = 0;
        for (const auto& [offset, bytes] : source.reads) {
            EXPECT_GE(offset, size - MAX_TAIL_BYTES);
            EXPECT_LE(bytes, TAIL_CHUNK_BYTES);
            total += bytes;
        }
        EXPECT_EQ(source.reads.size(), tail == 1 ? 1u : 128u);
        EXPECT_EQ(total, tail == 1 ? TAIL_CHUNK_BYTES : MAX_TAIL_BYTES);
    }
}

TEST(ReadTail, FileShorterThanItsReportedSizeFails) {
    TempDir dir;
    write_file_bytes(dir / "b.log", numbered_lines(10));
    auto file = FileTailSource::open(dir / "b.log");
    ASSERT_TRUE(file);
    // The file holds 160 bytes but reports 260. The missing 100 must give a read error, not a
    // shorter snapshot.
    RecordingSource source(std::move(*file), 100);
    const auto snapshot = read_tail_from(source, dir / "b.log", 5);
    ASSERT_FALSE(snapshot);
    EXPECT_EQ(snapshot.error().kind, LogError::Kind::Read);
    EXPECT_EQ(snapshot.error().message(), "File: " + (dir / "b.log") + "\nReason: failed to fill whole buffer");
}

TEST(ReadTail, Errors) {
    TempDir dir;
    // The file is missing too, but the error is about the tail: zero is refused before the path
    // matters.
    auto snapshot = read_tail(dir / "missing.log", 0);
    ASSERT_FALSE(snapshot);
    EXPECT_EQ(snapshot.error().message(), "Reason: --tail must be greater than 0");

    snapshot = read_tail(dir / "missing.log", 1);
    ASSERT_FALSE(snapshot);
    EXPECT_EQ(snapshot.error().kind, LogError::Kind::Open);
    EXPECT_EQ(snapshot.error().message(),
              "File: " + (dir / "missing.log") + "\nReason: No such file or directory (os error 2)");

    // A directory gets past the open and fails at the read, hence the other kind.
    snapshot = read_tail(dir.path(), 1);
    ASSERT_FALSE(snapshot);
    EXPECT_EQ(snapshot.error().kind, LogError::Kind::Read);
    EXPECT_EQ(snapshot.error().message(), "File: " + dir.path() + "\nReason: Is a directory (os error 21)");
}

// A plain open of a FIFO for reading waits for a writer, so if that came back this test would
// hang, not fail.
TEST(ReadTail, FifoWithoutWriterIsEmptyInsteadOfBlocking) {
    TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    const auto snapshot = read_tail(dir / "pipe", 5);
    ASSERT_TRUE(snapshot);
    EXPECT_TRUE(snapshot->lines.empty());
    EXPECT_FALSE(snapshot->truncated);
}

}  // namespace
