// The delta writer: entries unchanged since the base are copied by digest, changed ones patched with
// zstd against the installed file, new ones and the package's own structure carried as bytes.
#include "tools/delta.hpp"

#include <zip.h>
#include <zstd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>

#include "framework/delta.hpp"
#include "framework/digest.hpp"
#include "framework/entry_names.hpp"
#include "framework/installation.hpp"
#include "framework/manager.hpp"
#include "framework/package.hpp"
#include "platform/c_handle.hpp"
#include "platform/platform.hpp"
#include "tools/archive.hpp"
#include "tools/tool.hpp"

namespace zorvan::tools {

namespace {

namespace fs = std::filesystem;
using framework::ZipPayload;

constexpr std::size_t BLOCK = std::size_t{1} << 20;
constexpr int PATCH_LEVEL = 9;

void put_number(std::string& out, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}
void put_text(std::string& out, std::string_view text) {
    put_number(out, text.size(), 4);
    out.append(text);
}

std::array<unsigned char, 32> digest_bytes(const std::string& hex) {
    auto bytes = parse_hex32(hex);
    if (!bytes) io_error("bad digest text");
    return *bytes;
}

platform::CHandle<zip_t, zip_discard> open_zip(const fs::path& path) {
    std::FILE* file = platform::open_file(path, "rb");
    if (!file) io_error("cannot open " + platform::to_utf8(path));
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_filep_create(file, 0, -1, &error);
    if (!source) {
        std::fclose(file);
        io_error("cannot read " + platform::to_utf8(path));
    }
    zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
    if (!archive) {
        zip_source_free(source);
        io_error("not a ZIP archive: " + platform::to_utf8(path));
    }
    return platform::CHandle<zip_t, zip_discard>(archive);
}

bool read_at(std::ifstream& in, std::uint64_t offset, char* out, std::size_t size) {
    in.clear();
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(out, static_cast<std::streamsize>(size));
    return static_cast<std::size_t>(in.gcount()) == size;
}

// Compresses one piece of a changed file against the base bytes around the same offset.
class PatchEncoder {
public:
    PatchEncoder(std::ifstream& base, std::uint64_t base_size, std::uint64_t limit)
        : base_(base), base_size_(base_size), limit_(limit), context_(ZSTD_createCCtx()) {
        if (!context_) io_error("cannot start zstd");
    }

    void piece(std::string_view target, std::uint64_t offset) {
        if (failed_) return;
        if (offset + target.size() <= base_size_) {
            same_.resize(target.size());
            if (read_at(base_, offset, same_.data(), same_.size()) && same_ == target) {
                pending_same_ += target.size();
                return;
            }
        }
        flush_same();
        ++changed_;
        const std::uint64_t start =
            offset > framework::DELTA_PREFIX_SLACK ? offset - framework::DELTA_PREFIX_SLACK : 0;
        const std::uint64_t end =
            std::min(base_size_, offset + target.size() + framework::DELTA_PREFIX_SLACK);
        prefix_.resize(start < end ? static_cast<std::size_t>(end - start) : 0);
        if (!prefix_.empty() && !read_at(base_, start, prefix_.data(), prefix_.size()))
            io_error("cannot read a base file");
        ZSTD_CCtx_reset(context_.get(), ZSTD_reset_session_and_parameters);
        ZSTD_CCtx_setParameter(context_.get(), ZSTD_c_compressionLevel, PATCH_LEVEL);
        ZSTD_CCtx_setParameter(context_.get(), ZSTD_c_windowLog, framework::DELTA_WINDOW_LOG);
        // The level's own match finder misses matches this far back; long-distance matching finds them.
        ZSTD_CCtx_setParameter(context_.get(), ZSTD_c_enableLongDistanceMatching, 1);
        if (!prefix_.empty()) ZSTD_CCtx_refPrefix(context_.get(), prefix_.data(), prefix_.size());
        frame_.resize(ZSTD_compressBound(target.size()));
        const std::size_t packed =
            ZSTD_compress2(context_.get(), frame_.data(), frame_.size(), target.data(), target.size());
        if (ZSTD_isError(packed)) io_error(std::string("zstd: ") + ZSTD_getErrorName(packed));
        ++count_;
        if (packed >= target.size()) {
            out_ += static_cast<char>(framework::DELTA_PIECE_RAW);
            put_number(out_, target.size(), 8);
            out_.append(target);
        } else {
            out_ += static_cast<char>(framework::DELTA_PIECE_ZSTD);
            prefixes_ += prefix_.size();
            put_number(out_, prefix_.empty() ? 0 : start, 8);
            put_number(out_, prefix_.size(), 8);
            put_number(out_, target.size(), 8);
            put_number(out_, packed, 8);
            out_.append(frame_.data(), packed);
        }
        if (out_.size() > limit_) failed_ = true;  // no smaller than the entry itself: not worth it
    }

