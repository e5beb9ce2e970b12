// A window's remembered place between runs: its size, position and maximised
// state, read strictly from a small JSON file, written whole through a temporary
// name, and fitted to the monitors as they are at the next start.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.hpp"

namespace rt {

struct ScreenRect {
    int x = 0, y = 0, width = 0, height = 0;
};

struct WindowGeometry {
    int x = 0, y = 0;           // the frame's top-left corner, logical pixels
    int width = 0, height = 0;  // the window's inner size, logical pixels
    bool maximized = false;
};

// The file holds one object with exactly the members x, y, width, height (integers)
// and maximized (a boolean); anything else is refused with the reason.
Result<WindowGeometry> parse_window_geometry(std::string_view text);
std::string format_window_geometry(const WindowGeometry& geometry);

// Reads and parses `file`; the error names the file.
Result<WindowGeometry> load_window_geometry(const std::filesystem::path& file);
// Writes `file` (its folder created) through a temporary file in the same folder
// and a rename: a reader sees the old file or the new one, never a part.
Status save_window_geometry(const std::filesystem::path& file, const WindowGeometry& geometry);

// Where a remembered window goes now. `work_areas` are the monitors' work areas,
// the first being where new windows go; `frame_w`/`frame_h` the room the window
// manager's frame takes around the inner size.
struct WindowPlacement {
    int width = 0, height = 0;
    std::optional<std::pair<int, int>> position;  // none: placed as a new window
    bool maximized = false;
};
// The position is kept when the remembered frame overlaps a work area; it is then
// moved as little as needed to lie wholly inside the work area it overlaps most. A
// frame on no monitor loses its position. The size is cut to the chosen work area.
std::optional<WindowPlacement> fit_window_geometry(const WindowGeometry& saved,
                                                   const std::vector<ScreenRect>& work_areas, int frame_w,
                                                   int frame_h);

}  // namespace rt
