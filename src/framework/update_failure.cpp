#include "framework/update_failure.hpp"

#include <cerrno>
#include <cstdio>

#include "platform/c_handle.hpp"
#include "platform/platform.hpp"

namespace zorvan::framework {

namespace {
constexpr std::string_view OUT_OF_SPACE = "out-of-space";
constexpr std::string_view OTHER = "other";
// Far more than the note this program writes: a kind and a package's file name.
constexpr std::size_t NOTE_LIMIT = 4096;

// The next line of `rest`, without its line break; the rest after it.
std::string take_line(std::string_view& rest) {
    const std::size_t end = rest.find('\n');
    const std::string line(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    return line;
}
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
        std::string content;
        platform::CHandle<std::FILE, std::fclose> in(platform::open_file(file, "rb"));
        if (in) {
            content.resize(NOTE_LIMIT);
            content.resize(std::fread(content.data(), 1, content.size(), in.get()));
        }
        std::string_view rest = content;
        note.out_of_space = take_line(rest) == OUT_OF_SPACE;
        note.package = take_line(rest);
    }
    platform::remove_file(file);
    return note;
}

}  // namespace zorvan::framework
