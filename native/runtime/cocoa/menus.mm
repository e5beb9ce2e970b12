// Menus for the Cocoa backend: the portable menu model rendered as NSMenu, the
// standard items mapped to their AppKit actions and key equivalents, the About
// panel, the menu bar and pop-up menus (one at a time). The text conversions the
// backend's files share (ns, utf8) live here too.
#include "runtime/cocoa/backend_internal.h"

#include <optional>
#include <variant>

using rt::cocoa::MenuSink;
using rt::cocoa::missing;

// Receives the actions of custom items, Quit and About. Menu items hold their
// target weakly, so one instance lives for the whole run.
@interface ZVMenuTarget : NSObject
@property(nonatomic, assign) const MenuSink* sink;
- (void)customItem:(NSMenuItem*)sender;
- (void)quitApp:(id)sender;
- (void)showAbout:(id)sender;
@end

namespace {

std::optional<rt::menu::AboutMetadata> g_about;

ZVMenuTarget* shared_target() {
    static ZVMenuTarget* target = [[ZVMenuTarget alloc] init];
    return target;
}

struct StandardAction {
    SEL action;
    NSString* key;  // Command-key equivalent, empty for none
    NSEventModifierFlags modifiers;
    bool own_target;  // sent to ZVMenuTarget; otherwise along the responder chain
};

StandardAction standard_action(rt::menu::Standard kind) {
    using S = rt::menu::Standard;
    const NSEventModifierFlags cmd = NSEventModifierFlagCommand;
    switch (kind) {
        case S::About: return {@selector(showAbout:), @"", 0, true};
        case S::Services: return {nullptr, @"", 0, false};
        case S::Hide: return {@selector(hide:), @"h", cmd, false};
        case S::HideOthers: return {@selector(hideOtherApplications:), @"h", cmd | NSEventModifierFlagOption, false};
        case S::ShowAll: return {@selector(unhideAllApplications:), @"", 0, false};
        case S::Quit: return {@selector(quitApp:), @"q", cmd, true};
        case S::CloseWindow: return {@selector(performClose:), @"w", cmd, false};
        case S::Undo: return {@selector(undo:), @"z", cmd, false};
        case S::Redo: return {@selector(redo:), @"z", cmd | NSEventModifierFlagShift, false};
        case S::Cut: return {@selector(cut:), @"x", cmd, false};
        case S::Copy: return {@selector(copy:), @"c", cmd, false};
        case S::Paste: return {@selector(paste:), @"v", cmd, false};
        case S::SelectAll: return {@selector(selectAll:), @"a", cmd, false};
        case S::Minimize: return {@selector(performMiniaturize:), @"m", cmd, false};
        case S::Zoom: return {@selector(performZoom:), @"", 0, false};
        case S::ToggleFullScreen:
            return {@selector(toggleFullScreen:), @"f", cmd | NSEventModifierFlagControl, false};
    }
    return {nullptr, @"", 0, false};
}

NSMenuItem* standard_item(const rt::menu::StandardItem& item, bool menubar) {
    NSString* label = rt::cocoa::ns(item.label);
    if (item.kind == rt::menu::Standard::Services) {
        NSMenuItem* services = [[NSMenuItem alloc] initWithTitle:label action:nullptr keyEquivalent:@""];
        NSMenu* submenu = [[NSMenu alloc] initWithTitle:label];
        services.submenu = submenu;
        [NSApp setServicesMenu:submenu];
        return services;
    }
    if (item.kind == rt::menu::Standard::About && item.about) g_about = *item.about;
    const StandardAction a = standard_action(item.kind);
    // In a pop-up menu the item shows no shortcut: the shortcut belongs to the menu
    // bar, and a pop-up's key equivalent would act while it is open.
    NSMenuItem* out = [[NSMenuItem alloc] initWithTitle:label action:a.action keyEquivalent:menubar ? a.key : @""];
    out.keyEquivalentModifierMask = menubar ? a.modifiers : 0;
    if (a.own_target) out.target = shared_target();
    return out;
}

NSMenuItem* custom_item(const rt::menu::CustomItem& item, bool menubar) {
    NSMenuItem* out = [[NSMenuItem alloc] initWithTitle:rt::cocoa::ns(item.label)
                                                 action:@selector(customItem:)
                                          keyEquivalent:@""];
    out.target = shared_target();
    out.representedObject = rt::cocoa::ns(item.id);
    out.enabled = item.enabled;
    if (menubar && item.accelerator) {
        // A shortcut that does not parse leaves the item without one.
        if (auto acc = rt::menu::parse_accelerator(*item.accelerator, true)) {
            NSString* key = rt::cocoa::key_equivalent(acc->key);
            if (key.length > 0) {
                out.keyEquivalent = key;
                out.keyEquivalentModifierMask = rt::cocoa::modifiers_of(*acc);
            }
        }
    }
    return out;
}

}  // namespace

