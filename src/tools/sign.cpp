// sign: Authenticode signatures on Windows executables through osslsigncode, before they are packed,
// so the package's digests cover the signed files.
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.hpp"
#include "tools/tool.hpp"

namespace zorvan::tools {

namespace {

namespace fs = std::filesystem;

constexpr const char* SIGN_HELP =
    "Usage: zorvan-release sign --pkcs12 FILE [--password-file FILE] [--timestamp-url URL] EXE...\n"
    "\n"
    "Signs each Windows executable in place with an Authenticode signature (SHA-256) made by\n"
    "osslsigncode, which must be on PATH (Debian: the osslsigncode package). FILE is the code-signing\n"
    "certificate with its private key as PKCS#12; its password is the first line of the password\n"
    "file and never appears on a command line. --timestamp-url names an RFC 3161 time-stamp server,\n"
    "so the signature outlives the certificate. Each file is signed into a temporary file beside it,\n"
    "that signature is verified, and only then does it replace the file; a failure leaves the file\n"
    "as it was. Sign Zorvan.exe, updater.exe and the game's executables before pack.\n";

constexpr const char* SIGNER = "osslsigncode";

// The password file's first line, as osslsigncode's -readpass takes it. Wiped when done.
class Password {
public:
    // The search stops at either line-break character, so both styles of line ending work. Bytes
    // from there on are wiped before the resize, because shortening a string leaves the old bytes
    // in its buffer. For "abc\r\nxyz" end is 3: five bytes are wiped and "abc" stays. Text with no
    // line break is kept whole.
    explicit Password(const fs::path& file) : text_(read_file(file, 4096)) {
        const std::size_t end = text_.find_first_of("\r\n");
        if (end != std::string::npos) {
            OPENSSL_cleanse(text_.data() + end, text_.size() - end);
            text_.resize(end);
        }
    }
    // Used when no password file is given: c_str() then yields an empty string, not null.
    Password() = default;
    ~Password() { OPENSSL_cleanse(text_.data(), text_.size()); }
    Password(const Password&) = delete;
    Password& operator=(const Password&) = delete;
    const char* c_str() const { return text_.c_str(); }

private:
    std::string text_;
};

// Deleters through which unique_ptr owns OpenSSL's objects, so they are released when rejected()
// or io_error() throws halfway.
struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct Pkcs12Free {
    void operator()(PKCS12* p12) const { PKCS12_free(p12); }
};
struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
    void operator()(X509* cert) const { X509_free(cert); }
};
struct ChainFree {
    // Frees the certificates along with the stack; sk_X509_free would release just the stack.
    void operator()(STACK_OF(X509) * chain) const { sk_X509_pop_free(chain, X509_free); }
};

// The certificates the signature can be checked against: the PKCS#12's own (the signer and any
// intermediates) and the system's roots, so a self-made test certificate and a purchased one both
// verify. Opening the file here also names a wrong password before osslsigncode runs.
std::string trusted_certificates(const fs::path& pkcs12, const Password& password) {
    const std::string der = read_file(pkcs12, 1 << 20);
    std::unique_ptr<BIO, BioFree> in(BIO_new_mem_buf(der.data(), static_cast<int>(der.size())));
    std::unique_ptr<PKCS12, Pkcs12Free> p12(in ? d2i_PKCS12_bio(in.get(), nullptr) : nullptr);
    if (!p12) rejected(platform::to_utf8(pkcs12) + " is not a PKCS#12 file");
    EVP_PKEY* key_raw = nullptr;
    X509* cert_raw = nullptr;
    STACK_OF(X509)* chain_raw = nullptr;
    // PKCS12_parse hands back raw pointers that the caller must free, so they go into owners first
    // and the result is tested after that: rejected() throws and would leak them.
    const bool parsed = PKCS12_parse(p12.get(), password.c_str(), &key_raw, &cert_raw, &chain_raw) == 1;
    std::unique_ptr<EVP_PKEY, KeyFree> key(key_raw);
    std::unique_ptr<X509, CertFree> cert(cert_raw);
    std::unique_ptr<STACK_OF(X509), ChainFree> chain(chain_raw);
    // A failed parse leaves entries in this thread's OpenSSL error queue, where a later error
    // check could pick them up.
    ERR_clear_error();
    if (!parsed) rejected("cannot open " + platform::to_utf8(pkcs12) + ": wrong password or damaged file");
    // A parse can succeed and still leave these null, when the file has no private key or no
    // certificate matching it.
    if (!key || !cert) rejected(platform::to_utf8(pkcs12) + " holds no certificate with its private key");

    std::unique_ptr<BIO, BioFree> out(BIO_new(BIO_s_mem()));
    bool ok = out && PEM_write_bio_X509(out.get(), cert.get()) == 1;
    // chain is null when the file carries no further certificates. The first failed write clears
    // ok and ends the loop.
    for (int i = 0; ok && chain && i < sk_X509_num(chain.get()); ++i)
        ok = PEM_write_bio_X509(out.get(), sk_X509_value(chain.get(), i)) == 1;
    if (!ok) io_error("cannot write the certificates of " + platform::to_utf8(pkcs12));
    char* bytes = nullptr;
    const long size = BIO_get_mem_data(out.get(), &bytes);
    // bytes points into the BIO's own buffer, so the text is copied while out is still alive.
    std::string pem(bytes, static_cast<std::size_t>(size));
    std::error_code error;
    // A path built into OpenSSL, which need not exist on this system; the PKCS#12's certificates
    // then stand alone.
    const fs::path roots = X509_get_default_cert_file();
    if (fs::is_regular_file(roots, error)) pem += "\n" + read_file(roots);
    return pem;
}

void write_whole(const fs::path& path, const std::string& content) {
    std::FILE* file = platform::open_file(path, "wb");
    if (!file) io_error("cannot write " + platform::to_utf8(path));
    bool ok = std::fwrite(content.data(), 1, content.size(), file) == content.size();
    // fclose comes first in the expression so that it runs even after a short write. Its result
    // counts because buffered bytes may reach the disk only now, which is when a full disk shows.
    ok = (std::fclose(file) == 0) && ok;
    if (!ok) io_error("cannot write " + platform::to_utf8(path));
}

// Returns the program's exit status for the caller to judge. Failing to start it is an I/O error,
// so the tool ends with status 2 there, but with 1 when the caller rejects a non-zero status.
int run_signer(const std::vector<std::string>& arguments) {
    auto status = platform::run_program(SIGNER, arguments);
    if (!status)
        io_error(std::string("cannot run ") + SIGNER + " (" + status.error().message() +
                 "): signing needs osslsigncode on PATH (Debian: apt-get install osslsigncode)");
    return *status;
}

}  // namespace

