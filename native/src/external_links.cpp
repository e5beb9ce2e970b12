#include "src/external_links.hpp"

#include <string>

#include "runtime/url/url.hpp"

namespace zelvora {

rt::Status open_external_url(rt::App& app, std::string_view link) {
    auto parsed = rt::url::parse(link);
    if (!parsed) return rt::error("无效外链地址：" + parsed.error());
    const std::string& scheme = parsed->scheme();
    if (scheme != "http" && scheme != "https" && scheme != "mailto" && scheme != "tel")
        return rt::error("当前不允许打开 " + scheme + " 协议链接");
    // What was checked is what is opened: the parser's serialisation, never the
    // page's raw text (whose spaces, controls, NULs and Unicode look-alike hosts
    // each handler reads its own way).
    auto* opener = app.service<rt::UrlOpener>();
    if (!opener) return rt::error("打开系统浏览器失败：the URL opener service is not registered");
    if (auto opened = opener->open(app, parsed->href()); !opened)
        return rt::error("打开系统浏览器失败：" + opened.error());
    return {};
}

}  // namespace zelvora
