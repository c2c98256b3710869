#include "framework/update_failure.hpp"

#include <cerrno>
#include <cstdio>
#include <fstream>

#include "platform/platform.hpp"

namespace zorvan::framework {

namespace {
constexpr std::string_view OUT_OF_SPACE = "out-of-space";
constexpr std::string_view OTHER = "other";
}  // namespace

std::error_code leave_update_failure(const std::filesystem::path& packages_folder,
                                     const UpdateFailureNote& note) {
    const std::string content =
        std::string(note.out_of_space ? OUT_OF_SPACE : OTHER) + "\n" + note.package + "\n";
    std::FILE* out = platform::open_file(packages_folder / UPDATE_FAILED_FILE_NAME, "wb");
    if (!out) return {errno, std::generic_category()};
    const bool written = std::fwrite(content.data(), 1, content.size(), out) == content.size();
    if (std::fclose(out) != 0 || !written) return std::make_error_code(std::errc::io_error);
    return {};
}

std::optional<UpdateFailureNote> take_update_failure(const std::filesystem::path& packages_folder) {
    const std::filesystem::path file = packages_folder / UPDATE_FAILED_FILE_NAME;
    if (platform::file_kind(file) == platform::FileKind::missing) return std::nullopt;
    UpdateFailureNote note;
    {
        std::ifstream in(file, std::ios::binary);
        std::string kind;
        std::getline(in, kind);
        std::getline(in, note.package);
        note.out_of_space = kind == OUT_OF_SPACE;
    }
    platform::remove_file(file);
    return note;
}

}  // namespace zorvan::framework
