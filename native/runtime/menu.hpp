// A platform-neutral menu model: the application menu bar and pop-up menus are
// built from it and rendered by the backend.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "runtime/result.hpp"

namespace rt::menu {

enum class Standard {
    About, Services, Hide, HideOthers, ShowAll, Quit, CloseWindow,
    Undo, Redo, Cut, Copy, Paste, SelectAll, Minimize, Zoom, ToggleFullScreen,
};

struct AboutMetadata {
    std::optional<std::string> name, version, copyright, website, website_label;
};

struct StandardItem {
    Standard kind;
    std::string label;
    std::optional<AboutMetadata> about;  // About only
};

struct Separator {};

struct CustomItem {
    std::string id;
    std::string label;
    std::optional<std::string> accelerator;  // "CmdOrCtrl+Shift+R" notation
    bool enabled = true;
};

struct Submenu;
using Item = std::variant<StandardItem, Separator, CustomItem, Submenu>;
// Entries are shared: one entry object may stand in several submenus.
using Entry = std::shared_ptr<const Item>;

struct Submenu {
    std::string title;
    bool enabled = true;
    std::optional<std::string> id;
    std::vector<Entry> entries;
};

// Reserved submenu identifiers that make the platform treat a submenu as the
// system Window or Help menu.
inline constexpr const char* kWindowMenuId = "__window_menu__";
inline constexpr const char* kHelpMenuId = "__help_menu__";

// A menu bar (its entries are submenus) or a pop-up menu.
struct Menu {
    std::vector<Entry> entries;
    std::string label;  // its name for screen readers; a menu bar's submenus are named by their titles
};

// Accelerator text in the portable notation: modifiers joined by "+", then one key.
// "CmdOrCtrl" (alias "CommandOrControl") is Command on macOS and Control elsewhere.
struct Accelerator {
    bool control = false, shift = false, alt = false, super = false;
    std::string key;  // a single character, or a named key such as "F11", "Enter"
};
std::optional<Accelerator> parse_accelerator(std::string_view text, bool macos);

}  // namespace rt::menu
