// What the shell asks of the system outside its windows: an address opened by the
// application the system chooses for it, and the user's Downloads folder.
#include "runtime/cocoa/backend_internal.h"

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

}  // namespace rt
