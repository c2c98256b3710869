// zorvan-release: the publisher's side of the update road (keys, packages, signed manifests,
// the player's portable ZIP, and a small HTTPS server for development).
#include <sodium.h>

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "platform/platform.hpp"
#include "tools/tool.hpp"

namespace {

// Dispatches the first argument to one of the tool's commands and turns the outcome into the exit
// status. Help and version are answered before libsodium is initialised; the commands run after
// it, since the key code depends on it. The matching entry of COMMANDS gets the remaining
// arguments, and a ToolError or standard exception that leaves it becomes a message on standard
// error and a status. The table also feeds the unknown-command message, while HELP is kept by
// hand, so a new command needs a place in both.
constexpr const char* HELP =
    "Usage: zorvan-release COMMAND [OPTIONS]\n"
    "       zorvan-release --version\n"
    "\n"
    "Commands:\n"
    "  keygen --secret-key FILE             make a new release key pair; prints the public key\n"
    "  public-key --secret-key FILE         print the public key of a secret key file\n"
    "  pack --game-folder DIR --version V --secret-key FILE --out DIR [--platform windows|linux]\n"
    "       [--public-key HEX] [--set-current] [--delta-from PREVIOUS [--base-version B]]\n"
    "       [--force] [--dry-run] [--json]\n"
    "                                       publish a release: package, signed manifest, version document,\n"
    "                                       and with --delta-from a delta from an earlier release\n"
    "  list --out DIR [--json]              the published releases, their deltas, the current version\n"
    "  verify-signature --public-key HEX FILE SIGNATURE\n"
    "                                       strict Ed25519 check of a detached signature\n"
    "  verify-manifest --public-key HEX --version V MANIFEST SIGNATURE\n"
    "                                       the launcher's manifest rules\n"
    "  check-package --manifest MANIFEST [--base-folder DIR] PACKAGE\n"
    "                                       the launcher's game-file check of a package\n"
    "  portable --game-folder DIR --version V --out FILE.zip [--platform windows|linux]\n"
    "           [--updater FILE] [--json]   the player's portable ZIP\n"
    "  sign --pkcs12 FILE [--password-file FILE] [--timestamp-url URL] EXE...\n"
    "                                       Authenticode-sign Windows executables (osslsigncode)\n"
    "  serve --root DIR --port N --cert PEM --key PEM [--host ADDRESS] [--limit-rate N]\n"
    "                                       HTTPS static file server for development\n"
    "\n"
    "A published version is never changed and v1/version never moves backwards (pack refuses both\n"
    "unless --force): the launcher never downgrades, so rollback is a fix with a higher version.\n"
    "\n"
    "Run 'zorvan-release COMMAND --help' for a command's details.\n"
    "Exit status: 0 success, 1 rejected input, 2 usage or I/O error (also when stopped).\n";

// run gets the arguments after the command's name, and what it returns becomes the exit status of
// the process.
struct Command {
    const char* name;
    int (*run)(const std::vector<std::string>&);
};

// The lookup stops at the first equal name, so the names must differ; their order shows in the
// unknown-command message alone.
constexpr Command COMMANDS[] = {
    {"keygen", zorvan::tools::command_keygen},
    {"public-key", zorvan::tools::command_public_key},
    {"pack", zorvan::tools::command_pack},
    {"portable", zorvan::tools::command_portable},
    {"verify-signature", zorvan::tools::command_verify_signature},
    {"verify-manifest", zorvan::tools::command_verify_manifest},
    {"check-package", zorvan::tools::command_check_package},
    {"serve", zorvan::tools::command_serve},
    {"sign", zorvan::tools::command_sign},
    {"list", zorvan::tools::command_list},
};

std::string command_names() {
    std::string names;
    // The separator goes before a name unless the text is still empty: "keygen", then "keygen,
    // public-key".
    for (const Command& command : COMMANDS) names += (names.empty() ? "" : ", ") + std::string(command.name);
    return names;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args = zorvan::platform::arguments(argc, argv);
    if (args.empty()) {
        // Running without arguments is a usage error, so the text goes to standard error and a
        // script reading standard output gets nothing.
        std::fputs(HELP, stderr);
        return zorvan::tools::EXIT_USAGE;
    }
    if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
        std::fputs(HELP, stdout);
        return zorvan::tools::EXIT_OK;
    }
    if (args[0] == "--version") {
        // The literals are joined at compile time, so ZORVAN_TOOL_VERSION has to expand to a
        // string literal.
        std::fputs("zorvan-release " ZORVAN_TOOL_VERSION "\n", stdout);
        return zorvan::tools::EXIT_OK;
    }
    // sodium_init gives 0 on the first call and 1 when it was done before; a negative value is the
    // failure.
    if (sodium_init() < 0) {
        std::fputs("zorvan-release: cannot initialise libsodium\n", stderr);
        return zorvan::tools::EXIT_USAGE;
    }
    for (const Command& command : COMMANDS) {
        if (args[0] != command.name) continue;
        try {
            // The empty case returned above, so begin() + 1 is valid; with a lone command name it
            // equals end() and the command gets an empty list.
            return command.run(std::vector<std::string>(args.begin() + 1, args.end()));
        } catch (const zorvan::tools::ToolError& error) {
            std::fprintf(stderr, "zorvan-release %s: %s\n", command.name, error.what());
            // A ToolError brings its own status, which keeps rejected input (1) apart from usage
            // and I/O errors (2).
            return error.status;
        } catch (const std::exception& error) {
            // Other standard exceptions, such as a failed allocation, carry no status and are
            // reported like an I/O error.
            std::fprintf(stderr, "zorvan-release %s: %s\n", command.name, error.what());
            return zorvan::tools::EXIT_USAGE;
        }
    }
    std::fprintf(stderr, "zorvan-release: unknown command '%s'; the commands are %s (try --help)\n",
                 args[0].c_str(), command_names().c_str());
    return zorvan::tools::EXIT_USAGE;
}
