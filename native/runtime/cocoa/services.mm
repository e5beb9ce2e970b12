// What the shell asks of the system outside its windows: an address opened by the
// application the system chooses for it, the user's Downloads folder, and starting
// the application again after an update.
#include "runtime/cocoa/backend_internal.h"

#import <UserNotifications/UserNotifications.h>

using rt::cocoa::ns;
using rt::cocoa::ns_url;
using rt::cocoa::utf8;

namespace rt {

Status CocoaBackend::open_url(std::string_view address) {
    NSURL* target = ns_url(address);
    if (!target) return error("the address cannot be opened: " + std::string(address));
    if (![[NSWorkspace sharedWorkspace] openURL:target])
        return error("no application could open " + std::string(address));
    return {};
}

Result<std::filesystem::path> CocoaBackend::downloads_dir() {
    NSArray<NSURL*>* found = [[NSFileManager defaultManager] URLsForDirectory:NSDownloadsDirectory
                                                                    inDomains:NSUserDomainMask];
    if (NSURL* dir = found.firstObject; dir.fileURL) return std::filesystem::path(utf8(dir.path));
    NSString* home = NSHomeDirectory();
    if (home.length == 0) return error("unknown path");
    return std::filesystem::path(utf8(home)) / "Downloads";
}

// The bundle that holds `program` (<bundle>.app/Contents/MacOS/<program>) is opened
// as a new instance through Launch Services, which registers the new bundle and
// starts it as the system starts applications (the running process keeps the old
// bundle's registration). Waits until Launch Services has answered; the loop has
// ended, so its answer comes on a queue of its own.
Status CocoaBackend::relaunch(const std::filesystem::path& program) {
    const std::filesystem::path bundle = program.parent_path().parent_path().parent_path();
    if (program.parent_path().filename() != "MacOS" || bundle.extension() != ".app")
        return error("the program is not inside an application bundle: " + program.string());
    NSURL* url = [NSURL fileURLWithPath:cocoa::ns(bundle.string()) isDirectory:YES];
    NSWorkspaceOpenConfiguration* configuration = [NSWorkspaceOpenConfiguration configuration];
    configuration.createsNewApplicationInstance = YES;
    configuration.activates = YES;
    dispatch_semaphore_t answered = dispatch_semaphore_create(0);
    __block NSError* failure = nil;
    [[NSWorkspace sharedWorkspace] openApplicationAtURL:url
                                          configuration:configuration
                                      completionHandler:^(NSRunningApplication* started, NSError* problem) {
                                          (void)started;
                                          failure = problem;
                                          dispatch_semaphore_signal(answered);
                                      }];
    dispatch_semaphore_wait(answered, DISPATCH_TIME_FOREVER);
    if (failure) return error("the new version could not be started: " + utf8(failure.localizedDescription));
    return {};
}

// A notification of the application; the system asks the user once whether the
// application may show them.
Status CocoaBackend::notify(std::string_view title, std::string_view body) {
    UNMutableNotificationContent* content = [[UNMutableNotificationContent alloc] init];
    content.title = ns(title);
    content.body = ns(body);
    UNNotificationRequest* request = [UNNotificationRequest requestWithIdentifier:[[NSUUID UUID] UUIDString]
                                                                          content:content
                                                                          trigger:nil];
    UNUserNotificationCenter* center = [UNUserNotificationCenter currentNotificationCenter];
    [center requestAuthorizationWithOptions:UNAuthorizationOptionAlert
                          completionHandler:^(BOOL granted, NSError* _Nullable failure) {
                              (void)failure;
                              if (granted) [center addNotificationRequest:request withCompletionHandler:nil];
                          }];
    return {};
}

// A download is offered to the handler of the window whose web view started it, once
// the response has named the file; nil cancels it.
NSURL* CocoaBackend::download_destination(const std::string& label, WKDownload* download, NSURLResponse* response,
                                          NSString* suggested) {
    if (!hooks_.download || !find(label)) return nil;
    DownloadRequest request;
    request.url = utf8(download.originalRequest.URL.absoluteString);
    request.page_url = utf8(download.webView.URL.absoluteString);
    if (suggested.length > 0) request.suggested_name = utf8(suggested);
    if (response.expectedContentLength > 0) request.size = std::uint64_t(response.expectedContentLength);
    auto target = hooks_.download(label, request);
    if (!target) return nil;
    Download& entry = downloads_[(__bridge const void*)download];
    entry.done = std::move(target->done);
    entry.progress = std::move(target->progress);
    // Counted as it arrives, so that a body without a length (or longer than it
    // said) is stopped where the handler's limits say.
    if (entry.progress) entry.watch = [[ZVDownloadProgress alloc] initWithBackend:this download:download];
    return [NSURL fileURLWithPath:ns(target->path)];
}

void CocoaBackend::download_progress(WKDownload* download, std::uint64_t written) {
    auto it = downloads_.find((__bridge const void*)download);
    if (it == downloads_.end() || it->second.stopped || !it->second.progress) return;
    auto going = it->second.progress(written);
    if (going) return;
    it->second.stopped = going.error();
    [(ZVDownloadProgress*)it->second.watch stop];
    // The download ends with the handler's reason once the engine has let go of it,
    // whether or not the delegate hears of the cancellation too.
    CocoaBackend* backend = this;
    [download cancel:^(NSData* _Nullable resumeData) {
        (void)resumeData;
        backend->download_ended(download, nil);
    }];
}

void CocoaBackend::download_ended(WKDownload* download, NSError* failure) {
    auto it = downloads_.find((__bridge const void*)download);
    if (it == downloads_.end()) return;
    Download ended = std::move(it->second);
    downloads_.erase(it);
    [(ZVDownloadProgress*)ended.watch stop];
    if (ended.stopped)
        ended.done(error(*ended.stopped));
    else if (failure)
        ended.done(error(utf8(failure.localizedDescription)));
    else
        ended.done({});
}

}  // namespace rt

// The engine may move a download's progress on another thread; the count is read
// there and carried to the main thread, where the backend keeps its downloads.
@implementation ZVDownloadProgress {
    rt::CocoaBackend* _backend;
    __weak WKDownload* _download;
    NSProgress* _progress;
}

- (instancetype)initWithBackend:(rt::CocoaBackend*)backend download:(WKDownload*)download {
    if ((self = [super init])) {
        _backend = backend;
        _download = download;
        _progress = download.progress;
        [_progress addObserver:self forKeyPath:@"completedUnitCount" options:0 context:nullptr];
    }
    return self;
}

- (void)observeValueForKeyPath:(NSString*)keyPath
                      ofObject:(id)object
                        change:(NSDictionary*)change
                       context:(void*)context {
    (void)keyPath;
    (void)change;
    (void)context;
    const int64_t written = ((NSProgress*)object).completedUnitCount;
    __weak ZVDownloadProgress* weak = self;
    if ([NSThread isMainThread]) {
        [self deliver:written];
        return;
    }
    dispatch_async(dispatch_get_main_queue(), ^{
        [weak deliver:written];
    });
}

- (void)deliver:(int64_t)written {
    WKDownload* download = _download;
    if (!_progress || !download || written < 0) return;
    _backend->download_progress(download, std::uint64_t(written));
}

- (void)stop {
    if (!_progress) return;
    [_progress removeObserver:self forKeyPath:@"completedUnitCount"];
    _progress = nil;
}

- (void)dealloc {
    [self stop];
}

@end
