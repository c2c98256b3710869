// The delta reader over any delta file, against a small game folder made once. The header's own
// target stands in for the feed's (when it is small), so inputs reach the records. Whatever the bytes,
// the rebuild must end without a crash, never write more than the target's size, and succeed only
// with exactly the target's SHA-256.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "framework/delta.hpp"
#include "framework/hex.hpp"
#include "platform/platform.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zorvan::framework;

constexpr std::uint64_t TARGET_LIMIT = std::uint64_t{1} << 20;

void write(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::FILE* file = zorvan::platform::open_file(path, "wb");
    if (!file || std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size()) std::abort();
    std::fclose(file);
}

// The same files the seed corpus was made against (fuzz/corpus/delta).
const fs::path& folder() {
    static const fs::path made = [] {
        const fs::path root = (fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path()) /
                              ("zorvan-fuzz-delta-" + std::to_string(getpid()));
        std::string a(4096, '\0');
        for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<char>((i * 7) & 0xff);
        std::string b;
        for (int i = 0; i < 100; ++i) b += "hello\n";
        write(root / "game" / "data" / "a.bin", a);
        write(root / "game" / "data" / "b.txt", b);
        return root;
    }();
    return made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fs::path delta = folder() / "delta.nupkg";
    const fs::path out = folder() / "out.partial";
    write(delta, std::string_view(reinterpret_cast<const char*>(data), size));
    auto header = read_delta_header(delta);
    if (!header || header->full_size > TARGET_LIMIT) return 0;
    const DeltaTarget target{header->target_version, header->full_size, to_hex(header->full_sha256)};
    std::error_code ignored;
    fs::remove(out, ignored);
    auto rebuilt = apply_delta(delta, folder() / "game", header->base_version, target, out);
    const std::uintmax_t written = fs::exists(out) ? fs::file_size(out) : 0;
    if (written > target.size) std::abort();
    if (rebuilt && (*rebuilt != target.sha256 || written != target.size)) std::abort();
    if (!rebuilt && rebuilt.error().empty()) std::abort();
    return 0;
}
