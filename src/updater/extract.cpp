#include "updater/extract.hpp"

#include <zip.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "framework/entry_names.hpp"
#include "platform/platform.hpp"

namespace zorvan::updater {

namespace {

constexpr std::size_t COPY_BLOCK = 1 << 20;
constexpr std::uint32_t TYPE_MASK = 0170000;
constexpr std::uint32_t TYPE_REGULAR = 0100000;
constexpr std::uint32_t TYPE_DIRECTORY = 0040000;

struct ZipCloser {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipFileCloser {
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};
struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

std::string os_error(int error) {
    return std::error_code(error, std::generic_category()).message();
}

std::string in_quotes(std::string_view name) {
    return "\"" + std::string(name) + "\"";
}

std::expected<void, std::string> copy_entry(zip_t* archive, zip_uint64_t index, const zip_stat_t& stat,
                                            const std::filesystem::path& destination,
                                            std::vector<char>& block) {
    std::unique_ptr<zip_file_t, ZipFileCloser> entry(zip_fopen_index(archive, index, 0));
    if (!entry) return std::unexpected(std::string("cannot read: ") + zip_strerror(archive));
    // "x": the file must be new, so two entries naming the same file are refused.
    std::unique_ptr<std::FILE, FileCloser> out(platform::open_file(destination, "wbx"));
    if (!out) {
        int error = errno;
        return std::unexpected(error == EEXIST ? std::string("named twice")
                                               : "cannot create: " + os_error(error));
    }
    std::uint64_t total = 0;
    for (;;) {
        zip_int64_t got = zip_fread(entry.get(), block.data(), block.size());
        if (got < 0) return std::unexpected(std::string("cannot read: ") + zip_file_strerror(entry.get()));
        if (got == 0) break;
        total += static_cast<std::uint64_t>(got);
        if (total > stat.size) return std::unexpected("longer than its recorded size");
        if (std::fwrite(block.data(), 1, static_cast<std::size_t>(got), out.get()) !=
            static_cast<std::size_t>(got)) {
            return std::unexpected("cannot write: " + os_error(errno));
        }
    }
    if (total != stat.size) return std::unexpected("shorter than its recorded size");
    if (zip_fclose(entry.release()) != 0) return std::unexpected("checksum or read error at its end");
    if (std::fclose(out.release()) != 0) return std::unexpected("cannot write: " + os_error(errno));
    return {};
}

}  // namespace

std::expected<std::filesystem::path, std::string> entry_destination(std::string_view name) {
    if (name.empty()) return std::unexpected("an entry has an empty name");
    if (!framework::entry_name_is_safe(name)) return std::unexpected("unsafe entry name " + in_quotes(name));
    if (framework::entry_name_has_root(name))
        return std::unexpected("entry name with a root " + in_quotes(name));
    if (name.find('\\') != std::string_view::npos)
        return std::unexpected("entry name with a backslash " + in_quotes(name));
    std::vector<std::string_view> components;
    std::string_view rest = name;
    while (!rest.empty()) {
        std::size_t slash = rest.find('/');
        std::string_view component = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
        if (component.empty() || component == ".") continue;
        if (component == "..") {
            components.pop_back();  // a safe name never climbs above its start
            continue;
        }
        components.push_back(component);
    }
    std::filesystem::path destination;
    for (std::string_view component : components) destination /= platform::path_from_utf8(component);
    return destination;
}

std::expected<framework::InstallationRecord, std::string> extract_package(
    const std::filesystem::path& package, const std::filesystem::path& staging,
    const ExtractOptions& options) {
    // Opened here first, so a file that cannot be opened is told apart from one that is not a ZIP.
    std::FILE* file = platform::open_file(package, "rb");
    if (!file)
        return std::unexpected("cannot open the package " + platform::to_utf8(package) + ": " +
                               os_error(errno));
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_filep_create(file, 0, -1, &error);
    if (!source) {
        std::fclose(file);
        std::string text = zip_error_strerror(&error);
        zip_error_fini(&error);
        return std::unexpected("cannot read the package: " + text);
    }
    std::unique_ptr<zip_t, ZipCloser> archive(
        zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error));
    if (!archive) {
        zip_source_free(source);
        std::string text = zip_error_strerror(&error);
        zip_error_fini(&error);
        return std::unexpected("the package is not a valid ZIP archive: " + text);
    }
    zip_error_fini(&error);

