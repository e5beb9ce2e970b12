// Release tool: the checks the shell's updater makes, run on a release before it is
// published, with the updater's own code (release document parser, platform keys,
// minisign verifier).
//
//   zelvora_release_check platform-key
//       prints the key this machine's shell looks up first ("linux-x86_64-app")
//   zelvora_release_check base-url <url>
//       checks the address the archives will be published under, before anything
//       is built: the shell's URL parser reads it exactly as written (no spaces,
//       controls or other characters it would change), https with a host, no user
//       name, password, query or fragment; libcurl, which downloads the archives,
//       reads it as https too
//   zelvora_release_check verify <release.json> <archive> <version> <public key, Base64>
//       checks that the document offers <version> for this machine's key, that its
//       entry names <archive>, and that the signature verifies over the archive with
//       the key and carries "version:<version>" in its trusted comment, and that the
//       document is not larger than the updater reads
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "runtime/updater/http.hpp"
#include "runtime/updater/minisign.hpp"
#include "runtime/url/url.hpp"
#include "runtime/updater/platform.hpp"
#include "runtime/updater/release.hpp"
#include "runtime/updater/updater.hpp"

namespace {

using namespace rt::updater;

rt::Result<std::string> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return rt::error("cannot read " + path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

rt::Status check_base_url(std::string_view text) {
    for (unsigned char c : text)
        if (c <= 0x20 || c == 0x7f) return rt::error("holds a space or a control character");
    auto url = rt::url::parse(text);
    if (!url) return rt::error("is not a URL (" + url.error() + ")");
    if (url->scheme() != "https") return rt::error("must be an https URL");
    if (url->hostname().empty()) return rt::error("has no host");
    if (!url->username().empty() || !url->password().empty()) return rt::error("must not carry a user name or password");
    if (url->query() || url->fragment()) return rt::error("must not carry a query or fragment");
    // What is published is what the shell reads: nothing it would rewrite.
    std::string written(text);
    if (url->href() != written && url->href() != written + "/")
        return rt::error("is not written as the shell reads it (" + url->href() + ")");
    std::string base = written;
    while (!base.empty() && base.back() == '/') base.pop_back();
    if (!http::is_https_url(base + "/Zelvora.app.tar.gz"))
        return rt::error("is not read as an https URL by libcurl");
    return {};
}

rt::Status verify(const std::string& doc_path, const std::string& archive_path, const std::string& version,
                  const std::string& pubkey) {
    auto doc = read_file(doc_path);
    if (!doc) return std::move(doc).take_error();
    if (doc->size() > kMaxReleaseDocument)
        return rt::error(doc_path + ": " + std::to_string(doc->size()) + " bytes, more than the updater reads (" +
                         std::to_string(kMaxReleaseDocument) + ")");
    auto release = parse_release(*doc);
    if (!release) return rt::error(doc_path + ": " + release.error());
    if (release->version_text != version)
        return rt::error(doc_path + ": offers version " + release->version_text + ", not " + version);
    auto entry = choose_platform(*release, platform_keys(running_platform()));
    if (!entry) return rt::error(doc_path + ": " + entry.error());
    const std::string name = archive_path.substr(archive_path.rfind('/') + 1);
    if (entry->url.size() < name.size() + 1 || entry->url.compare(entry->url.size() - name.size() - 1, name.npos, "/" + name) != 0)
        return rt::error(doc_path + ": the entry's url " + entry->url + " does not name " + name);
    auto key = minisign::decode_public_key(pubkey);
    if (!key) return rt::error("the shell's public key: " + key.error());
    auto signature = minisign::decode_signature(entry->signature);
    if (!signature) return rt::error(doc_path + ": " + signature.error());
    if (auto vouched = check_signed_version(*signature, version); !vouched) return vouched;
    auto archive = read_file(archive_path);
    if (!archive) return std::move(archive).take_error();
    return minisign::verify(*key, *signature, *archive);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "platform-key" && argc == 2) {
        std::printf("%s\n", platform_keys(running_platform()).front().c_str());
        return 0;
    }
    if (command == "base-url" && argc == 3) {
        if (auto ok = check_base_url(argv[2]); !ok) {
            std::fprintf(stderr, "%s\n", ok.error().c_str());
            return 1;
        }
        return 0;
    }
    if (command == "verify" && argc == 6) {
        if (auto ok = verify(argv[2], argv[3], argv[4], argv[5]); !ok) {
            std::fprintf(stderr, "release check failed: %s\n", ok.error().c_str());
            return 1;
        }
        return 0;
    }
    std::fprintf(stderr, "usage: zelvora_release_check platform-key\n"
                         "       zelvora_release_check base-url <url>\n"
                         "       zelvora_release_check verify <release.json> <archive> <version> <public key>\n");
    return 2;
}