@implementation ZVMenuTarget
- (void)customItem:(NSMenuItem*)sender {
    NSString* ident = sender.representedObject;
    if (self.sink && self.sink->custom && [ident isKindOfClass:[NSString class]])
        self.sink->custom(rt::cocoa::utf8(ident));
}

- (void)quitApp:(id)sender {
    (void)sender;
    if (self.sink && self.sink->quit) self.sink->quit();
}

// The standard About panel with the metadata of the About item; fields left unset
// keep the panel's defaults (the bundle's name, version and icon).
- (void)showAbout:(id)sender {
    (void)sender;
    NSMutableDictionary<NSString*, id>* options = [NSMutableDictionary dictionary];
    if (g_about) {
        const rt::menu::AboutMetadata& m = *g_about;
        if (m.name) options[NSAboutPanelOptionApplicationName] = rt::cocoa::ns(*m.name);
        if (m.version) {
            options[NSAboutPanelOptionApplicationVersion] = rt::cocoa::ns(*m.version);
            // The build number in parentheses would only repeat the version.
            options[NSAboutPanelOptionVersion] = @"";
        }
        // The panel has no copyright constant; "Copyright" is its documented key.
        if (m.copyright) options[@"Copyright"] = rt::cocoa::ns(*m.copyright);
        if (m.website) {
            // The panel has no website field: the website is a link in the credits.
            NSString* address = rt::cocoa::ns(*m.website);
            NSString* text = m.website_label ? rt::cocoa::ns(*m.website_label) : address;
            NSURL* link = [NSURL URLWithString:address];
            NSDictionary* attributes = link ? @{NSLinkAttributeName : link} : @{};
            options[NSAboutPanelOptionCredits] = [[NSAttributedString alloc] initWithString:text
                                                                                 attributes:attributes];
        }
    }
    [NSApp activateIgnoringOtherApps:YES];
    [NSApp orderFrontStandardAboutPanelWithOptions:options];
}
@end

