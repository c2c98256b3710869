// `zorvan-release sign` on real Windows executables with a self-made code-signing certificate,
// judged by osslsigncode's own verification.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <set>
#include <string_view>

#include "process.hpp"
#include "test_support.hpp"

namespace zorvan::tools_test {
namespace {

using test::read_file;
using test::write_file;

const std::string TOOL = ZORVAN_RELEASE_TOOL;
const std::string PASSWORD = "correct horse battery";

// PATH is split at its colons, and an unset variable counts as an empty list, so the answer is
// then false. Empty pieces are passed over: "/usr/bin::/bin" tests "/usr/bin" and "/bin". A match
// means only that the name exists there, not that it can be executed.
bool on_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string_view rest = path ? path : "";
    while (!rest.empty()) {
        const std::size_t end = std::min(rest.find(':'), rest.size());
        if (end > 0 && fs::exists(fs::path(rest.substr(0, end)) / program)) return true;
        // The extra 1 steps over the colon. The last piece has none, so the cap at the remaining
        // size keeps remove_prefix within its precondition and leaves the view empty, which ends
        // the loop.
        rest.remove_prefix(std::min(end + 1, rest.size()));
    }
    return false;
}

// Returns a sorted set because directory iteration has no defined order; tests can then compare
// the whole folder with a literal. Subfolders are named but not entered.
std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

class Sign : public ::testing::Test {
public:
    // Each test gets its own key, certificate and executables. A skip or a failed ASSERT returns
    // from here at once, and googletest then does not run the test body, so the tests may rely on
    // every file below being present.
    void SetUp() override {
        for (const char* program : {"osslsigncode", "openssl", "x86_64-w64-mingw32-gcc"})
            if (!on_path(program))
                GTEST_SKIP() << program << " is not installed (scripts/setup.sh)";
        // A certificate for code signing only, and its key in a PKCS#12 file locked by a password file.
        const fs::path d = temp.path();
        // The certificate is self-signed, which lets the same cert.pem serve later as the CA file
        // in verify(). The key is written without a passphrase so that the export below can read
        // it without a prompt.
        Output made = run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                           (d / "key.pem").string(), "-out", cert.string(), "-days", "2", "-subj",
                           "/CN=Zorvan Test Code Signing", "-addext", "extendedKeyUsage=codeSigning", "-addext",
                           "keyUsage=digitalSignature"});
        ASSERT_EQ(made.status, 0) << made.err;
        // openssl takes the first line of a "file:" password source, so the newline ends the
        // password and is not part of it.
        write_file(password_file, PASSWORD + "\n");
        Output exported = run({"openssl", "pkcs12", "-export", "-inkey", (d / "key.pem").string(), "-in",
                               cert.string(), "-out", pkcs12.string(), "-passout",
                               "file:" + password_file.string()});
        ASSERT_EQ(exported.status, 0) << exported.err;
        write_file(d / "main.c", "int main(void) { return 7; }\n");
        // The linker does not create missing folders, so this must come before the builds.
        fs::create_directories(bin);
        for (const char* name : {"Zorvan.exe", "updater.exe"}) {
            Output built = run({"x86_64-w64-mingw32-gcc", "-O2", "-o", (bin / name).string(), (d / "main.c").string()});
            ASSERT_EQ(built.status, 0) << built.err;
        }
    }

    // Judges the file with a program other than the tool under test. The chain has to end at the
    // test's own certificate, so a signature made with another one does not pass.
    Output verify(const fs::path& exe) {
        return run({"osslsigncode", "verify", "-in", exe.string(), "-CAfile", cert.string()});
    }

    // Must stay the first member: the paths below call temp.path() in their initializers, and
    // members are initialized in declaration order.
    test::TempDir temp;
    fs::path cert = temp.path() / "cert.pem";
    fs::path pkcs12 = temp.path() / "signing.p12";
    fs::path password_file = temp.path() / "password.txt";
    fs::path bin = temp.path() / "bin";
};

