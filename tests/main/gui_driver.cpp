// The launcher's real start-up and window code with a scripted update attempt, so the GUI tests can
// choose the screen. Usage: zorvan_gui_driver SCRIPT
//   working               no message; the attempt never ends
//   failure               the attempt fails with the connection sentence
//   failure-then-working  the first attempt fails, every later one never ends
//   progress:R:T          one progress message (R of T bytes); the attempt never ends
//   long                  a status line that needs three lines; the attempt never ends
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "startup.hpp"
#include "update/sentences.hpp"

using zorvan::update::MessageSender;
using zorvan::update::PipelineResult;
using zorvan::update::WorkerMessage;

namespace {

[[noreturn]] void never_end() {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace

int main(int argc, char** argv) {
    const std::string script = argc > 1 ? argv[1] : "working";
    static std::atomic<int> attempts{0};
    zorvan::launcher::StartupOptions options;
    options.pipeline = [script](MessageSender messages) -> PipelineResult {
        const int attempt = attempts++;
        if (script == "failure" || (script == "failure-then-working" && attempt == 0))
            return zorvan::update::fail(zorvan::update::REACH, "");
        if (script.rfind("progress:", 0) == 0) {
            const auto colon = script.find(':', 9);
            messages.send(WorkerMessage{
                WorkerMessage::Progress{std::strtoull(script.c_str() + 9, nullptr, 10),
                                        std::strtoull(script.c_str() + colon + 1, nullptr, 10)}});
        } else if (script == "long") {
            messages.send(WorkerMessage{WorkerMessage::Status{
                "A status line that is far too long for one line of the column, so that it has to wrap onto "
                "further lines, each of them centred, pushing everything below it down."}});
        }
        never_end();
    };
    const int status = zorvan::launcher::run_launcher({}, options);
    std::fflush(stderr);
    std::fflush(stdout);
    std::_Exit(status);
}
