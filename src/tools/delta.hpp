#pragma once
// Writing delta packages: what changed between a previous game folder and a new full package.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace zorvan::tools {

struct DeltaCounts {
    std::size_t from_base = 0;  // an installed file whole: the one of its name, or a moved one
    std::size_t patched = 0;
    std::size_t literal = 0;  // new: compressed alone
};

// Writes the delta that turns `base_folder` (release `base_version`) into `package` (release
// `target_version`) at `out`, on `threads` threads (0: all cores); throws ToolError. The package is
// one the package writer wrote, so its entries alone make it again; prove_delta checks that.
DeltaCounts write_delta(const std::filesystem::path& package, const std::filesystem::path& base_folder,
                        const std::string& base_version, const std::string& target_version,
                        const std::filesystem::path& out, unsigned threads = 0);

// The base a publisher names: a game folder as it is, or a published package unpacked into a
// temporary folder that goes away with this object.
struct DeltaBase {
    std::filesystem::path folder;
    std::string version;  // from the record inside, or the version given
    std::filesystem::path temporary;
    DeltaBase() = default;
    DeltaBase(const DeltaBase&) = delete;
    DeltaBase& operator=(const DeltaBase&) = delete;
    ~DeltaBase();
};
std::unique_ptr<DeltaBase> open_delta_base(const std::filesystem::path& previous,
                                           const std::string& given_version);

// Rebuilds `package` from `delta` and `base_folder` with the launcher's own code, held to the
// package's size and to `package_sha256` (hex, computed from the package file itself); throws
// ToolError (rejected) when the rebuild fails or gives other bytes.
void prove_delta(const std::filesystem::path& delta, const std::filesystem::path& base_folder,
                 const std::string& base_version, const std::filesystem::path& package,
                 const std::string& package_sha256);

}  // namespace zorvan::tools