TEST_F(Sign, SignsEachExecutableInPlace) {
    const fs::path launcher = bin / "Zorvan.exe";
    const fs::path updater = bin / "updater.exe";
    const std::string unsigned_launcher = read_file(launcher);
    // Baseline for the checks after signing: if verification accepted the bare file, a later
    // status of 0 would prove nothing.
    ASSERT_NE(verify(launcher).status, 0) << "an unsigned file must not pass";

    Output signed_run = run({TOOL, "sign", "--pkcs12", pkcs12.string(), "--password-file",
                             password_file.string(), launcher.string(), updater.string()});
    ASSERT_EQ(signed_run.status, 0) << signed_run.out << signed_run.err;
    for (const fs::path& exe : {launcher, updater}) {
        Output verified = verify(exe);
        EXPECT_EQ(verified.status, 0) << exe << "\n" << verified.out << verified.err;
        // The exit status does not say who signed. The subject ties the signature to the
        // certificate made in SetUp.
        EXPECT_NE(verified.out.find("Subject: /CN=Zorvan Test Code Signing"), std::string::npos) << verified.out;
    }
    EXPECT_NE(read_file(launcher), unsigned_launcher);
    // Comparing the full set catches an extra file as well as a missing or renamed one.
    EXPECT_EQ(names_in(bin), (std::set<std::string>{"Zorvan.exe", "updater.exe"})) << "no temporary is left";
    EXPECT_EQ(signed_run.out.find(PASSWORD), std::string::npos);
    EXPECT_EQ(signed_run.err.find(PASSWORD), std::string::npos);

    // Signed again, the old signature is replaced, not nested.
    ASSERT_EQ(run({TOOL, "sign", "--pkcs12", pkcs12.string(), "--password-file", password_file.string(),
                   launcher.string()})
                  .status,
              0);
    Output again = verify(launcher);
    EXPECT_EQ(again.status, 0) << again.out;
    // A signature added beside the first would leave the file valid but raise this count, so the
    // status alone is not enough.
    EXPECT_NE(again.out.find("Number of verified signatures: 1"), std::string::npos) << again.out;
}

TEST_F(Sign, AFailureLeavesEveryFileAsItWas) {
    struct Case {
        const char* what;
        // Takes the fixture because the paths exist only while a test runs. It may also write the
        // bad input that its case needs.
        std::function<std::vector<std::string>(Sign&)> args;
        // The cases expect 1 when an existing input proves unusable, and 2 when a named file is
        // missing or the command line is incomplete.
        int status;
    };
    const std::vector<Case> cases = {
        {"wrong password",
         [](Sign& t) {
             // Written beside bin rather than in it, so it plays no part in the tree hash.
             write_file(t.temp.path() / "wrong.txt", "not it\n");
             return std::vector<std::string>{"--pkcs12", t.pkcs12.string(), "--password-file",
                                             (t.temp.path() / "wrong.txt").string(), (t.bin / "Zorvan.exe").string()};
         },
         1},
        {"not a PKCS#12 file",
         [](Sign& t) {
             // cert.pem exists and is readable, so the failure comes from its format and not from
             // a missing path.
             return std::vector<std::string>{"--pkcs12", t.cert.string(), "--password-file", t.password_file.string(),
                                             (t.bin / "Zorvan.exe").string()};
         },
         1},
        {"not an executable",
         [](Sign& t) {
             write_file(t.bin / "readme.txt", "plain text, no PE header\n");
             return std::vector<std::string>{"--pkcs12", t.pkcs12.string(), "--password-file", t.password_file.string(),
                                             (t.bin / "readme.txt").string()};
         },
         1},
        {"missing file",
         [](Sign& t) {
             // The good executable comes first. With the hash check below, this shows that it
             // stays unsigned when a later argument is at fault.
             return std::vector<std::string>{"--pkcs12", t.pkcs12.string(), "--password-file", t.password_file.string(),
                                             (t.bin / "Zorvan.exe").string(), (t.bin / "missing.exe").string()};
         },
         2},
        {"nothing to sign", [](Sign& t) { return std::vector<std::string>{"--pkcs12", t.pkcs12.string()}; }, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = c.args(*this);
        // Taken after c.args() has run, since a case may add its own file to bin; an earlier hash
        // would differ for that reason alone.
        const std::string before = test::hash_tree(bin);
        args.insert(args.begin(), {TOOL, "sign"});
        Output result = run(args);
        EXPECT_EQ(result.status, c.status) << result.out << result.err;
        EXPECT_FALSE(result.err.empty());
        EXPECT_EQ(test::hash_tree(bin), before) << "a file was touched or a temporary was left";
        EXPECT_EQ(result.err.find(PASSWORD), std::string::npos);
    }
}

}  // namespace
}  // namespace zorvan::tools_test