    bool all_same() const { return changed_ == 0 && !failed_; }
    // Base bytes the reader loads as prefixes for these pieces.
    std::uint64_t prefixes() const { return prefixes_; }

    // The pieces, or nullopt when carrying the entry whole is smaller.
    std::optional<std::string> finish() {
        flush_same();
        if (failed_) return std::nullopt;
        std::string record;
        put_number(record, count_, 4);
        record += out_;
        if (record.size() >= limit_) return std::nullopt;
        return record;
    }

private:
    void flush_same() {
        if (pending_same_ == 0) return;
        out_ += static_cast<char>(framework::DELTA_PIECE_SAME);
        put_number(out_, pending_same_, 8);
        ++count_;
        pending_same_ = 0;
    }

    std::ifstream& base_;
    std::uint64_t base_size_;
    std::uint64_t limit_;
    platform::CHandle<ZSTD_CCtx, ZSTD_freeCCtx> context_;
    std::string same_, prefix_, frame_, out_;
    std::uint64_t pending_same_ = 0;
    std::uint64_t prefixes_ = 0;
    std::uint32_t count_ = 0;
    std::uint32_t changed_ = 0;
    bool failed_ = false;
};

// One entry's record, or nullopt when the entry travels as the package's own bytes: also when it
// would cost the rebuild more than `work_left` bytes of content and prefixes (it then costs the
// delta its packed bytes instead, which are few for content that deflates that far).
std::optional<std::string> entry_record(zip_t* archive, std::ifstream& package, const ZipPayload& payload,
                                        const fs::path& base_folder, std::uint64_t& work_left,
                                        DeltaCounts& counts) {
    const bool stored =
        payload.method == framework::ZIP_METHOD_STORE && payload.size == payload.compressed_size;
    if (!stored && payload.method != framework::ZIP_METHOD_DEFLATE) return std::nullopt;
    // An empty stored entry has no bytes to make: the literals around it carry its headers.
    if (payload.compressed_size == 0 || payload.size > work_left) return std::nullopt;
    if (payload.name.empty() || framework::entry_is_directory(payload.name) ||
        !framework::entry_name_is_safe(payload.name) || framework::entry_name_has_root(payload.name) ||
        payload.name.find('\\') != std::string::npos || !framework::package_entry_destination(payload.name))
        return std::nullopt;
    const fs::path base_path = base_folder / platform::path_from_utf8(payload.name);
    std::error_code error;
    if (!fs::is_regular_file(fs::symlink_status(base_path, error))) return std::nullopt;
    const std::uint64_t base_size = fs::file_size(base_path, error);
    std::ifstream base(base_path, std::ios::binary);
    if (error || !base) return std::nullopt;

    platform::CHandle<zip_file_t, zip_fclose> entry(zip_fopen(archive, payload.name.c_str(), ZIP_FL_ENC_RAW));
    if (!entry) io_error("cannot read " + payload.name + " in the new package");

    framework::Digest digest;
    framework::Deflater deflater;
    bool reproducible = stored || deflater.ok();
    std::string produced, expected, piece;
    std::uint64_t produced_at = 0;
    // Only an entry whose deflated bytes come out the same can be rebuilt from its content.
    auto compare_produced = [&] {
        expected.resize(produced.size());
        if (produced_at + produced.size() > payload.compressed_size ||
            !read_at(package, payload.offset + produced_at, expected.data(), expected.size()) ||
            expected != produced)
            reproducible = false;
        produced_at += produced.size();
        produced.clear();
    };
    PatchEncoder encoder(base, base_size, payload.compressed_size);
    std::uint64_t offset = 0;  // of the next content byte
    std::vector<char> block(BLOCK);
    for (;;) {
        const zip_int64_t got = zip_fread(entry.get(), block.data(), block.size());
        if (got < 0) io_error("cannot read " + payload.name + " in the new package");
        if (got == 0) break;
        const std::string_view chunk(block.data(), static_cast<std::size_t>(got));
        digest.update(chunk);
        if (!stored && reproducible) {
            if (!deflater.feed(chunk, false, produced)) reproducible = false;
            compare_produced();
        }
        std::uint64_t at = offset;
        for (std::string_view rest = chunk; !rest.empty();) {
            const std::size_t take =
                std::min(rest.size(), static_cast<std::size_t>(framework::DELTA_PIECE_SIZE) - piece.size());
            piece.append(rest.substr(0, take));
            rest.remove_prefix(take);
            at += take;
            if (piece.size() == framework::DELTA_PIECE_SIZE) {
                encoder.piece(piece, at - piece.size());
                piece.clear();
            }
        }
        offset += chunk.size();
        if (!reproducible) return std::nullopt;
    }
    if (!stored) {
        if (!deflater.feed({}, true, produced)) reproducible = false;
        compare_produced();
        if (produced_at != payload.compressed_size) reproducible = false;
    }
    if (!reproducible || offset != payload.size) return std::nullopt;

    const auto content_digest = digest.finish();
    if (!content_digest) io_error("SHA-256 failed");

    if (!piece.empty()) encoder.piece(piece, offset - piece.size());
    const bool identical = base_size == payload.size && encoder.all_same();
    std::string record;
    record += static_cast<char>(framework::DELTA_ENTRY);
    put_text(record, payload.name);
    record += static_cast<char>(stored ? framework::ZIP_METHOD_STORE : framework::ZIP_METHOD_DEFLATE);
    record += static_cast<char>(stored ? 0 : framework::PACKAGE_DEFLATE_LEVEL);
    put_number(record, payload.size, 8);
    put_number(record, payload.compressed_size, 8);
    record.append(content_digest->begin(), content_digest->end());
    if (identical) {
        record += static_cast<char>(framework::DELTA_FROM_BASE);
        put_text(record, payload.name);
        work_left -= payload.size;
        ++counts.from_base;
        return record;
    }
    auto pieces = encoder.finish();
    if (!pieces || encoder.prefixes() > work_left - payload.size) return std::nullopt;
    work_left -= payload.size + encoder.prefixes();
    record += static_cast<char>(framework::DELTA_FROM_PATCH);
    put_text(record, payload.name);
    put_number(record, base_size, 8);
    record += *pieces;
    ++counts.patched;
    return record;
}

void copy_range(std::ifstream& package, std::uint64_t from, std::uint64_t to, std::ofstream& out) {
    if (to <= from) return;
    std::string header;
    header += static_cast<char>(framework::DELTA_LITERAL);
    put_number(header, to - from, 8);
    out.write(header.data(), static_cast<std::streamsize>(header.size()));
    std::string block;
    for (std::uint64_t at = from; at < to;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(to - at, BLOCK));
        block.resize(n);
        if (!read_at(package, at, block.data(), n)) io_error("cannot read the new package");
        out.write(block.data(), static_cast<std::streamsize>(n));
        at += n;
    }
}

}  // namespace

