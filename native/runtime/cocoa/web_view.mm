// The web view: its configuration (the local and bulk schemes, the start-up
// scripts, the shell's message channel, the user agent), the navigation delegate's
// reports (loads, failed loads, the content process ending), the engine's context
// menu handed to the window, script evaluation, reload, navigation, the address,
// website data, and the input bindings and zoom keys seen before the page.
#include "runtime/cocoa/backend_internal.h"
#include "runtime/url/url.hpp"

#include <algorithm>
#include <optional>

using rt::cocoa::absolute;
using rt::cocoa::missing;
using rt::cocoa::ns;
using rt::cocoa::ns_url;
using rt::cocoa::utf8;

static NSString* const kChannel = @"qva";  // script message handler of the shell's world

namespace rt {
namespace {

// Network: the address could not be fetched (refused, reset, unresolvable, timed out,
// TLS). Cancelled: replaced by a newer navigation or stopped. Policy and download
// hand-overs (WebKit's own error domain) are neither.
LoadFailure::Kind failure_kind(NSError* failure) {
    if (![failure.domain isEqualToString:NSURLErrorDomain]) return LoadFailure::Kind::Other;
    switch (failure.code) {
        case NSURLErrorCancelled: return LoadFailure::Kind::Cancelled;
        case NSURLErrorTimedOut:
        case NSURLErrorCannotFindHost:
        case NSURLErrorCannotConnectToHost:
        case NSURLErrorNetworkConnectionLost:
        case NSURLErrorDNSLookupFailed:
        case NSURLErrorNotConnectedToInternet:
        case NSURLErrorBadServerResponse:
        case NSURLErrorSecureConnectionFailed:
        case NSURLErrorServerCertificateHasBadDate:
        case NSURLErrorServerCertificateUntrusted:
        case NSURLErrorServerCertificateHasUnknownRoot:
        case NSURLErrorServerCertificateNotYetValid:
        case NSURLErrorClientCertificateRejected:
        case NSURLErrorCannotLoadFromNetwork: return LoadFailure::Kind::Network;
        default: return LoadFailure::Kind::Other;
    }
}

// An input binding as AppKit reports it: a key equivalent with its modifiers, or
// the number NSEvent gives a mouse button.
struct Bound {
    NSString* key;  // ARC starts it at nil
    NSEventModifierFlags modifiers = 0;
    NSInteger button = -1;
    std::string id;
};

// Mouse buttons are numbered as X11 numbers them (8 and 9 the side buttons); AppKit
// counts from 0 without the four scroll "buttons". The left and right buttons are
// not bound: they stay the page's.
std::optional<NSInteger> appkit_button(int button) {
    if (button == 2) return 2;
    if (button >= 8) return button - 5;
    return std::nullopt;
}

std::vector<Bound> bound_inputs(const std::vector<InputBinding>& bindings) {
    std::vector<Bound> out;
    for (const auto& binding : bindings) {
        Bound b;
        b.id = binding.menu_id;
        if (binding.mouse_button > 0) {
            auto button = appkit_button(binding.mouse_button);
            if (!button) continue;
            b.button = *button;
        } else {
            auto acc = menu::parse_accelerator(binding.accelerator, true);
            if (!acc) continue;
            b.key = cocoa::key_equivalent(acc->key);
            if (b.key.length == 0) continue;
            b.modifiers = cocoa::modifiers_of(*acc);
        }
        out.push_back(std::move(b));
    }
    return out;
}

bool matches(const Bound& b, NSEvent* event) {
    if (b.button >= 0)
        return (event.type == NSEventTypeOtherMouseDown || event.type == NSEventTypeOtherMouseUp) &&
               event.buttonNumber == b.button;
    if (event.type != NSEventTypeKeyDown) return false;
    const NSEventModifierFlags held = event.modifierFlags & (NSEventModifierFlagCommand | NSEventModifierFlagControl |
                                                             NSEventModifierFlagOption | NSEventModifierFlagShift);
    return held == b.modifiers && [event.charactersIgnoringModifiers.lowercaseString isEqualToString:b.key];
}

// Command with = (or +), - and 0 zoom the page in, out and back, in Safari's steps.
std::optional<int> zoom_key(NSEvent* event) {
    if (event.type != NSEventTypeKeyDown) return std::nullopt;
    const NSEventModifierFlags held =
        event.modifierFlags & (NSEventModifierFlagCommand | NSEventModifierFlagControl | NSEventModifierFlagOption);
    if (held != NSEventModifierFlagCommand) return std::nullopt;
    NSString* key = event.charactersIgnoringModifiers;
    if ([key isEqualToString:@"="] || [key isEqualToString:@"+"]) return 1;
    if ([key isEqualToString:@"-"]) return -1;
    if ([key isEqualToString:@"0"]) return 0;
    return std::nullopt;
}

CGFloat next_zoom(CGFloat current, int step) {
    static constexpr CGFloat kSteps[] = {0.5, 0.63, 0.75, 0.85, 1.0, 1.15, 1.25, 1.5, 1.75, 2.0, 2.5, 3.0};
    if (step == 0) return 1.0;
    const auto* first = std::begin(kSteps);
    const auto* last = std::end(kSteps);
    if (step > 0) {
        const auto* up = std::upper_bound(first, last, current + 0.001);
        return up == last ? *(last - 1) : *up;
    }
    const auto* down = std::lower_bound(first, last, current - 0.001);
    return down == first ? *first : *(down - 1);
}

void add_script(WKUserContentController* content, const std::string& source, WKContentWorld* world) {
    WKUserScript* script = [[WKUserScript alloc] initWithSource:ns(source)
                                                  injectionTime:WKUserScriptInjectionTimeAtDocumentStart
                                               forMainFrameOnly:YES
                                                 inContentWorld:world];
    [content addUserScript:script];
}

}  // namespace

namespace cocoa {

std::string absolute(std::string_view address) {
    if (url::parse(address)) return std::string(address);
    return local_page_url(address);
}

// NSURL follows an older URL grammar than the WHATWG parser: when it refuses the
// text, it gets the parser's serialisation of the same address.
NSURL* ns_url(std::string_view address) {
    if (NSURL* u = [NSURL URLWithString:ns(address)]) return u;
    if (auto parsed = url::parse(address)) return [NSURL URLWithString:ns(parsed->href())];
    return nil;
}

}  // namespace cocoa

ZVWebView* CocoaBackend::make_web_view(const WindowSpec& spec, ZVWindowDelegate* delegate, NSRect frame) {
    WKWebViewConfiguration* config = [[WKWebViewConfiguration alloc] init];
    [config setURLSchemeHandler:pages_ forURLScheme:ns(kLocalScheme)];
    [config setURLSchemeHandler:bulk_ forURLScheme:ns(kBulkScheme)];
    WKUserContentController* content = config.userContentController;
    for (const auto& source : scripts_.main_world) add_script(content, source, WKContentWorld.pageWorld);
    if (spec.init_script) add_script(content, *spec.init_script, WKContentWorld.pageWorld);
    add_script(content, scripts_.isolated_world, shell_world_);
    // The message channel exists only in the shell's world: page scripts cannot
    // reach it, they go through the transport script.
    [content addScriptMessageHandlerWithReply:delegate contentWorld:shell_world_ name:kChannel];

    ZVWebView* view = [[ZVWebView alloc] initWithFrame:frame configuration:config];
    if (!view) return nil;
    [view attachBackend:this label:spec.label];
    if (spec.user_agent) view.customUserAgent = ns(*spec.user_agent);
    view.navigationDelegate = delegate;
    view.UIDelegate = delegate;
    return view;
}

Status CocoaBackend::eval(std::string_view label, std::string_view script) {
    Win* w = find(label);
    if (!w) return error(missing(label));
    NSString* source = [[NSString alloc] initWithBytes:script.data()
                                                length:script.size()
                                              encoding:NSUTF8StringEncoding];
    if (!source) return error("the script is not valid UTF-8");
    [w->view evaluateJavaScript:source completionHandler:nil];
    return {};
}

Status CocoaBackend::reload(std::string_view label) {
    Win* w = find(label);
    if (!w) return error(missing(label));
    [w->view reload];
    return {};
}

Status CocoaBackend::navigate(std::string_view label, std::string_view address) {
    Win* w = find(label);
    if (!w) return error(missing(label));
    NSURL* target = ns_url(absolute(address));
    if (!target) return error("the address cannot be loaded: " + std::string(address));
    [w->view loadRequest:[NSURLRequest requestWithURL:target]];
    return {};
}

// The local page is answered as the failed address's own response: it takes that
// address's place in the back/forward list instead of an entry of its own, and going
// back or forward to it loads the address again.
Status CocoaBackend::show_in_place_of(std::string_view label, std::string_view local_path, std::string_view failed_url) {
    Win* w = find(label);
    if (!w) return error(missing(label));
    auto page = local_page(local_path);
    if (!page) return std::move(page).take_error();
    NSURL* failed = ns_url(failed_url);
    if (!failed) return error("the address cannot be loaded: " + std::string(failed_url));
    if (@available(macOS 12.0, *)) {
        [w->view loadSimulatedRequest:[NSURLRequest requestWithURL:failed] responseHTMLString:ns(*page)];
        return {};
    }
    return navigate(label, local_path);
}

// Navigations the page asks for (links, forms, `location`, window.open) go to the
// window's handler; history moves and reloads revisit what was allowed.
NavigationVerdict CocoaBackend::navigation(const std::string& label, WKWebView* view, WKNavigationAction* action) {
    if (!hooks_.navigation || action.navigationType == WKNavigationTypeBackForward ||
        action.navigationType == WKNavigationTypeReload)
        return NavigationVerdict::Load;
    // Frames inside the page load what the page puts there.
    if (action.targetFrame && !action.targetFrame.mainFrame) return NavigationVerdict::Load;
    NavigationRequest request;
    request.url = utf8(action.request.URL.absoluteString);
    request.page_url = utf8(view.URL.absoluteString);
    request.new_window = action.targetFrame == nil;
    return hooks_.navigation(label, request);
}

Result<std::string> CocoaBackend::url(std::string_view label) {
    Win* w = find(label);
    if (!w) return error(missing(label));
    NSString* address = w->view.URL.absoluteString;
    if (address.length == 0) return error("the web view has no address yet");
    return utf8(address);
}

Status CocoaBackend::clear_browsing_data(std::string_view label, std::function<void(Status)> done) {
    Win* w = find(label);
    if (!w) return error(missing(label));
    WKWebsiteDataStore* store = w->view.configuration.websiteDataStore;
    auto finished = std::make_shared<std::function<void(Status)>>(std::move(done));
    // The handler runs on the main thread once every kind of data is gone.
    [store removeDataOfTypes:[WKWebsiteDataStore allWebsiteDataTypes]
               modifiedSince:[NSDate distantPast]
           completionHandler:^{
             if (*finished) (*finished)(Status{});
           }];
    return {};
}

void CocoaBackend::page_load(const std::string& label, LoadEvent event) {
    if (hooks_.page_load) hooks_.page_load(label, event);
}

void CocoaBackend::document_committed(const std::string& label) {
    if (hooks_.document_committed) hooks_.document_committed(label);
}

// A main-frame load ended without a document. WKWebView shows no error page of its
// own, so whether the handler shows one changes nothing here.
void CocoaBackend::load_failed(const std::string& label, WKWebView* view, NSError* failure) {
    if (!hooks_.load_failed) return;
    NSURL* address = failure.userInfo[NSURLErrorFailingURLErrorKey];
    if (![address isKindOfClass:[NSURL class]]) address = view.URL;
    const LoadFailure report{failure_kind(failure), utf8(address.absoluteString), utf8(failure.localizedDescription)};
    hooks_.load_failed(label, report);
}

// WebKit does not say why the content process ended; the shell never ends it
// itself, so every end is a crash.
void CocoaBackend::web_process_ended(const std::string& label) {
    if (hooks_.web_process_ended) hooks_.web_process_ended(label, WebProcessEnd::Crashed);
}

// The engine was about to open its own menu (a frame without the shell's scripts):
// the window's handler gets it at the pointer, once the engine's menu has gone. The
// label is the block's own copy: the view that reported it may be gone by then.
void CocoaBackend::engine_context_menu(std::string label) {
    dispatch_async(dispatch_get_main_queue(), ^{
        if (find(label) && hooks_.context_menu) hooks_.context_menu(label, ContextMenuRequest{});
    });
}

// Key combinations and mouse buttons that act like custom menu items, and the
// zoom keys. They are seen before the page sees them, and only in their own window.
id CocoaBackend::add_input_bindings(ZVWindow* window, ZVWebView* view, const WindowSpec& spec) {
    std::vector<Bound> bound = bound_inputs(spec.bindings);
    const bool zoom = spec.zoom_keys;
    if (bound.empty() && !zoom) return nil;
    __weak ZVWindow* target = window;
    __weak ZVWebView* zoomed = view;
    CocoaBackend* backend = this;
    NSEvent* (^handler)(NSEvent*) = ^NSEvent*(NSEvent* event) {
        if (event.window != target) return event;
        if (auto step = zoom ? zoom_key(event) : std::nullopt) {
            ZVWebView* web = zoomed;
            web.pageZoom = next_zoom(web.pageZoom, *step);
            return nil;
        }
        for (const Bound& b : bound) {
            if (!matches(b, event)) continue;
            // A bound button's release is no more the page's than its press.
            if (event.type != NSEventTypeOtherMouseUp && backend->hooks_.menu_event)
                backend->hooks_.menu_event(b.id);
            return nil;
        }
        return event;
    };
    const NSEventMask mask = NSEventMaskKeyDown | NSEventMaskOtherMouseDown | NSEventMaskOtherMouseUp;
    return [NSEvent addLocalMonitorForEventsMatchingMask:mask handler:handler];
}

}  // namespace rt

