// Release keys: the secret side stays in its 0600 file and in wiped memory; only public keys print.
#include <sodium.h>

#include <cstdio>

#include "platform/platform.hpp"
#include "tools/tool.hpp"

namespace zorvan::tools {

namespace {

// Makes release key pairs, reads them back and signs with them. The key file stores the 32-byte
// seed as hex digits; the SecretKey constructor expands it into the pair that sign and both
// commands use. command_keygen draws a fresh seed, while command_public_key gets its key through
// load_secret_key. libsodium must be initialised before this code runs, which main does ahead of
// its dispatch.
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
    // The expansion is deterministic: the same seed gives the same pair, so the key file needs no
    // public half beside it.
    if (crypto_sign_seed_keypair(public_.data(), secret_.data(), seed.data()) != 0)
        io_error("cannot derive the key pair");
}

SecretKey::~SecretKey() {
    sodium_memzero(secret_.data(), secret_.size());
}

std::array<unsigned char, 64> SecretKey::sign(std::string_view message) const {
    std::array<unsigned char, 64> signature{};
    // Ed25519 signing draws no randomness here, so the same manifest gives the same 64 bytes again
    // and a repeated pack finds its signature unchanged.
    crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                         message.size(), secret_.data());
    return signature;
}

SecretKey load_secret_key(const std::filesystem::path& file) {
    std::string text = read_file(file, 128);
    // Declared after text, so it is destroyed first and wipes the buffer while that still exists,
    // also when rejected throws below.
    struct Wipe {
        std::string& text;
        ~Wipe() { sodium_memzero(text.data(), text.size()); }
    } wipe{text};
    std::string_view body = text;
    // The line feed goes first, then the carriage return, so a file ending in CR LF still leaves
    // the bare digits; in the other order the CR would stay.
    if (body.ends_with("\n")) body.remove_suffix(1);
    if (body.ends_with("\r")) body.remove_suffix(1);
    auto parsed = parse_hex32(body);
    // Never quote the file: it is a secret.
    if (!parsed) rejected("secret key file " + platform::to_utf8(file) + " does not hold 64 hex digits");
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
    const std::filesystem::path file = a.require_path("secret-key");

    Seed seed;
    randombytes_buf(seed.bytes.data(), seed.bytes.size());
    SecretKey key(seed.bytes);

    std::string text = framework::to_hex(seed.bytes) + "\n";
    // The error is held until the hex text is wiped, because io_error leaves the function.
    const std::error_code error = platform::create_private_file(file, text);
    sodium_memzero(text.data(), text.size());
    if (error == std::errc::file_exists)
        io_error(platform::to_utf8(file) + " exists already; a key is never overwritten");
    if (error) io_error("cannot create " + platform::to_utf8(file) + ": " + error.message());
    // Printed after the file is in place, so a public key shown here has its secret stored.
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
    SecretKey key = load_secret_key(a.require_path("secret-key"));
    std::printf("%s\n", key.public_key_hex().c_str());
    return EXIT_OK;
}

}  // namespace zorvan::tools
