#pragma once
// Delta packages: rebuild the full package of a release from the installed game folder plus a small
// file of differences. The format is described in docs/delta-format.md. Used on the update worker
// thread by the manager, and by the release tool to prove a delta before it is published.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/delta_format.hpp"
#include "framework/package_writer.hpp"
#include "framework/source.hpp"

namespace zorvan::framework {

// The base version a delta asset's FileName names: the text after the last "_" up to ".nupkg", as
// in "ZorvanTest-1.4.0-delta_1.3.0.nupkg". Semantic versions never hold "_", so this is unambiguous.
std::optional<std::string> delta_base_version(std::string_view file_name);

// The first asset of Type "delta" (ASCII case ignored) that brings `target`'s Version from `installed`.
std::optional<Asset> find_delta(const Feed& feed, const Asset& target, std::string_view installed);

// The file name the release tool gives a delta from `base` to `target` of `id`.
std::string delta_file_name(std::string_view id, std::string_view target, std::string_view base);

// The package a rebuild must produce, as the signed feed's full asset gives it.
struct DeltaTarget {
    std::string version;
    std::uint64_t size = 0;
    std::string sha256;  // hex, either case
};
DeltaTarget delta_target_of(const Asset& full);

// Writes the full package to `out` from `delta` and the files in `base_folder`. Before the first byte
// is written the delta must start from `installed_version`, bring exactly `target` (version, size,
// SHA-256) and keep to the bounds of delta_format.hpp; a base file is read only when its name
// passes the package reader's rules and it is a regular file inside `base_folder`. Reads
// `base_folder`, writes only `out`, never more than `target.size` bytes. Returns the lowercase hex
// SHA-256 of what it wrote, computed while writing; any failure (an exception on any of its threads
// included) is the text that says why the delta was refused.
std::expected<std::string, std::string> apply_delta(const std::filesystem::path& delta,
                                                    const std::filesystem::path& base_folder,
                                                    std::string_view installed_version,
                                                    const DeltaTarget& target,
                                                    const std::filesystem::path& out);

// An installed file's content as the rebuild reads it: `size` bytes, refused with the reason once the
// file's size is no longer `size`. `name` is the entry name its failures give.
std::shared_ptr<PackageContent> installed_file_content(const std::filesystem::path& file, std::string name,
                                                       std::uint64_t size);

}  // namespace zorvan::framework