DeltaCounts write_delta(const fs::path& package, const fs::path& base_folder, const std::string& base_version,
                        const std::string& target_version, const fs::path& out) {
    auto payloads = framework::read_zip_payloads(package);
    if (!payloads) rejected("cannot read the new package's layout: " + payloads.error());
    auto archive = open_zip(package);
    std::ifstream in(package, std::ios::binary);
    if (!in) io_error("cannot open " + platform::to_utf8(package));
    std::error_code error;
    const std::uint64_t package_size = fs::file_size(package, error);
    if (error) io_error("cannot read " + platform::to_utf8(package));

    std::ofstream delta(out, std::ios::binary | std::ios::trunc);
    if (!delta) io_error("cannot write " + platform::to_utf8(out));
    std::string header(framework::DELTA_MAGIC, sizeof framework::DELTA_MAGIC);
    put_text(header, base_version);
    put_text(header, target_version);
    const auto full_digest = digest_bytes(sha256_of_file(package));
    header.append(reinterpret_cast<const char*>(full_digest.data()), full_digest.size());
    put_number(header, package_size, 8);
    delta.write(header.data(), static_cast<std::streamsize>(header.size()));

    DeltaCounts counts;
    std::uint64_t literal_from = 0;
    // The reader's bounds, kept here so every delta written passes them: once they are spent, the
    // remaining entries travel as bytes.
    std::uint64_t work_left = framework::delta_work_limit(package_size);
    std::uint64_t records = 0;
    const std::uint64_t record_limit = framework::delta_record_limit(package_size);
    for (const ZipPayload& payload : *payloads) {
        if (payload.offset < literal_from) rejected("overlapping entries in the new package");
        // This entry, the literal before it and the one that ends the package.
        const bool room = records + 3 <= record_limit;
        auto record =
            room ? entry_record(archive.get(), in, payload, base_folder, work_left, counts) : std::nullopt;
        if (!record) {
            if (!framework::entry_is_directory(payload.name)) ++counts.literal;
            continue;
        }
        records += (payload.offset > literal_from ? 1 : 0) + 1;
        copy_range(in, literal_from, payload.offset, delta);
        delta.write(record->data(), static_cast<std::streamsize>(record->size()));
        literal_from = payload.offset + payload.compressed_size;
    }
    copy_range(in, literal_from, package_size, delta);
    delta.put(static_cast<char>(framework::DELTA_END));
    delta.close();
    if (!delta) io_error("cannot write " + platform::to_utf8(out));
    return counts;
}

