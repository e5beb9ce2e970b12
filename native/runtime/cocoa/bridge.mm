// The bridge's platform half: script messages from the shell's world and their
// reply, the `app://` scheme serving the packaged pages, and the bulk scheme that
// receives the bodies of ticketed requests.
#include "runtime/cocoa/backend_internal.h"

#include <charconv>
#include <cstdint>
#include <memory>

using rt::cocoa::ns;
using rt::cocoa::utf8;

namespace rt {

Result<std::string> CocoaBackend::local_page(std::string_view path) { return hooks_.local_page(path); }

// The label of the window holding `view`, empty when it is none of ours.
std::string CocoaBackend::label_of(WKWebView* view) const {
    for (const auto& [label, w] : windows_)
        if (w->view == view) return label;
    return {};
}

void CocoaBackend::bulk(BulkPart part) {
    if (hooks_.bulk) hooks_.bulk(std::move(part));
}

// A request from the transport script, which lives in the top frame only: WebKit
// says which frame sent it, and anything else is refused before it is read.
void CocoaBackend::script_message(const std::string& label, WKScriptMessage* message, void (^reply)(id, NSString*)) {
    if (!message.frameInfo.mainFrame) {
        reply(nil, @"requests are accepted from the top frame only");
        return;
    }
    // A text longer in UTF-16 units than the limit is longer still in UTF-8 bytes:
    // refused before it is converted. (The transport refuses such messages itself.)
    if ([message.body isKindOfClass:[NSString class]] &&
        static_cast<NSString*>(message.body).length > kMaxMessageBytes) {
        reply(ns("{\"err\":\"" + message_too_long_text() + "\"}"), nil);
        return;
    }
    // The whole text as UTF-8, NUL characters included (a C string would end at
    // the first one and hide the rest from the strict reader). A string that is
    // not valid Unicode (a lone surrogate) is refused, not patched.
    NSData* text = [message.body isKindOfClass:[NSString class]]
                       ? [static_cast<NSString*>(message.body) dataUsingEncoding:NSUTF8StringEncoding
                                                            allowLossyConversion:NO]
                       : nil;
    if (!text) {
        reply(nil, @"the request is not text");
        return;
    }
    IpcCall call;
    call.window_label = label;
    call.webview_label = label;
    // What the view shows now; the sender's own address is the message's first
    // line, written by the transport in the shell's world.
    call.page_url = utf8(message.webView.URL.absoluteString);
    // The bytes stay in the NSData, which the deleter keeps alive: no copy.
    call.body_size = text.length;
    call.body_data = std::shared_ptr<const char>(static_cast<const char*>(text.bytes), [text](const char*) { (void)text; });
    call.send = [reply](std::string answer) { reply(ns(answer), nil); };
    hooks_.ipc(std::move(call));
}

}  // namespace rt

@implementation ZVWindowDelegate (Messages)

- (void)userContentController:(WKUserContentController*)controller
      didReceiveScriptMessage:(WKScriptMessage*)message
                 replyHandler:(void (^)(id reply, NSString* errorMessage))replyHandler {
    (void)controller;
    _backend->script_message(_label, message, replyHandler);
}
@end

@implementation ZVLocalPages {
    rt::CocoaBackend* _backend;
}

- (instancetype)initWithBackend:(rt::CocoaBackend*)backend {
    if ((self = [super init])) _backend = backend;
    return self;
}

- (void)webView:(WKWebView*)webView startURLSchemeTask:(id<WKURLSchemeTask>)task {
    (void)webView;
    NSURL* address = task.request.URL;
    // The path as sent, still percent-encoded: the page lookup decodes it once.
    NSString* path = [NSURLComponents componentsWithURL:address resolvingAgainstBaseURL:NO].percentEncodedPath;
    auto page = _backend->local_page(path.length > 0 ? utf8(path) : std::string("/"));
    if (!page) {
        NSError* failure = [NSError errorWithDomain:NSURLErrorDomain
                                               code:NSURLErrorFileDoesNotExist
                                           userInfo:@{NSLocalizedDescriptionKey : ns(page.error())}];
        [task didFailWithError:failure];
        return;
    }
    NSData* body = [NSData dataWithBytes:page->data() length:page->size()];
    NSHTTPURLResponse* response = [[NSHTTPURLResponse alloc]
         initWithURL:address
          statusCode:200
         HTTPVersion:@"HTTP/1.1"
        headerFields:@{
            @"Content-Type" : @"text/html; charset=utf-8",
            @"Content-Length" : [NSString stringWithFormat:@"%lu", static_cast<unsigned long>(body.length)],
        }];
    [task didReceiveResponse:response];
    [task didReceiveData:body];
    [task didFinish];
}

- (void)webView:(WKWebView*)webView stopURLSchemeTask:(id<WKURLSchemeTask>)task {
    // Pages are answered at once: nothing is left running to stop.
    (void)webView;
    (void)task;
}
@end

