// The launcher's real start-up and window code with a scripted update attempt, so the GUI tests can
// choose the screen. Usage: zorvan_gui_driver SCRIPT [SCALE...]
//   working               no message; the attempt never ends
//   failure               the attempt fails with the connection sentence
//   failure-then-working  the first attempt fails, every later one never ends
//   progress:R:T          one progress message (R of T bytes); the attempt never ends
//   long                  a status line that needs three lines; the attempt never ends
// Each SIGUSR1 then tells the window its content scale is the next SCALE, as the system does when the
// window moves to another monitor (GLFW on X11 never does).
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "startup.hpp"
#include "update/sentences.hpp"
#include "window_shell.hpp"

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
    std::vector<float> scales;
    for (int i = 2; i < argc; ++i) scales.push_back(std::strtof(argv[i], nullptr));
    if (!scales.empty()) {
        // Blocked before any thread starts, so only the waiting thread takes it.
        sigset_t signals;
        sigemptyset(&signals);
        sigaddset(&signals, SIGUSR1);
        pthread_sigmask(SIG_BLOCK, &signals, nullptr);
        std::thread([signals, scales] {
            for (float scale : scales) {
                int signal = 0;
                if (sigwait(&signals, &signal) != 0) return;
                zorvan::launcher::content_scale_changed(scale);
            }
        }).detach();
    }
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
