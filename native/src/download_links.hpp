// Downloads the engine starts itself: a link with a `download` attribute, a
// response sent as an attachment, a type the web view cannot show. They end up in
// the Downloads folder exactly as save_download_bytes files do.
#pragma once

#include "runtime/app.hpp"

namespace zelvora {

// Accepts a download from the window's web view when its page may save downloads
// (the save_download_bytes grant): the engine writes it into a private folder, and
// once complete it gets its cleaned, numbered name in the Downloads folder and the
// user is notified. A refusal or a failure is one line on standard error; nothing
// is left behind.
rt::Result<rt::DownloadTarget> accept_download(rt::App& app, const rt::Window& window,
                                               const rt::DownloadRequest& request);

}  // namespace zelvora
