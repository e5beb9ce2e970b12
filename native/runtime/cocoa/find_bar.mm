// The find bar: a bar above the web view of each window with a title bar, the
// counterpart of the GTK backend's find bar. WKWebView's own find (findString:,
// macOS 11) selects the next or previous match, wrapping at the end of the page and
// ignoring case; the bar says how many matches the page's text holds, counted by a
// script in the shell's own script world (WebKit tells only whether one was
// found). Return and Shift-Return (and the two buttons) move between matches;
// Escape or 完成 hide the bar and give the keyboard back to the page.
#include "runtime/cocoa/backend_internal.h"

#include <string>

namespace {

constexpr CGFloat kBarHeight = 32;
// More matches than this are counted as "more than".
constexpr int kMaxMatches = 1000;

// Matches of `text` in the page's rendered text, case-insensitive and without
// overlaps, up to one past `limit`.
NSString* const kCountScript =
    @"const hay = (document.body ? document.body.innerText : '').toLocaleLowerCase();"
     "const needle = text.toLocaleLowerCase();"
     "let n = 0;"
     "for (let at = hay.indexOf(needle); at !== -1 && n <= limit; at = hay.indexOf(needle, at + needle.length)) n++;"
     "return n;";

NSButton* bar_button(NSString* title, NSRect frame, id target, SEL action) {
    NSButton* button = [[NSButton alloc] initWithFrame:frame];
    button.title = title;
    button.bezelStyle = NSBezelStyleRounded;
    button.target = target;
    button.action = action;
    return button;
}

}  // namespace

@implementation ZVFindBar {
    __weak WKWebView* _webView;
    WKContentWorld* _world;
    NSSearchField* _field;
    NSTextField* _status;
    NSString* _searched;  // what the last search looked for; nil before the first
}

- (instancetype)initWithFrame:(NSRect)frame webView:(WKWebView*)webView world:(WKContentWorld*)world {
    if (!(self = [super initWithFrame:frame])) return nil;
    _webView = webView;
    _world = world;
    const CGFloat y = 4, h = kBarHeight - 8;

    _field = [[NSSearchField alloc] initWithFrame:NSMakeRect(8, y, 240, h)];
    NSSearchFieldCell* cell = _field.cell;
    cell.placeholderString = @"在页面中查找";
    // The field searches once typing pauses, not at every key.
    cell.sendsSearchStringImmediately = NO;
    _field.target = self;
    _field.action = @selector(searchFieldChanged:);
    _field.delegate = self;
    [_field setAccessibilityLabel:@"在页面中查找"];
    [self addSubview:_field];

    _status = [[NSTextField alloc] initWithFrame:NSMakeRect(256, y, 120, h)];
    _status.editable = NO;
    _status.selectable = NO;
    _status.bezeled = NO;
    _status.drawsBackground = NO;
    _status.stringValue = @"";
    [self addSubview:_status];

    [self addSubview:bar_button(@"上一个", NSMakeRect(384, y, 72, h), self, @selector(previousMatch:))];
    [self addSubview:bar_button(@"下一个", NSMakeRect(460, y, 72, h), self, @selector(nextMatch:))];
    NSButton* done = bar_button(@"完成", NSMakeRect(NSWidth(frame) - 80, y, 72, h), self, @selector(closeBar:));
    done.autoresizingMask = NSViewMinXMargin;
    done.keyEquivalent = @"\e";
    [self addSubview:done];
    [self setAccessibilityLabel:@"查找栏"];
    return self;
}

- (void)open {
    if ([self isHidden]) {
        self.hidden = NO;
        NSRect rest = self.superview.bounds;
        rest.size.height -= kBarHeight;
        _webView.frame = rest;
        if (_field.stringValue.length > 0) [self searchFieldChanged:_field];
    }
    [self.window makeFirstResponder:_field];
    [_field selectText:nil];
}

- (void)closeBar:(id)sender {
    (void)sender;
    if ([self isHidden]) return;
    self.hidden = YES;
    _status.stringValue = @"";
    WKWebView* web = _webView;
    web.frame = self.superview.bounds;
    [self.window makeFirstResponder:web];
}