    std::error_code created;
    if (!std::filesystem::create_directory(staging, created) || created) {
        return std::unexpected("cannot create the staging folder " + platform::to_utf8(staging) + ": " +
                               (created ? created.message() : std::string("it exists already")));
    }
    std::set<std::filesystem::path> folders;  // every folder below staging, synced at the end
    std::vector<char> block(COPY_BLOCK);
    const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        if (options.pause_per_entry.count() > 0) std::this_thread::sleep_for(options.pause_per_entry);
        const auto index = static_cast<zip_uint64_t>(i);
        const char* raw_name = zip_get_name(archive.get(), index, ZIP_FL_ENC_STRICT);
        if (!raw_name)
            return std::unexpected(std::string("an entry has no readable name: ") +
                                   zip_strerror(archive.get()));
        zip_stat_t stat;
        zip_stat_init(&stat);
        if (zip_stat_index(archive.get(), index, ZIP_FL_ENC_STRICT, &stat) != 0) {
            return std::unexpected(std::string("cannot read entry ") + in_quotes(raw_name) + ": " +
                                   zip_strerror(archive.get()));
        }
        const std::string_view name(raw_name);
        auto relative = entry_destination(name);
        if (!relative) return std::unexpected(relative.error());

        zip_uint8_t system = 0;
        zip_uint32_t attributes = 0;
        if (zip_file_get_external_attributes(archive.get(), index, 0, &system, &attributes) != 0) {
            return std::unexpected("cannot read the attributes of " + in_quotes(name));
        }
        if (framework::entry_is_link(attributes)) return std::unexpected("link entry " + in_quotes(name));
        const std::uint32_t mode = attributes >> 16;
        const std::uint32_t type = mode & TYPE_MASK;
        const bool directory = framework::entry_is_directory(name);
        if (mode != 0 && type != 0 && type != (directory ? TYPE_DIRECTORY : TYPE_REGULAR)) {
            return std::unexpected("entry of another kind than a file or folder " + in_quotes(name));
        }
        if ((stat.valid & ZIP_STAT_ENCRYPTION_METHOD) && stat.encryption_method != ZIP_EM_NONE) {
            return std::unexpected("encrypted entry " + in_quotes(name));
        }
        if (!(stat.valid & ZIP_STAT_COMP_METHOD) ||
            (stat.comp_method != ZIP_CM_STORE && stat.comp_method != ZIP_CM_DEFLATE)) {
            return std::unexpected("entry compressed with an unsupported method " + in_quotes(name));
        }

        const std::filesystem::path destination = staging / *relative;
        const std::filesystem::path folder = directory ? destination : destination.parent_path();
        if (!directory && relative->empty())
            return std::unexpected("entry naming no file " + in_quotes(name));
        std::error_code folder_error;
        std::filesystem::create_directories(folder, folder_error);
        if (folder_error)
            return std::unexpected("cannot create the folder for " + in_quotes(name) + ": " +
                                   folder_error.message());
        for (std::filesystem::path up = folder; up != staging && folders.insert(up).second;
             up = up.parent_path()) {
        }
        if (directory) continue;

        if (auto copied = copy_entry(archive.get(), index, stat, destination, block); !copied) {
            return std::unexpected("entry " + in_quotes(name) + ": " + copied.error());
        }
        const auto permissions = static_cast<std::filesystem::perms>(mode == 0 ? 0644 : (mode & 0777) | 0600);
        std::error_code mode_error;
        std::filesystem::permissions(destination, permissions, std::filesystem::perm_options::replace,
                                     mode_error);
        if (mode_error)
            return std::unexpected("cannot set the mode of " + in_quotes(name) + ": " + mode_error.message());
        if (std::error_code synced = platform::sync_path(destination)) {
            return std::unexpected("cannot sync " + in_quotes(name) + ": " + synced.message());
        }
    }

    for (const auto& folder : folders) {
        if (std::error_code synced = platform::sync_path(folder)) {
            return std::unexpected("cannot sync " + platform::to_utf8(folder) + ": " + synced.message());
        }
    }
    if (std::error_code synced = platform::sync_path(staging)) {
        return std::unexpected("cannot sync " + platform::to_utf8(staging) + ": " + synced.message());
    }

    auto record = framework::read_installation_record(staging / framework::RECORD_FILE_NAME);
    if (!record) return std::unexpected("the package holds no valid installation record: " + record.error());
    if (platform::file_kind(staging / platform::path_from_utf8(record->launcher)) !=
        platform::FileKind::regular) {
        return std::unexpected("the package holds no launcher file " + in_quotes(record->launcher));
    }
    return record;
}

}  // namespace zorvan::updater
