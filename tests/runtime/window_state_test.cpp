// The kept window geometry: the file's strict reading, its whole-file writing, and
// where a kept window goes on the monitors of a later start.
#include "runtime/window_state.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace {

using rt::ScreenRect;
using rt::WindowGeometry;

TEST(WindowState, WrittenGeometryReadsBackAndLeavesNoTemporaryFile) {
    const auto folder = std::filesystem::temp_directory_path() / ("window-state-" + std::to_string(::getpid()));
    std::filesystem::remove_all(folder);
    const auto file = folder / "deeper" / "main-window.json";
    for (const WindowGeometry g : {WindowGeometry{-40, 7, 1200, 800, false}, WindowGeometry{2000, 30, 1, 1, true}}) {
        ASSERT_TRUE(rt::save_window_geometry(file, g));
        auto back = rt::load_window_geometry(file);
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(std::tuple(back->x, back->y, back->width, back->height, back->maximized),
                  std::tuple(g.x, g.y, g.width, g.height, g.maximized));
    }
    int entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(file.parent_path())) entries += e.exists();
    EXPECT_EQ(entries, 1);
    std::filesystem::remove_all(folder);
}

TEST(WindowState, FittedToTheMonitorsOfTheNextStart) {
    const std::vector<ScreenRect> two = {{0, 0, 1920, 1040}, {1920, 0, 1280, 1024}};
    struct Case {
        const char* name;
        WindowGeometry saved;
        std::vector<ScreenRect> areas;
        int width, height;
        std::optional<std::pair<int, int>> at;
    };
    const Case cases[] = {
        {"kept as it was", {100, 80, 1200, 800, false}, two, 1200, 800, std::pair(100, 80)},
        {"on the second monitor", {2000, 50, 1000, 700, false}, two, 1000, 700, std::pair(2000, 50)},
        {"larger than its monitor now: cut, moved in", {1900, 0, 1500, 1200, false}, two, 1264, 960,
         std::pair(1920, 0)},
        {"partly off the left edge: moved in", {-300, 100, 1200, 800, false}, two, 1200, 800, std::pair(0, 100)},
        {"on a monitor that is gone", {2000, 50, 1000, 700, false}, {{0, 0, 1920, 1040}}, 1000, 700, std::nullopt},
        {"far off every monitor", {-9000, -9000, 800, 600, true}, two, 800, 600, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto placed = rt::fit_window_geometry(c.saved, c.areas, 16, 64);
        ASSERT_TRUE(placed);
        EXPECT_EQ(placed->width, c.width);
        EXPECT_EQ(placed->height, c.height);
        EXPECT_EQ(placed->position, c.at);
        EXPECT_EQ(placed->maximized, c.saved.maximized);
    }
    EXPECT_FALSE(rt::fit_window_geometry({0, 0, 800, 600, false}, {}, 0, 0));
}

TEST(WindowState, OnlyTheExactShapeIsRead) {
    EXPECT_TRUE(rt::parse_window_geometry(R"({"maximized":true,"height":2,"width":3,"y":-1,"x":0})"));
    const char* refused[] = {
        "",
        "null",
        R"({"x":0,"y":0,"width":1,"height":1})",
        R"({"x":0,"y":0,"width":1,"height":1,"maximized":false,"z":0})",
        R"({"x":0,"y":0,"width":1,"height":1,"maximized":false,"x":5})",
        R"({"x":0.5,"y":0,"width":1,"height":1,"maximized":false})",
        R"({"x":0,"y":0,"width":-1,"height":1,"maximized":false})",
        R"({"x":0,"y":0,"width":1,"height":18446744073709551615,"maximized":false})",
        R"({"x":0,"y":0,"width":1,"height":1,"maximized":"true"})",
        R"({"x":0,"y":0,"width":1,"height":1,"maximized":false} x)",
    };
    for (const char* text : refused) EXPECT_FALSE(rt::parse_window_geometry(text)) << text;
    EXPECT_FALSE(rt::parse_window_geometry(std::string(5000, ' ') + R"({"x":0,"y":0,"width":1,"height":1,"maximized":false})"));
}

}  // namespace