// A new document while the bar is open: search it again.
- (void)pageLoaded {
    if (![self isHidden] && _field.stringValue.length > 0) [self searchFieldChanged:_field];
}

- (void)searchFieldChanged:(id)sender {
    (void)sender;
    NSString* text = [_field.stringValue copy];
    _searched = text;
    if (text.length == 0) {
        _status.stringValue = @"";
        return;
    }
    [self find:text backwards:NO];
    __weak ZVFindBar* weak = self;
    WKWebView* web = _webView;
    [web callAsyncJavaScript:kCountScript
                   arguments:@{@"text" : text, @"limit" : @(kMaxMatches)}
                     inFrame:nil
              inContentWorld:_world
           completionHandler:^(id result, NSError* error) {
               (void)error;
               [weak showCount:result forText:text];
           }];
}

- (void)showCount:(id)result forText:(NSString*)text {
    // A count for an older text, or a page that could not answer, says nothing.
    if (![text isEqualToString:_searched] || ![result isKindOfClass:[NSNumber class]]) return;
    const int count = [(NSNumber*)result intValue];
    if (count == 0)
        _status.stringValue = @"无匹配";
    else if (count > kMaxMatches)
        _status.stringValue = [NSString stringWithFormat:@"超过 %d 个匹配", kMaxMatches];
    else
        _status.stringValue = [NSString stringWithFormat:@"%d 个匹配", count];
}

- (void)find:(NSString*)text backwards:(BOOL)backwards {
    WKFindConfiguration* configuration = [[WKFindConfiguration alloc] init];
    configuration.backwards = backwards;
    configuration.caseSensitive = NO;
    configuration.wraps = YES;
    __weak ZVFindBar* weak = self;
    WKWebView* web = _webView;
    [web findString:text
        withConfiguration:configuration
        completionHandler:^(WKFindResult* result) {
            [weak showFound:result.matchFound forText:text];
        }];
}

- (void)showFound:(BOOL)found forText:(NSString*)text {
    if (!found && [text isEqualToString:_searched]) _status.stringValue = @"无匹配";
}

- (void)step:(BOOL)backwards {
    NSString* text = _field.stringValue;
    if (text.length == 0) return;
    // Return pressed before the typing's own search began searches at once.
    if (![text isEqualToString:_searched]) return [self searchFieldChanged:_field];
    [self find:text backwards:backwards];
}

- (void)nextMatch:(id)sender {
    (void)sender;
    [self step:NO];
}

- (void)previousMatch:(id)sender {
    (void)sender;
    [self step:YES];
}

// Return and Shift-Return step through the matches; Escape hides the bar (the
// search field would only empty itself).
- (BOOL)control:(NSControl*)control textView:(NSTextView*)textView doCommandBySelector:(SEL)command {
    (void)control;
    (void)textView;
    if (command == @selector(insertNewline:)) {
        [self step:(NSApp.currentEvent.modifierFlags & NSEventModifierFlagShift) != 0];
        return YES;
    }
    if (command == @selector(cancelOperation:)) {
        [self closeBar:nil];
        return YES;
    }
    return NO;
}
@end

namespace rt {

// The web view moves into a view of its own with the bar, hidden, along its top.
void CocoaBackend::add_find_bar(Win* w) {
    NSView* content = [[NSView alloc] initWithFrame:w->view.frame];
    content.autoresizesSubviews = YES;
    const NSRect bounds = content.bounds;
    ZVFindBar* bar = [[ZVFindBar alloc]
        initWithFrame:NSMakeRect(0, NSHeight(bounds) - kBarHeight, NSWidth(bounds), kBarHeight)
              webView:w->view
                world:shell_world_];
    bar.autoresizingMask = NSViewWidthSizable | NSViewMinYMargin;
    bar.hidden = YES;
    w->window.contentView = content;
    w->view.frame = bounds;
    [content addSubview:w->view];
    [content addSubview:bar];
    w->find_bar = bar;
}

void CocoaBackend::find_in_page() {
    if (Win* w = key_win(); w && w->find_bar) [w->find_bar open];
}

}  // namespace rt
