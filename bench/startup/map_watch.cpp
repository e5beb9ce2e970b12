// Starts a program and reports, in milliseconds from the moment it was started,
// when its first window at least 1000 pixels wide is mapped, the peak resident
// memory of its whole process tree (UI, web and network processes) up to a few
// seconds later, when its first window of any size is mapped (a loading window),
// and when the wide window first shows content: its lower four fifths (below any
// menu bar) hold more than one colour. Output:
//   "<mapped ms> <peak KiB> <first map ms> <contentful ms>"
//   map_watch <settle-ms> <program> [args...]
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

namespace {

long tree_rss_kib(pid_t root) {
    std::map<pid_t, pid_t> parent;
    std::map<pid_t, long> rss;
    DIR* proc = opendir("/proc");
    while (dirent* e = readdir(proc)) {
        const pid_t pid = std::atoi(e->d_name);
        if (pid <= 0) continue;
        std::ifstream status(std::string("/proc/") + e->d_name + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("PPid:", 0) == 0) parent[pid] = std::atoi(line.c_str() + 5);
            if (line.rfind("VmRSS:", 0) == 0) rss[pid] = std::atol(line.c_str() + 6);
        }
    }
    closedir(proc);
    std::set<pid_t> tree{root};
    for (bool grew = true; grew;) {
        grew = false;
        for (auto [pid, ppid] : parent)
            if (tree.count(ppid) && tree.insert(pid).second) grew = true;
    }
    long total = 0;
    for (pid_t pid : tree) total += rss[pid];
    return total;
}

// True when the window's lower four fifths hold more than one colour.
bool has_content(Display* dpy, Window w) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(dpy, w, &a) || a.map_state != IsViewable) return false;
    const int top = a.height / 5;
    XErrorHandler previous = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    XImage* image = XGetImage(dpy, w, 0, top, a.width, a.height - top, AllPlanes, ZPixmap);
    XSync(dpy, False);
    XSetErrorHandler(previous);
    if (!image) return false;
    const unsigned long first = XGetPixel(image, 0, 0);
    bool varied = false;
    for (int y = 0; y < image->height && !varied; y += 4)
        for (int x = 0; x < image->width && !varied; x += 4) varied = XGetPixel(image, x, y) != first;
    XDestroyImage(image);
    return varied;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const int settle_ms = std::atoi(argv[1]);
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) return 3;
    XSelectInput(dpy, DefaultRootWindow(dpy), SubstructureNotifyMask);
    XSync(dpy, False);
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t child = fork();
    if (child == 0) {
        execvp(argv[2], argv + 2);
        _exit(127);
    }
    auto ms = [&] {
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    };
    double mapped_at = -1, first_map_at = -1, contentful_at = -1;
    Window wide = 0;
    std::set<Window> mapped;
    long peak = 0;
    while (mapped_at < 0 || contentful_at < 0 || ms() < mapped_at + settle_ms) {
        peak = std::max(peak, tree_rss_kib(child));
        pollfd p{ConnectionNumber(dpy), POLLIN, 0};
        poll(&p, 1, 20);
        while (XPending(dpy)) {
            XEvent ev;
            XNextEvent(dpy, &ev);
            // A window may be mapped small and grow to its size just after.
            if (ev.type == MapNotify) {
                mapped.insert(ev.xmap.window);
                if (first_map_at < 0) first_map_at = ms();
                XWindowAttributes a;
                if (mapped_at < 0 && XGetWindowAttributes(dpy, ev.xmap.window, &a) && a.width >= 1000) {
                    mapped_at = ms();
                    wide = ev.xmap.window;
                }
            } else if (ev.type == UnmapNotify) {
                mapped.erase(ev.xunmap.window);
            } else if (ev.type == ConfigureNotify && mapped_at < 0 && mapped.count(ev.xconfigure.window) &&
                       ev.xconfigure.width >= 1000) {
                mapped_at = ms();
                wide = ev.xconfigure.window;
            }
        }
        if (wide && contentful_at < 0 && mapped.count(wide) && has_content(dpy, wide)) contentful_at = ms();
        if (ms() > 60000) break;
        int status;
        if (waitpid(child, &status, WNOHANG) == child) break;
    }
    kill(child, SIGTERM);
    waitpid(child, nullptr, 0);
    std::printf("%.1f %ld %.1f %.1f\n", mapped_at, peak, first_map_at, contentful_at);
    return mapped_at < 0 ? 1 : 0;
}
