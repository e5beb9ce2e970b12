// What the updater adds to a start and to an installation, measured by hand.
//
// Run by hand (not part of ctest):
//   cmake --build <build> --target updater_start_bench
//   <build>/bench/updater/updater_start_bench [program] [runs]
//        (defaults: this benchmark's own file, 2000 runs)
//
//   start:   judge_start on a bundle without a trial marker (every start of the shell
//            pays this), and on one whose marker makes the start a trial
//   program: check_program_image on `program` (the whole-file judgement an update's
//            program passes), against the reference: opening the file and reading
//            its first 64 bytes, which is all the earlier check read
// Prints the median time of one call of each, and the ratio program / reference.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "harness.hpp"
#include "runtime/updater/platform.hpp"
#include "runtime/updater/program_file.hpp"
#include "runtime/updater/trial.hpp"

using namespace updater_test;
using Clock = std::chrono::steady_clock;

namespace {

// Median microseconds of one call of `once`, over `runs` calls.
double median_us(int runs, const std::function<void()>& once) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        once();
        times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const std::string program = argc > 1 ? argv[1] : "/proc/self/exe";
    const int runs = argc > 2 ? std::atoi(argv[2]) : 2000;
    TempDir dir;
    const fs::path bundle = dir.path() / "Zelvora.app";
    fs::create_directories(bundle / "bin");
    write_file(bundle / "bin" / "zelvora", "program");

    const double plain = median_us(runs, [&] { (void)rt::updater::judge_start(bundle, "zelvora"); });
    fs::create_directories(rt::updater::kept_bundle_path(bundle));
    const double trial = median_us(runs, [&] {
        if (!rt::updater::write_trial_marker(bundle, bundle)) std::abort();
        auto verdict = rt::updater::judge_start(bundle, "zelvora");
        if (!verdict.trial.active()) std::abort();
    });
    std::printf("start: judge_start without a marker %.1f us, a trial's start %.1f us (marker written in it)\n",
                plain, trial);

    const int fd = ::open(program.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        std::fprintf(stderr, "cannot open %s\n", program.c_str());
        return 1;
    }
    const auto format = rt::updater::running_program_format();
    if (auto judged = rt::updater::check_program_image(fd, st.st_size, format, program); !judged) {
        std::fprintf(stderr, "%s\n", judged.error().c_str());
        return 1;
    }
    const double check = median_us(runs, [&] {
        const int f = ::open(program.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        (void)rt::updater::check_program_image(f, st.st_size, format, program);
        ::close(f);
    });
    const double reference = median_us(runs, [&] {
        const int f = ::open(program.c_str(), O_RDONLY | O_CLOEXEC);
        char head[64];
        if (::pread(f, head, sizeof head, 0) != sizeof head) std::abort();
        ::close(f);
    });
    ::close(fd);
    std::printf("program: %s (%lld bytes): whole-file check %.1f us, first 64 bytes %.1f us, ratio %.1f\n",
                program.c_str(), static_cast<long long>(st.st_size), check, reference, check / reference);
    return 0;
}