DeltaBase::~DeltaBase() {
    if (!temporary.empty()) platform::remove_tree(temporary);
}

std::unique_ptr<DeltaBase> open_delta_base(const fs::path& previous, const std::string& given_version) {
    auto owner = std::make_unique<DeltaBase>();
    DeltaBase& base = *owner;
    std::error_code error;
    if (fs::is_directory(previous, error)) {
        base.folder = previous;
        base.version = given_version;
        if (base.version.empty()) {
            auto record = framework::read_installation_record(previous / framework::RECORD_FILE_NAME);
            if (!record)
                usage_error("the previous game folder has no installation record; give --base-version");
            base.version = record->version.to_string();
        }
        return owner;
    }
    if (!fs::is_regular_file(previous, error))
        io_error("no such folder or package: " + platform::to_utf8(previous));
    // A published package: unpack it, judged by the launcher's own name rules.
    base.temporary = fs::temp_directory_path() /
                     platform::path_from_utf8("zorvan-delta-base-" + std::to_string(platform::current_process_id()));
    platform::remove_tree(base.temporary);
    if (platform::create_folders(base.temporary))
        io_error("cannot create " + platform::to_utf8(base.temporary));
    base.folder = base.temporary;
    auto archive = open_zip(previous);
    const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    std::vector<char> block(BLOCK);
    for (zip_int64_t i = 0; i < count; ++i) {
        const char* raw = zip_get_name(archive.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_STRICT);
        if (!raw) rejected("an unreadable entry name in " + platform::to_utf8(previous));
        const std::string name = raw;
        if (!framework::entry_name_is_safe(name) || framework::entry_name_has_root(name) ||
            name.find('\\') != std::string::npos)
            rejected("unsafe entry name in the previous package: " + name);
        if (framework::entry_is_directory(name)) continue;
        const fs::path target = base.folder / platform::path_from_utf8(name);
        fs::create_directories(target.parent_path(), error);
        platform::CHandle<zip_file_t, zip_fclose> entry(
            zip_fopen_index(archive.get(), static_cast<zip_uint64_t>(i), 0));
        std::ofstream out(target, std::ios::binary | std::ios::trunc);
        if (!entry || !out) io_error("cannot unpack " + name);
        for (;;) {
            const zip_int64_t got = zip_fread(entry.get(), block.data(), block.size());
            if (got < 0) io_error("cannot unpack " + name);
            if (got == 0) break;
            out.write(block.data(), got);
        }
        if (!out) io_error("cannot unpack " + name);
    }
    auto record = framework::read_installation_record(base.folder / framework::RECORD_FILE_NAME);
    if (!record) rejected("the previous package has no valid installation record: " + record.error());
    base.version = given_version.empty() ? record->version.to_string() : given_version;
    return owner;
}

void prove_delta(const fs::path& delta, const fs::path& base_folder, const std::string& base_version,
                 const fs::path& package) {
    const ScratchFile scratch(scratch_path_beside(package, "rebuilt"));
    const fs::path& rebuilt = scratch.path();
    // Held to the package as the feed will list it, with the launcher's bounds.
    auto header = framework::read_delta_header(delta);
    if (!header) rejected("the delta cannot be read back: " + header.error());
    std::error_code error;
    const framework::DeltaTarget target{header->target_version, fs::file_size(package, error),
                                        sha256_of_file(package)};
    if (error) io_error("cannot read " + platform::to_utf8(package));
    auto digest = framework::apply_delta(delta, base_folder, base_version, target, rebuilt);
    if (!digest) rejected("the delta does not rebuild the package: " + digest.error());
    std::ifstream a(package, std::ios::binary), b(rebuilt, std::ios::binary);
    std::vector<char> x(BLOCK), y(BLOCK);
    for (;;) {
        a.read(x.data(), static_cast<std::streamsize>(x.size()));
        b.read(y.data(), static_cast<std::streamsize>(y.size()));
        if (a.gcount() != b.gcount() || !std::equal(x.begin(), x.begin() + a.gcount(), y.begin()))
            rejected("the package rebuilt from the delta differs from the package");
        if (a.gcount() == 0) break;
    }
}

}  // namespace zorvan::tools