@implementation ZVWindowDelegate (Navigation)

- (void)webView:(WKWebView*)webView didStartProvisionalNavigation:(WKNavigation*)navigation {
    (void)webView;
    (void)navigation;
    _backend->page_load(_label, rt::LoadEvent::Started);
}

- (void)webView:(WKWebView*)webView didReceiveServerRedirectForProvisionalNavigation:(WKNavigation*)navigation {
    (void)webView;
    (void)navigation;
    _backend->page_load(_label, rt::LoadEvent::Redirected);
}

- (void)webView:(WKWebView*)webView didCommitNavigation:(WKNavigation*)navigation {
    (void)webView;
    (void)navigation;
    _backend->document_committed(_label);
    _backend->page_load(_label, rt::LoadEvent::Committed);
}

- (void)webView:(WKWebView*)webView
    decidePolicyForNavigationAction:(WKNavigationAction*)navigationAction
                    decisionHandler:(void (^)(WKNavigationActionPolicy))decisionHandler {
    if (_backend->navigation(_label, webView, navigationAction) == rt::NavigationVerdict::Ignore) {
        decisionHandler(WKNavigationActionPolicyCancel);
        return;
    }
    // A link's download attribute.
    decisionHandler(navigationAction.shouldPerformDownload ? WKNavigationActionPolicyDownload
                                                           : WKNavigationActionPolicyAllow);
}

