#pragma once
// While a Descendants lives, every orphan among this process's descendants is adopted by this
// process (Linux's child subreaper): the launcher, the updater and the game start one another
// detached, and a test can still wait until all of them have ended before it judges what none of
// them did.
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>

namespace zorvan::test {

class Descendants {
public:
    // Children already running (an X server, say) are left alone.
    Descendants() : before_(children()), adopting_(prctl(PR_SET_CHILD_SUBREAPER, 1) == 0) {}
    ~Descendants() { prctl(PR_SET_CHILD_SUBREAPER, 0); }
    Descendants(const Descendants&) = delete;
    Descendants& operator=(const Descendants&) = delete;

    bool adopting() const { return adopting_; }

    // Reaps every other child, adopted or not, until none is left; false when one still runs at
    // the limit. Call it once the test's own ChildProcess objects have been waited for.
    bool wait_for_all(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            bool running = false;
            for (int pid : children()) {
                if (before_.contains(pid)) continue;
                int status = 0;
                if (waitpid(pid, &status, WNOHANG) == pid)
                    ++ended_;
                else
                    running = true;
            }
            if (!running) return true;
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    // How many processes wait_for_all has seen end.
    int ended() const { return ended_; }

private:
    // Every process whose parent is this one, zombies included.
    static std::set<int> children() {
        std::set<int> found;
        const std::string self = std::to_string(getpid());
        std::error_code error;
        for (std::filesystem::directory_iterator it("/proc", error), end; !error && it != end;
             it.increment(error)) {
            const std::string name = it->path().filename().string();
            if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
            std::ifstream file(it->path() / "stat");
            const std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
            // "pid (name) state ppid ...": the name may hold spaces and parentheses.
            const auto close = stat.rfind(')');
            if (close == std::string::npos || close + 4 > stat.size()) continue;
            const auto ppid_at = stat.find(' ', close + 2);
            if (ppid_at == std::string::npos) continue;
            const auto ppid_end = stat.find(' ', ppid_at + 1);
            if (stat.substr(ppid_at + 1, ppid_end - ppid_at - 1) == self) found.insert(std::stoi(name));
        }
        return found;
    }

    std::set<int> before_;
    bool adopting_;
    int ended_ = 0;
};

}  // namespace zorvan::test
