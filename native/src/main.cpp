// Entry: assembles the shell and hands control to the window shell's event loop.
// The program reads no command line: arguments change nothing.
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "runtime/app.hpp"
#include "runtime/backend.hpp"
#include "runtime/updater/trial.hpp"
#include "runtime/updater_service.hpp"
#include "src/app_context.hpp"
#include "src/commands.hpp"
#include "src/menus.hpp"
#include "src/windows.hpp"

namespace {

constexpr std::size_t kContextStackSize = 8 * 1024 * 1024;

// The context is one large value; it is built on a thread with a big stack.
rt::Result<rt::Context> build_context_on_big_stack() {
    struct Job {
        std::optional<rt::Result<rt::Context>> result;
    } job;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kContextStackSize);
    pthread_t thread;
    const int created = pthread_create(
        &thread, &attr,
        [](void* data) -> void* {
            pthread_setname_np(pthread_self(), "app-context");
            static_cast<Job*>(data)->result.emplace(zelvora::build_app_context());
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attr);
    if (created != 0) {
        std::fprintf(stderr, "fatal: unable to create a thread with an 8 MiB stack to build the application context\n");
        std::abort();
    }
    pthread_join(thread, nullptr);
    return std::move(*job.result);
}

}  // namespace

int main() {
    // First, before anything that may fail: a newly installed bundle starts its
    // trial here, and one whose trial ended before its event loop ran is swapped
    // back for the previous bundle, whose program then takes this process's place.
    rt::updater::Trial trial = rt::updater::start_of_running_program();

    rt::Builder builder;
    builder.service(std::make_unique<rt::UrlOpener>(true))
        .service(std::make_unique<rt::UpdaterService>(std::move(trial)))
        .menu(zelvora::build_app_menu)
        .on_menu_event([](rt::App& app, const std::string& id) { zelvora::handle_menu_action(app, id); })
        .invoke_handler(zelvora::dispatch_command)
        .setup(zelvora::setup);

    auto context = build_context_on_big_stack();
    if (!context) {
        std::fprintf(stderr, "failed to build the generated application context: %s\n", context.error().c_str());
        return 101;
    }
    rt::Error failed = builder.run(std::move(*context), rt::make_default_backend());
    std::fprintf(stderr, "error while running the desktop shell: %s\n", failed.text.c_str());
    return 101;
}
