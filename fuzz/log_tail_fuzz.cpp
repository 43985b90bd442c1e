// Arbitrary log contents and tail counts, up to a few MiB: the reader returns at most `tail`
// lines, exactly the last lines of the file's final 1048576 bytes, and never reads more than that.
#include <algorithm>
#include <cstring>
#include <limits>

#include "fuzz_support.h"
#include "logs/log_tail.h"
#include "base/utf8.h"

using namespace zarvo;

namespace {

// The input repeated, optionally claiming more bytes than it holds (a file that shrank).
class RepeatedSource final : public TailSource {
public:
    RepeatedSource(std::string_view unit, std::uint64_t repeats, std::uint64_t missing)
        : unit_(unit), size_(unit.size() * repeats), missing_(missing) {}

    std::optional<std::uint64_t> size() override { return size_ + missing_; }
    Result<std::size_t, std::string> read_at(std::uint64_t offset, char* buffer, std::size_t length) override {
        if (offset >= size_) return std::size_t{0};
        const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(length, size_ - offset));
        for (std::size_t i = 0; i < count; ++i) buffer[i] = unit_[(offset + i) % unit_.size()];
        bytes_read += count;
        return count;
    }
    std::string content(std::uint64_t from) const {
        std::string text;
        for (std::uint64_t i = from; i < size_; ++i) text += unit_[i % unit_.size()];
        return text;
    }

    std::uint64_t bytes_read = 0;

private:
    std::string_view unit_;
    std::uint64_t size_;
    std::uint64_t missing_;
};

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        std::size_t stop = end;
        if (stop > start && text[stop - 1] == '\r') --stop;
        lines.push_back(text.substr(start, stop - start));
        start = end + 1;
    }
    return lines;
}

}  // namespace

// Input: tail byte (255 = the largest count), repeat byte, shrink flag byte, then the file's unit.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    const std::uint64_t tail = data[0] == 255 ? std::numeric_limits<std::uint64_t>::max() : data[0];
    const std::uint64_t repeats = std::uint64_t{1} << (data[1] % 12);
    const std::uint64_t missing = data[2] & 1 ? 1 + data[2] : 0;
    RepeatedSource source(as_text(data + 3, size - 3), repeats, missing);

    // A zero count is refused before any file is opened; here it must simply yield no lines.
    const auto result = read_tail_from(source, "log", tail);
    FUZZ_EXPECT(source.bytes_read <= MAX_TAIL_BYTES);
    if (missing) {
        FUZZ_EXPECT(!result && result.error().message() == "File: log\nReason: failed to fill whole buffer");
        return 0;
    }
    FUZZ_EXPECT(result.has_value());
    const std::uint64_t total = (size - 3) * repeats;
    const std::uint64_t window_start = total > MAX_TAIL_BYTES ? total - MAX_TAIL_BYTES : 0;
    const auto all = split_lines(lossy_utf8(source.content(window_start)));
    const std::size_t keep = static_cast<std::size_t>(std::min<std::uint64_t>(tail, all.size()));
    FUZZ_EXPECT(result->lines.size() == keep);
    FUZZ_EXPECT(std::equal(result->lines.begin(), result->lines.end(), all.end() - static_cast<std::ptrdiff_t>(keep)));
    if (total > MAX_TAIL_BYTES) FUZZ_EXPECT(result->truncated);
    if (!result->truncated) FUZZ_EXPECT(source.bytes_read == total);
    return 0;
}
