// The benchmark's game: records when it started (CLOCK_MONOTONIC nanoseconds) in the file that
// ZORVAN_BENCH_STAMP names, then ends. Written beside and renamed, so a reader never sees half a number.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

int main() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const char* stamp = std::getenv("ZORVAN_BENCH_STAMP");
    if (!stamp || !*stamp) return 0;
    const std::string temporary = std::string(stamp) + ".tmp";
    std::FILE* file = std::fopen(temporary.c_str(), "w");
    if (!file) return 1;
    std::fprintf(file, "%lld\n", static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
    if (std::fclose(file) != 0) return 1;
    return std::rename(temporary.c_str(), stamp) == 0 ? 0 : 1;
}
