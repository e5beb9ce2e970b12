#include "src/app_context.hpp"

#include <cstdlib>
#include <string>

#include "app_config.hpp"

namespace zelvora::packaged {
extern const rt::PackedPage kPages[];
extern const std::size_t kPageCount;
extern const rt::Icon kWindowIcon;
extern const rt::Icon kLogoIcon;
extern const std::string_view kPermissionManifest;
extern const std::string_view kMainCapability;
}  // namespace zelvora::packaged

namespace zelvora {

rt::Result<rt::Context> build_app_context() {
    rt::Context ctx;
    ctx.config.product_name = config::kProductName;
    ctx.config.version = config::kVersion;
    ctx.config.identifier = config::kIdentifier;
    ctx.config.updater.endpoints = {config::kUpdaterEndpoint};
    ctx.config.updater.pubkey = config::kUpdaterPubkey;
    ctx.config.updater.extra_ca_file = config::kUpdaterExtraCa;
    ctx.config.updater.max_archive_bytes = config::kUpdaterMaxArchiveBytes;
    ctx.config.bridge.max_bulk_bytes = config::kMaxBulkBytes;
    // Test builds only: a lower limit, so that tests reach it without gigabytes.
    if constexpr (config::kTestSettings) {
        if (const char* text = std::getenv("ZELVORA_TEST_MAX_BULK_BYTES")) {
            char* end = nullptr;
            const unsigned long long bytes = std::strtoull(text, &end, 10);
            if (end && end != text && *end == '\0' && *text != '-' && bytes > 0) ctx.config.bridge.max_bulk_bytes = bytes;
        }
    }

    auto version = rt::parse_version(config::kVersion);
    if (!version) return rt::error("invalid application version `" + std::string(config::kVersion) + "`: " + version.error());
    ctx.package = {config::kProductName, std::move(*version), "", ""};

    ctx.pages = std::span<const rt::PackedPage>(packaged::kPages, packaged::kPageCount);
    ctx.icon = packaged::kWindowIcon;
    ctx.logo = packaged::kLogoIcon;

    auto manifest = rt::Acl::parse_manifest(packaged::kPermissionManifest);
    if (!manifest) return std::move(manifest).take_error();
    auto grant = rt::Acl::parse_capability(packaged::kMainCapability);
    if (!grant) return std::move(grant).take_error();
    auto acl = rt::Acl::build(*manifest, {*grant});
    if (!acl) return std::move(acl).take_error();
    ctx.acl = std::move(*acl);
    return ctx;
}

}  // namespace zelvora