int command_sign(const std::vector<std::string>& args) {
    Arguments a = parse_arguments(args, {"pkcs12", "password-file", "timestamp-url"});
    if (a.help) {
        std::fputs(SIGN_HELP, stdout);
        return EXIT_OK;
    }
    const fs::path pkcs12 = a.require_path("pkcs12");
    if (a.positional.empty()) usage_error("name at least one executable to sign (try --help)");
    std::error_code error;
    // Every name is checked before the first signing, so a typo in the last one leaves the earlier
    // files untouched.
    for (const std::string& name : a.positional)
        if (!fs::is_regular_file(platform::path_from_utf8(name), error)) io_error("no such file: " + name);

    // Password can be neither copied nor moved; holding it by pointer lets it be destroyed before
    // any signer process starts.
    std::unique_ptr<Password> password =
        a.get("password-file") ? std::make_unique<Password>(a.require_path("password-file"))
                               : std::make_unique<Password>();
    const std::string trusted = trusted_certificates(pkcs12, *password);
    password.reset();

    std::vector<std::string> signing = {"sign", "-pkcs12", platform::to_utf8(pkcs12), "-h", "sha256"};
    // osslsigncode reads the password from the file itself, so it never shows in a process list.
    if (auto file = a.get("password-file")) signing.insert(signing.end(), {"-readpass", *file});
    if (auto url = a.get("timestamp-url")) signing.insert(signing.end(), {"-ts", *url});

    // Files are finished one at a time: if the third fails, the first two are already replaced,
    // while the third and later ones stay as they were.
    for (const std::string& name : a.positional) {
        const fs::path file = platform::path_from_utf8(name);
        // Each ScratchFile exists before its file is written, so a partial file is also removed
        // when something below throws.
        ScratchFile trust(scratch_path_beside(file, "roots"));
        write_whole(trust.path(), trusted);
        ScratchFile signed_file(scratch_path_beside(file, "signed"));
        std::vector<std::string> arguments = signing;
        arguments.insert(arguments.end(), {"-in", name, "-out", platform::to_utf8(signed_file.path())});
        if (const int status = run_signer(arguments); status != 0)
            rejected("osslsigncode could not sign " + name + " (status " + std::to_string(status) + ")");
        const int verified = run_signer(
            {"verify", "-in", platform::to_utf8(signed_file.path()), "-CAfile", platform::to_utf8(trust.path())});
        if (verified != 0)
            rejected("the signature made for " + name + " does not verify (status " + std::to_string(verified) +
                     "); the file is unchanged");
        // The rename brings the new file's mode with it, so the original's permissions, such as
        // the execute bits on Linux, are copied over first.
        fs::permissions(signed_file.path(), fs::status(file).permissions(), error);
        if (auto moved = platform::rename_path(signed_file.path(), file))
            io_error("cannot replace " + name + ": " + moved.message());
        std::printf("signed    %s\n", name.c_str());
    }
    return EXIT_OK;
}

}  // namespace zorvan::tools
