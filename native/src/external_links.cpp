#include "src/external_links.hpp"

#include <array>
#include <string>

#include "runtime/url/url.hpp"
#include "src/report.hpp"

namespace zelvora {

namespace {

// The schemes a link may be handed to the system with.
constexpr std::array<std::string_view, 4> kExternalSchemes = {"http", "https", "mailto", "tel"};
// Schemes the web view shows itself in the main window: the web, the shell's own
// pages, and the documents a page makes of its own (about:blank, data:, blob:).
constexpr std::array<std::string_view, 6> kViewSchemes = {"http", "https", "app", "about", "data", "blob"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& table, std::string_view scheme) {
    for (std::string_view s : table)
        if (s == scheme) return true;
    return false;
}

}  // namespace

rt::Status open_external_url(rt::App& app, std::string_view link) {
    auto parsed = rt::url::parse(link);
    if (!parsed) return rt::error("无效外链地址：" + parsed.error());
    const std::string& scheme = parsed->scheme();
    if (!listed(kExternalSchemes, scheme)) return rt::error("当前不允许打开 " + scheme + " 协议链接");
    // What was checked is what is opened: the parser's serialisation, never the
    // page's raw text (whose spaces, controls, NULs and Unicode look-alike hosts
    // each handler reads its own way).
    auto* opener = app.service<rt::UrlOpener>();
    if (!opener) return rt::error("打开系统浏览器失败：the URL opener service is not registered");
    if (auto opened = opener->open(app, parsed->href()); !opened)
        return rt::error("打开系统浏览器失败：" + opened.error());
    return {};
}

rt::NavigationVerdict judge_navigation(rt::App& app, const rt::WebView& view, const rt::NavigationRequest& request) {
    // A drop is the page's to take; left to the engine it would replace the
    // application with the dropped file or link, or hand the link to the system.
    if (request.dropped) return rt::NavigationVerdict::Ignore;
    auto parsed = rt::url::parse(request.url);
    if (!parsed) {
        report_failure("已拒绝打开链接：", request.url);
        return rt::NavigationVerdict::Ignore;
    }
    const std::string& scheme = parsed->scheme();
    // A page that is a file itself may go on to other files; no other page may.
    auto page = rt::url::parse(request.page_url);
    const bool file_from_file = scheme == "file" && page && page->scheme() == "file";
    if (listed(kViewSchemes, scheme) || file_from_file) return rt::NavigationVerdict::Load;
    if (!listed(kExternalSchemes, scheme)) {
        report_failure("已拒绝打开链接：", "当前不允许打开 " + scheme + " 协议链接");
        return rt::NavigationVerdict::Ignore;
    }
    // Same grant as the page's own open_external_url requests.
    if (!app.page_may_call("open_external_url", view.label(), request.page_url)) {
        report_failure("已拒绝打开链接：", rt::not_allowed_text("open_external_url"));
        return rt::NavigationVerdict::Ignore;
    }
    if (auto opened = open_external_url(app, parsed->href()); !opened) report_failure("", opened.error());
    return rt::NavigationVerdict::Ignore;
}

}  // namespace zelvora