// An attachment, or a type the view cannot show, becomes a download.
- (void)webView:(WKWebView*)webView
    decidePolicyForNavigationResponse:(WKNavigationResponse*)navigationResponse
                      decisionHandler:(void (^)(WKNavigationResponsePolicy))decisionHandler {
    (void)webView;
    BOOL attachment = NO;
    if ([navigationResponse.response isKindOfClass:[NSHTTPURLResponse class]]) {
        NSString* disposition =
            [(NSHTTPURLResponse*)navigationResponse.response valueForHTTPHeaderField:@"Content-Disposition"];
        attachment = [[disposition.lowercaseString stringByTrimmingCharactersInSet:NSCharacterSet.whitespaceCharacterSet]
            hasPrefix:@"attachment"];
    }
    const BOOL download = navigationResponse.forMainFrame && (attachment || !navigationResponse.canShowMIMEType);
    decisionHandler(download ? WKNavigationResponsePolicyDownload : WKNavigationResponsePolicyAllow);
}

- (void)webView:(WKWebView*)webView
     navigationAction:(WKNavigationAction*)navigationAction
    didBecomeDownload:(WKDownload*)download {
    (void)webView;
    (void)navigationAction;
    download.delegate = self;
}

- (void)webView:(WKWebView*)webView
    navigationResponse:(WKNavigationResponse*)navigationResponse
     didBecomeDownload:(WKDownload*)download {
    (void)webView;
    (void)navigationResponse;
    download.delegate = self;
}

