// Memory the shell keeps for pages that use the bridge. A granted page on loopback
// makes its calls, then reloads; documents in a row in a real WebKit web view,
// through the real runtime, GTK backend and command dispatcher. Whatever the shell
// keeps per call or per document shows as heap that stays in use, and as resident
// size, after the documents are gone. Two kinds of calls: open_external_url with a
// refused scheme (the bridge's error path), and show_web_context_menu (the shell's
// pop-up menu, opened and replaced).
#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "app_test_support.hpp"
#include "runtime/app.hpp"
#include "runtime/backend.hpp"
#include "src/app_context.hpp"
#include "src/commands.hpp"

namespace {

constexpr const char* kDone = "ftp://document.example/done";
// Resident size is coarse (freed memory the allocator keeps): a generous bound.
constexpr long kResidentBoundKiB = 40 << 10;
// A hang guard, not a measurement: a page that makes no progress for this long ends
// the test.
constexpr auto kStall = std::chrono::seconds(90);

// Each document makes CALLS calls of CALL, one after another, then one call that
// says it is done, then reloads.
const char* kPage = R"HTML(<!doctype html><html><head><meta charset="utf-8"><script>
window.addEventListener('load', () => setTimeout(async () => {
  const ipc = window.__QVA_IPC__;
  for (let i = 0; i < CALLS; i++) await CALL.catch(() => null);
  await ipc.invoke('open_external_url', { url: 'DONE' }).catch(() => null);
  location.reload();
}, 0));
</script></head><body>soak</body></html>)HTML";

struct Soak {
    std::string call;  // an expression that makes one call and gives its promise
    int calls_per_document = 0;
    int settle = 5;  // documents before the first reading: caches fill up
    int documents = 0;  // documents between the two readings
};

// The page with this soak's calls, served on the granted origin.
apptest::FolderServer serve(const Soak& soak) {
    std::string page = kPage;
    page.replace(page.find("CALLS"), 5, std::to_string(soak.calls_per_document));
    page.replace(page.find("CALL."), 4, soak.call);
    page.replace(page.find("DONE"), 4, kDone);
    return apptest::FolderServer("soak.html", page);
}

// Heap in use: the allocator's arenas and its separately mapped blocks.
std::size_t heap_in_use() {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

long resident_kib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

struct Reading {
    std::size_t heap = 0;
    long resident = 0;
};

struct Growth {
    long heap = 0;      // bytes
    long resident = 0;  // KiB
};

// Runs the page's documents in the main window; what grew between the reading after
// the settling documents and the reading after the others.
Growth soak_growth(const Soak& soak) {
    const auto server = serve(soak);
    std::atomic<int> documents{0};
    std::atomic<int> calls{0};
    Reading settled, after;

    rt::Builder builder;
    builder.service(std::make_unique<rt::UrlOpener>(true));  // as the shell registers it
    builder.invoke_handler([&](rt::App& app, rt::InvokeRequest& request) {
        ++calls;
        const bool done = request.args.is_object() && request.args.value("url", "") == kDone;
        const bool handled = zelvora::dispatch_command(app, request);
        if (done) {
            const int n = ++documents;
            if (n == soak.settle) settled = {heap_in_use(), resident_kib()};
            if (n == soak.settle + soak.documents) {
                after = {heap_in_use(), resident_kib()};
                app.quit(0);
            }
        }
        return handled;
    });
    builder.setup([&](rt::App& app) -> rt::Status {
        // The server may still be starting: load once it answers.
        for (int i = 0; i < 100 && ::system("python3 -c \"import urllib.request as u; "
                                            "u.urlopen('http://127.0.0.1:8000/soak.html')\" 2>/dev/null") != 0;
             ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        rt::WindowSpec spec;
        spec.label = "main";
        spec.url = "http://127.0.0.1:8000/soak.html";
        return app.create_window(std::move(spec)).ok() ? rt::Status{} : rt::error("window");
    });
    auto app = builder.build(std::move(zelvora::build_app_context().value()), rt::make_default_backend());
    if (!app) {
        ADD_FAILURE() << app.error();
        return {};
    }
    rt::App* raw = app->get();
    std::atomic<bool> finished{false};
    std::thread guard([raw, &finished, &calls] {
        int seen = -1;
        auto last = std::chrono::steady_clock::now();
        while (!finished) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            if (calls != seen) {
                seen = calls;
                last = std::chrono::steady_clock::now();
            } else if (std::chrono::steady_clock::now() - last > kStall) {
                (void)raw->post([](rt::App& a) { a.quit(1); });
                return;
            }
        }
    });
    const int status = raw->backend().run();
    finished = true;
    guard.join();
    EXPECT_EQ(status, 0) << "the page stalled after " << documents << " documents";
    EXPECT_EQ(calls, (soak.settle + soak.documents) * (soak.calls_per_document + 1));
    const Growth growth{long(after.heap) - long(settled.heap), after.resident - settled.resident};
    std::printf("over %d documents of %d calls: heap in use %+ld KiB, resident %+ld KiB\n", soak.documents,
                soak.calls_per_document, growth.heap / 1024, growth.resident);
    return growth;
}

// Fifty documents of a thousand refused calls each: nothing per call (50,000 answers)
// and nothing per document stays; a few per-window caches may.
TEST(BridgeMemory, DocumentsThatCallTheBridgeLeaveNothingBehind) {
    const Growth growth = soak_growth(
        {"ipc.invoke('open_external_url', { url: 'ftp://files.example/x' })", 1000, 5, 50});
    EXPECT_LT(growth.heap, 2L << 20) << "heap kept by the bridge's calls and documents";
    EXPECT_LT(growth.resident, kResidentBoundKiB) << "resident size kept after the documents are gone";
}

// Twenty documents that open the pop-up menu five times each: a hundred menus, each
// replacing the one before, leave no more than one menu's worth behind.
TEST(BridgeMemory, PopUpMenusLeaveNothingBehind) {
    const Growth growth =
        soak_growth({"ipc.invoke('show_web_context_menu', { editable: false })", 5, 3, 20});
    EXPECT_LT(growth.heap, 16L << 20) << "heap kept by a hundred pop-up menus";
    EXPECT_LT(growth.resident, kResidentBoundKiB) << "resident size kept after the menus are gone";
}

}  // namespace
