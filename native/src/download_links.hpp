// Downloads the engine starts itself: a link with a `download` attribute, a
// response sent as an attachment, a type the web view cannot show. They end up in
// the Downloads folder exactly as save_download_bytes files do.
#pragma once

#include "runtime/app.hpp"

namespace zelvora {

// Accepts a download from the window's web view when its page may save downloads
// (the save_download_bytes grant): the engine writes it into a private folder, and
// once complete it gets its cleaned, numbered name in the Downloads folder and the
// user is notified. It is stopped while its bytes arrive when they grow longer than
// a page may send or than the free space allows. A refusal or a failure is one line
// on standard error; nothing is left behind.
// At start: makes this run's folder for downloads in progress, and has the worker
// remove the folders of runs that have ended (a killed run leaves whatever the engine
// had written).
void prepare_download_links(rt::App& app);

rt::Result<rt::DownloadTarget> accept_download(rt::App& app, const rt::Window& window,
                                               const rt::DownloadRequest& request);

}  // namespace zelvora