@implementation ZVBulkBodies {
    rt::CocoaBackend* _backend;
    // Tasks WebKit has not stopped: a stopped task must not be answered.
    NSMutableSet* _live;
}

- (instancetype)initWithBackend:(rt::CocoaBackend*)backend {
    if ((self = [super init])) {
        _backend = backend;
        _live = [NSMutableSet set];
    }
    return self;
}

static void answer(id<WKURLSchemeTask> task, NSInteger status, NSData* body) {
    NSHTTPURLResponse* response = [[NSHTTPURLResponse alloc]
         initWithURL:task.request.URL
          statusCode:status
         HTTPVersion:@"HTTP/1.1"
        headerFields:@{
            @"Content-Type" : @"application/json",
            // The ticket, not the page's origin, decides: any page may post.
            @"Access-Control-Allow-Origin" : @"*",
            @"Content-Length" : [NSString stringWithFormat:@"%lu", static_cast<unsigned long>(body.length)],
        }];
    [task didReceiveResponse:response];
    [task didReceiveData:body];
    [task didFinish];
}

// A request body WebKit hands as a stream, read whole. No more than one chunk over
// a piece is read: a longer body is seen to be too long. Runs off the main thread.
static NSData* body_of(NSURLRequest* request) {
    NSInputStream* stream = request.HTTPBodyStream;
    if (!stream) return nil;
    NSMutableData* out = [NSMutableData data];
    uint8_t chunk[65536];
    [stream open];
    for (;;) {
        const NSInteger n = [stream read:chunk maxLength:sizeof chunk];
        if (n < 0) {
            out = nil;
            break;
        }
        if (n == 0 || out.length > rt::kBulkPiece) break;
        [out appendBytes:chunk length:static_cast<NSUInteger>(n)];
    }
    [stream close];
    return out;
}

static void refuse(id<WKURLSchemeTask> task) {
    NSString* text = @"{\"err\":\"bulk bytes are posted to /<ticket>/<piece>\"}";
    answer(task, 400, [text dataUsingEncoding:NSUTF8StringEncoding]);
}

// POST <scheme>://localhost/<ticket>/<piece>, from a window's web view. A body that
// WebKit hands as a stream is read on a queue of its own, not on the main thread
// (a piece is up to a mebibyte), and handed back to the main thread.
- (void)webView:(WKWebView*)webView startURLSchemeTask:(id<WKURLSchemeTask>)task {
    const std::string label = _backend->label_of(webView);
    NSURLRequest* request = task.request;
    NSString* path = [NSURLComponents componentsWithURL:request.URL resolvingAgainstBaseURL:NO].percentEncodedPath;
    NSArray<NSString*>* parts = [path componentsSeparatedByString:@"/"];
    const std::string piece = parts.count == 3 ? rt::cocoa::utf8(parts[2]) : std::string();
    std::uint64_t number = 0;
    const bool numbered = !piece.empty() &&
                          std::from_chars(piece.data(), piece.data() + piece.size(), number).ptr == piece.data() + piece.size();
    if (label.empty() || !numbered || parts[1].length == 0 || ![request.HTTPMethod isEqualToString:@"POST"]) {
        refuse(task);
        return;
    }
    rt::BulkPart bulk;
    bulk.webview_label = label;
    bulk.page_url = rt::cocoa::utf8(webView.URL.absoluteString);
    bulk.ticket = rt::cocoa::utf8(parts[1]);
    bulk.piece = number;
    bulk.last = true;
    [_live addObject:task];
    if (request.HTTPBody || !request.HTTPBodyStream) {
        [self deliver:std::move(bulk) body:request.HTTPBody task:task];
        return;
    }
    __weak ZVBulkBodies* weak = self;
    auto part = std::make_shared<rt::BulkPart>(std::move(bulk));
    dispatch_async(dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0), ^{
        NSData* body = body_of(request);
        dispatch_async(dispatch_get_main_queue(), ^{
            [weak deliver:std::move(*part) body:body task:task];
        });
    });
}

// The body of a live task to the runtime, on the main thread. The whole body is
// one part: the data stays alive until the runtime returns.
- (void)deliver:(rt::BulkPart)bulk body:(NSData*)body task:(id<WKURLSchemeTask>)task {
    if (![_live containsObject:task]) return;  // stopped meanwhile: not answered
    if (!body) {
        [_live removeObject:task];
        refuse(task);
        return;
    }
    bulk.data = static_cast<const std::uint8_t*>(body.bytes);
    bulk.size = body.length;
    NSMutableSet* live = _live;
    bulk.send = [task, live](std::string text) {
        if (![live containsObject:task]) return;
        [live removeObject:task];
        answer(task, 200, [NSData dataWithBytes:text.data() length:text.size()]);
    };
    _backend->bulk(std::move(bulk));
}

- (void)webView:(WKWebView*)webView stopURLSchemeTask:(id<WKURLSchemeTask>)task {
    (void)webView;
    [_live removeObject:task];
}
@end