- (void)download:(WKDownload*)download
    decideDestinationUsingResponse:(NSURLResponse*)response
                 suggestedFilename:(NSString*)suggestedFilename
                 completionHandler:(void (^)(NSURL* _Nullable destination))completionHandler {
    completionHandler(_backend->download_destination(_label, download, response, suggestedFilename));
}

- (void)downloadDidFinish:(WKDownload*)download {
    _backend->download_ended(download, nil);
}

- (void)download:(WKDownload*)download didFailWithError:(NSError*)error resumeData:(NSData*)resumeData {
    (void)resumeData;
    _backend->download_ended(download, error);
}

- (void)webView:(WKWebView*)webView didFinishNavigation:(WKNavigation*)navigation {
    (void)webView;
    (void)navigation;
    _backend->page_load(_label, rt::LoadEvent::Finished);
}

// A failed load ends like a finished one, as on the other platform: whoever waits
// for the first finished load (revealing the main window) is not left waiting.
- (void)webView:(WKWebView*)webView didFailNavigation:(WKNavigation*)navigation withError:(NSError*)failure {
    (void)navigation;
    _backend->load_failed(_label, webView, failure);
    _backend->page_load(_label, rt::LoadEvent::Finished);
}

- (void)webView:(WKWebView*)webView
    didFailProvisionalNavigation:(WKNavigation*)navigation
                       withError:(NSError*)failure {
    (void)navigation;
    _backend->load_failed(_label, webView, failure);
    _backend->page_load(_label, rt::LoadEvent::Finished);
}

- (void)webViewWebContentProcessDidTerminate:(WKWebView*)webView {
    (void)webView;
    _backend->web_process_ended(_label);
}
@end

@implementation ZVWebView {
    rt::CocoaBackend* _backend;
    std::string _label;
}

- (void)attachBackend:(rt::CocoaBackend*)backend label:(const std::string&)label {
    _backend = backend;
    _label = label;
}

// The engine's menu is emptied and closed before it shows.
- (void)willOpenMenu:(NSMenu*)menu withEvent:(NSEvent*)event {
    [super willOpenMenu:menu withEvent:event];
    [menu removeAllItems];
    [menu cancelTrackingWithoutAnimation];
    if (_backend) _backend->engine_context_menu(_label);
}
@end
