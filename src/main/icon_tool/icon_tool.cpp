// Writes the icon resource images from the embedded icon document, with the launcher's own rasteriser:
//   zorvan_icon_tool icons OUTDIR              ten PNGs and an .ico holding them
//   zorvan_icon_tool render SVG SCALE OUT.png  any document, for a look at it
#include <stb_image_write.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "assets/assets.hpp"
#include "startup.hpp"
#include "svg.hpp"

namespace {

using zorvan::launcher::RgbaImage;

constexpr unsigned ICON_SIZES[] = {16, 20, 24, 32, 40, 48, 64, 96, 128, 256};

void append(std::vector<unsigned char>* out, void* data, int size) {
    auto* bytes = static_cast<unsigned char*>(data);
    out->insert(out->end(), bytes, bytes + size);
}

std::vector<unsigned char> png_bytes(const RgbaImage& image) {
    // PNG stores straight alpha.
    const auto straight = zorvan::launcher::to_straight_alpha(image.pixels);
    std::vector<unsigned char> out;
    stbi_write_png_to_func(
        [](void* context, void* data, int size) {
            append(static_cast<std::vector<unsigned char>*>(context), data, size);
        },
        &out, static_cast<int>(image.width), static_cast<int>(image.height), 4, straight.data(),
        static_cast<int>(image.width * 4));
    return out;
}

bool write_file(const std::string& path, const std::vector<unsigned char>& bytes) {
    std::ofstream file(path, std::ios::binary);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(file);
}

void put16(std::vector<unsigned char>& out, unsigned value) {
    out.push_back(static_cast<unsigned char>(value));
    out.push_back(static_cast<unsigned char>(value >> 8));
}
void put32(std::vector<unsigned char>& out, std::uint32_t value) {
    put16(out, value & 0xFFFF);
    put16(out, value >> 16);
}

int icons(const std::string& dir) {
    std::vector<std::vector<unsigned char>> pngs;
    for (unsigned size : ICON_SIZES) {
        auto image =
            zorvan::launcher::rasterize_svg(zorvan::assets::icon_svg(), {}, static_cast<float>(size) / 32.0f);
        if (!image || image->width != size || image->height != size) {
            std::fprintf(stderr, "cannot rasterise the icon at %u: %s\n", size,
                         image ? "wrong size" : image.error().c_str());
            return 1;
        }
        pngs.push_back(png_bytes(*image));
        if (!write_file(dir + "/zorvan-" + std::to_string(size) + ".png", pngs.back())) return 1;
    }
    // ICONDIR, one ICONDIRENTRY per image, then the PNG streams.
    std::vector<unsigned char> ico;
    put16(ico, 0);
    put16(ico, 1);
    put16(ico, std::size(ICON_SIZES));
    std::uint32_t offset = 6 + 16 * static_cast<std::uint32_t>(std::size(ICON_SIZES));
    for (std::size_t i = 0; i < std::size(ICON_SIZES); ++i) {
        const unsigned size = ICON_SIZES[i];
        ico.push_back(static_cast<unsigned char>(size >= 256 ? 0 : size));
        ico.push_back(static_cast<unsigned char>(size >= 256 ? 0 : size));
        ico.push_back(0);
        ico.push_back(0);
        put16(ico, 1);
        put16(ico, 32);
        put32(ico, static_cast<std::uint32_t>(pngs[i].size()));
        put32(ico, offset);
        offset += static_cast<std::uint32_t>(pngs[i].size());
    }
    for (const auto& png : pngs) ico.insert(ico.end(), png.begin(), png.end());
    return write_file(dir + "/zorvan.ico", ico) ? 0 : 1;
}

int render(const std::string& svg_path, float scale, const std::string& out) {
    std::ifstream file(svg_path, std::ios::binary);
    std::string svg((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    auto image = zorvan::launcher::rasterize_svg(svg, {}, scale);
    if (!image) {
        std::fprintf(stderr, "%s\n", image.error().c_str());
        return 1;
    }
    return write_file(out, png_bytes(*image)) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 2 && args[0] == "icons") return icons(args[1]);
    if (args.size() == 4 && args[0] == "render")
        return render(args[1], std::strtof(args[2].c_str(), nullptr), args[3]);
    std::fprintf(stderr, "usage: zorvan_icon_tool icons OUTDIR | render SVG SCALE OUT.png\n");
    return 2;
}
