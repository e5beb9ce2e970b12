// Starts a program and says, as they happen, when its windows appear: one line
// per event on standard output, times in milliseconds from the moment it was
// started, measured on CLOCK_MONOTONIC (the clock of Python's time.monotonic(), so
// that a driver can set other events of the run against them):
//   start <CLOCK_MONOTONIC seconds at the start>
//   first <ms>   the first window of any size is mapped (a loading window)
//   wide <ms>    the first window at least 1000 pixels wide is mapped
// It runs until the program ends or it gets SIGTERM, which it passes on to the
// program's process group, then exits.
//   window_times <program> [args...]
#include <X11/Xlib.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <set>

namespace {

volatile sig_atomic_t g_stop = 0;

double now_s() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) return 3;
    XSelectInput(dpy, DefaultRootWindow(dpy), SubstructureNotifyMask);
    XSync(dpy, False);
    struct sigaction stop {};
    stop.sa_handler = [](int) { g_stop = 1; };
    sigaction(SIGTERM, &stop, nullptr);
    sigaction(SIGINT, &stop, nullptr);
    const double t0 = now_s();
    const pid_t child = fork();
    if (child == 0) {
        setpgid(0, 0);
        execvp(argv[1], argv + 1);
        _exit(127);
    }
    setpgid(child, child);
    std::printf("start %.6f\n", t0);
    std::fflush(stdout);
    auto ms = [&] { return (now_s() - t0) * 1000; };
    bool first = false, wide = false;
    std::set<Window> mapped;
    while (!g_stop) {
        pollfd p{ConnectionNumber(dpy), POLLIN, 0};
        poll(&p, 1, 50);
        while (XPending(dpy)) {
            XEvent ev;
            XNextEvent(dpy, &ev);
            XWindowAttributes a;
            // A window may be mapped small and grow to its size just after.
            if (ev.type == MapNotify) {
                mapped.insert(ev.xmap.window);
                if (!first) {
                    first = true;
                    std::printf("first %.1f\n", ms());
                }
                if (!wide && XGetWindowAttributes(dpy, ev.xmap.window, &a) && a.width >= 1000) {
                    wide = true;
                    std::printf("wide %.1f\n", ms());
                }
            } else if (ev.type == UnmapNotify) {
                mapped.erase(ev.xunmap.window);
            } else if (ev.type == ConfigureNotify && !wide && mapped.count(ev.xconfigure.window) &&
                       ev.xconfigure.width >= 1000) {
                wide = true;
                std::printf("wide %.1f\n", ms());
            }
            std::fflush(stdout);
        }
        int status;
        if (waitpid(child, &status, WNOHANG) == child) return 0;
    }
    kill(-child, SIGTERM);
    waitpid(child, nullptr, 0);
    return 0;
}