namespace rt::cocoa {

NSString* ns(std::string_view text) {
    NSString* out = [[NSString alloc] initWithBytes:text.data() length:text.size() encoding:NSUTF8StringEncoding];
    return out ? out : @"";
}

std::string utf8(NSString* text) {
    const char* bytes = text.UTF8String;
    return bytes ? std::string(bytes) : std::string();
}

// The key equivalent for an accelerator's key: a character as it is typed without
// Shift, or the character AppKit uses for a named key. Empty when there is none.
NSString* key_equivalent(const std::string& key) {
    NSString* text = ns(key);
    if (text.length == 1) return text.lowercaseString;
    NSString* name = text.lowercaseString;
    if ([name hasPrefix:@"f"] && name.length <= 3) {
        const int n = [[name substringFromIndex:1] intValue];
        if (n >= 1 && n <= 24) {
            unichar c = unichar(NSF1FunctionKey + (n - 1));
            return [NSString stringWithCharacters:&c length:1];
        }
    }
    struct Named {
        NSString* name;
        unichar c;
    };
    static const Named named[] = {
        {@"enter", '\r'}, {@"return", '\r'}, {@"tab", '\t'}, {@"space", ' '}, {@"escape", 0x1b},
        {@"esc", 0x1b}, {@"backspace", NSBackspaceCharacter}, {@"delete", NSDeleteFunctionKey},
        {@"up", NSUpArrowFunctionKey}, {@"down", NSDownArrowFunctionKey}, {@"left", NSLeftArrowFunctionKey},
        {@"right", NSRightArrowFunctionKey}, {@"home", NSHomeFunctionKey}, {@"end", NSEndFunctionKey},
        {@"pageup", NSPageUpFunctionKey}, {@"pagedown", NSPageDownFunctionKey}, {@"plus", '+'},
    };
    for (const auto& n : named)
        if ([name isEqualToString:n.name]) return [NSString stringWithCharacters:&n.c length:1];
    return @"";
}

NSEventModifierFlags modifiers_of(const menu::Accelerator& acc) {
    NSEventModifierFlags mods = 0;
    if (acc.super) mods |= NSEventModifierFlagCommand;
    if (acc.control) mods |= NSEventModifierFlagControl;
    if (acc.alt) mods |= NSEventModifierFlagOption;
    if (acc.shift) mods |= NSEventModifierFlagShift;
    return mods;
}

NSMenu* build_menu(NSString* title, const std::vector<menu::Entry>& entries, bool menubar, const MenuSink* sink) {
    shared_target().sink = sink;
    NSMenu* out = [[NSMenu alloc] initWithTitle:title];
    // Items are enabled as the model says, not by AppKit's validation.
    out.autoenablesItems = NO;
    for (const auto& entry : entries) {
        std::visit(
            [&](const auto& item) {
                using T = std::decay_t<decltype(item)>;
                if constexpr (std::is_same_v<T, menu::Separator>) {
                    [out addItem:[NSMenuItem separatorItem]];
                } else if constexpr (std::is_same_v<T, menu::StandardItem>) {
                    [out addItem:standard_item(item, menubar)];
                } else if constexpr (std::is_same_v<T, menu::CustomItem>) {
                    [out addItem:custom_item(item, menubar)];
                } else if constexpr (std::is_same_v<T, menu::Submenu>) {
                    NSString* sub_title = ns(item.title);
                    NSMenuItem* holder = [[NSMenuItem alloc] initWithTitle:sub_title action:nullptr keyEquivalent:@""];
                    NSMenu* child = build_menu(sub_title, item.entries, menubar, sink);
                    holder.submenu = child;
                    holder.enabled = item.enabled;
                    [out addItem:holder];
                    if (menubar && item.id == std::string(menu::kWindowMenuId)) [NSApp setWindowsMenu:child];
                    if (menubar && item.id == std::string(menu::kHelpMenuId)) [NSApp setHelpMenu:child];
                }
            },
            *entry);
    }
    return out;
}

}  // namespace rt::cocoa

namespace rt {

Status CocoaBackend::set_menu_bar(const menu::Menu& bar) {
    NSApp.mainMenu = cocoa::build_menu(@"", bar.entries, true, &sink_);
    return {};
}

CocoaBackend::Win* CocoaBackend::key_win() {
    NSWindow* key = NSApp.keyWindow;
    for (auto& [label, w] : windows_)
        if (w->window == key) return w.get();
    return nullptr;
}

Status CocoaBackend::menu_service_ready() {
    if (!on_main_thread()) return error("menus can only be made on the main thread");
    if (!started_) return error("the windowing system is not running");
    return {};
}

Status CocoaBackend::popup_menu(std::string_view label, const menu::Menu& model, std::optional<ViewPoint> at) {
    if (!find(label)) return error(missing(label));
    Popup next{std::string(label), cocoa::build_menu(@"", model.entries, false, &sink_), at};
    // One pop-up at a time: the open one closes, and this one opens once the open
    // one's tracking has returned (see show_popups).
    if (open_menu_) {
        waiting_popup_ = std::move(next);
        [open_menu_ cancelTrackingWithoutAnimation];
        return {};
    }
    show_popups(std::move(next));
    return {};
}

// Pops menus up, one after the other: tracking a menu runs a loop of its own until
// it closes (a chosen item's action has run by then), and a pop-up asked for
// meanwhile waits for it.
void CocoaBackend::show_popups(Popup next) {
    for (;;) {
        if (Win* w = find(next.label)) {
            ZVWebView* view = w->view;
            NSPoint point;
            if (next.at) {
                // The page's coordinates run down from the top-left corner.
                const CGFloat y = view.isFlipped ? next.at->y : NSHeight(view.bounds) - next.at->y;
                point = NSMakePoint(next.at->x, y);
            } else {
                point = [view convertPoint:[w->window mouseLocationOutsideOfEventStream] fromView:nil];
            }
            open_menu_ = next.menu;
            [next.menu popUpMenuPositioningItem:nil atLocation:point inView:view];
            open_menu_ = nil;
        }
        if (!waiting_popup_) return;
        next = std::move(*waiting_popup_);
        waiting_popup_.reset();
    }
}

}  // namespace rt
