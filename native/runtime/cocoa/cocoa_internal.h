// Shared between the Cocoa backend's files: AppKit and WebKit types stay inside
// this folder.
#pragma once

#import <Cocoa/Cocoa.h>
#import <WebKit/WebKit.h>

#include <functional>
#include <string>
#include <vector>

#include "runtime/menu.hpp"

namespace rt::cocoa {

// Where menu items report: custom items by identifier, Quit through the backend's
// own exit path (so that a restart request is honoured).
struct MenuSink {
    std::function<void(const std::string& id)> custom;
    std::function<void()> quit;
};

// Builds an NSMenu from the portable model. Menu-bar items carry their shortcuts
// (Command-key equivalents); pop-up items carry none. The About item's metadata is
// kept for the About panel. The submenus marked as the Window and Help menus are
// handed to NSApp when `menubar` is set.
NSMenu* build_menu(NSString* title, const std::vector<menu::Entry>& entries, bool menubar, const MenuSink* sink);

// The key equivalent of an accelerator's key: a character as typed without Shift,
// or the character AppKit uses for a named key; empty when there is none.
NSString* key_equivalent(const std::string& key);
NSEventModifierFlags modifiers_of(const menu::Accelerator& acc);

NSString* ns(std::string_view text);
std::string utf8(NSString* text);

}  // namespace rt::cocoa
