// Release keys: the secret side stays in its 0600 file and in wiped memory; only public keys print.
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tools/tool.hpp"

namespace zorvan::tools {

namespace {

constexpr const char* KEYGEN_HELP =
    "Usage: zorvan-release keygen --secret-key FILE\n"
    "\n"
    "Makes a new Ed25519 release key. The secret seed goes to FILE (64 hex digits and a line feed,\n"
    "mode 0600; an existing FILE is never overwritten). The public key is printed as 64 lowercase\n"
    "hex digits: the value of the launcher's ZORVAN_RELEASE_KEY build setting.\n";

constexpr const char* PUBLIC_KEY_HELP =
    "Usage: zorvan-release public-key --secret-key FILE\n"
    "\n"
    "Prints the public key (64 lowercase hex digits) of the secret key in FILE.\n";

// Holds a seed in memory that is wiped on every way out.
struct Seed {
    std::array<unsigned char, 32> bytes{};
    ~Seed() { sodium_memzero(bytes.data(), bytes.size()); }
};

}  // namespace

SecretKey::SecretKey(const std::array<unsigned char, 32>& seed) {
    if (crypto_sign_seed_keypair(public_.data(), secret_.data(), seed.data()) != 0)
        io_error("cannot derive the key pair");
}

SecretKey::~SecretKey() {
    sodium_memzero(secret_.data(), secret_.size());
}

std::array<unsigned char, 64> SecretKey::sign(std::string_view message) const {
    std::array<unsigned char, 64> signature{};
    crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                         message.size(), secret_.data());
    return signature;
}

SecretKey load_secret_key(const std::filesystem::path& file) {
    std::string text = read_file(file, 128);
    struct Wipe {
        std::string& text;
        ~Wipe() { sodium_memzero(text.data(), text.size()); }
    } wipe{text};
    std::string_view body = text;
    if (body.ends_with("\n")) body.remove_suffix(1);
    if (body.ends_with("\r")) body.remove_suffix(1);
    auto parsed = parse_hex32(body);
    // Never quote the file: it is a secret.
    if (!parsed) rejected("secret key file " + file.string() + " does not hold 64 hex digits");
    Seed seed{*parsed};
    sodium_memzero(parsed->data(), parsed->size());
    return SecretKey(seed.bytes);
}

int command_keygen(const std::vector<std::string>& args) {
    Arguments a = parse_arguments(args, {"secret-key"});
    if (a.help) {
        std::fputs(KEYGEN_HELP, stdout);
        return EXIT_OK;
    }
    if (!a.positional.empty()) usage_error("unexpected argument " + a.positional[0]);
    std::filesystem::path file = a.require("secret-key");

    Seed seed;
    randombytes_buf(seed.bytes.data(), seed.bytes.size());
    SecretKey key(seed.bytes);

    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        if (errno == EEXIST) io_error(file.string() + " exists already; a key is never overwritten");
        io_error("cannot create " + file.string() + ": " + std::strerror(errno));
    }
    std::string text = to_hex(seed.bytes.data(), seed.bytes.size()) + "\n";
    bool ok = ::fchmod(fd, 0600) == 0;
    std::size_t written = 0;
    while (ok && written < text.size()) {
        ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            ok = false;
        else
            written += static_cast<std::size_t>(n);
    }
    ok = ok && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    sodium_memzero(text.data(), text.size());
    if (!ok) {
        ::unlink(file.c_str());
        io_error("cannot write " + file.string());
    }
    std::printf("%s\n", key.public_key_hex().c_str());
    return EXIT_OK;
}

int command_public_key(const std::vector<std::string>& args) {
    Arguments a = parse_arguments(args, {"secret-key"});
    if (a.help) {
        std::fputs(PUBLIC_KEY_HELP, stdout);
        return EXIT_OK;
    }
    if (!a.positional.empty()) usage_error("unexpected argument " + a.positional[0]);
    SecretKey key = load_secret_key(a.require("secret-key"));
    std::printf("%s\n", key.public_key_hex().c_str());
    return EXIT_OK;
}

}  // namespace zorvan::tools
