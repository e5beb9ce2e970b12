// Parsing throughput of rt::url::parse over a fixed list of realistic URLs,
// measured with Google Benchmark, then the same list through Node.js's
// `new URL` (the reference) in the same run, both timed in process CPU time and in wall time. Both sides parse (resolving
// against the base text where there is one) and read back href.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "runtime/url/url.hpp"
#include "runtime/url/urlpattern.hpp"

namespace {

struct Case {
    std::string input;
    std::string base;  // empty: absolute input
};

// A deterministic mix: web pages and APIs over http(s) with paths, queries and
// fragments, IDNA hosts, IPv4/IPv6, websockets, ftp, file, mailto/tel/data,
// custom schemes, and relative references resolved against a base.
std::vector<Case> make_cases(std::size_t n) {
    // std::mt19937 gives the same sequence for a given seed on every standard library, and the
    // picks use % instead of a std distribution, whose algorithm each library chooses. Adding or
    // removing one draw shifts the later ones, so the list changes and earlier results no longer
    // compare.
    std::mt19937 rng(20240611);
    auto pick = [&](const auto& v) -> const auto& { return v[rng() % std::size(v)]; };
    const std::vector<std::string> hosts = {
        "www.zelvora.example", "api.zelvora.example", "cdn.static-assets.example.net", "example.com",
        "EXAMPLE.org",         "docs.python.org",     "news.ycombinator.com",          "github.com",
        "en.wikipedia.org",    "m.youtube.com",       "login.microsoftonline.com",     "127.0.0.1",
        "192.168.1.20",        "[::1]",               "[2001:db8::8a2e:370:7334]",     "localhost",
        "münchen.de",          "bücher.example",      "例え.jp",                        "xn--nxasmq6b.com",
        "straße.de",           "ελληνικά.gr",         "s3.eu-central-1.amazonaws.com", "sub.domain.co.uk"};
    const std::vector<std::string> segs = {"app",   "api",    "v1",      "v2",     "users", "42",   "items",
                                           "index.html", "static", "js",      "main.8f3a1c.js", "css", "img",
                                           "logo.png", "search", "docs",    "en-US", "..",    ".",    "a%20b",
                                           "café",  "über",   "downloads", "2024",  "06",   "report.pdf"};
    const std::vector<std::string> keys = {"q", "page", "lang", "utm_source", "id", "redirect", "desktop_boot", "sort", "ref"};
    const std::vector<std::string> vals = {"1", "zh-CN", "hello world", "a+b", "%E4%B8%AD", "/app/home", "newest",
                                           "1718090000000", "x=y", "true", "中文"};
    std::vector<Case> out;
    out.reserve(n);
    // Builds 1 to max segments: with max 5, a draw of 7 gives 7 % 5 = 2, so k is 3. Dot segments
    // and non-ASCII names make the parser normalise and percent-encode as well as split.
    auto path = [&](int max) {
        std::string p;
        int k = 1 + static_cast<int>(rng() % max);
        for (int i = 0; i < k; ++i) p += "/" + pick(segs);
        if (rng() % 4 == 0) p += "/";
        return p;
    };
    // Yields 0 to 3 pairs, and for 0 the empty string without a question mark. Values such as
    // `hello world` go in raw, so percent-encoding is part of the measured work.
    auto query = [&]() {
        std::string q;
        int k = static_cast<int>(rng() % 4);
        for (int i = 0; i < k; ++i) q += (i ? "&" : "?") + pick(keys) + "=" + pick(vals);
        return q;
    };
    while (out.size() < n) {
        // The thresholds are cumulative percentages: about 55 web addresses, 5 websocket, 3 ftp, 4
        // file, 5 from the fixed list, 3 custom scheme and the remaining 25 relative. Each branch
        // adds one case, so the loop ends with exactly n.
        unsigned kind = rng() % 100;
        std::string u;
        if (kind < 55) {
            u = (rng() % 3 ? "https://" : "http://");
            if (rng() % 25 == 0) u += "user:secret@";
            u += pick(hosts);
            if (rng() % 8 == 0) u += ":" + std::to_string(1024 + rng() % 60000);
            u += path(5) + query();
            if (rng() % 6 == 0) u += "#section-" + std::to_string(rng() % 20);
            out.push_back({u, ""});
        } else if (kind < 60) {
            out.push_back({std::string(rng() % 2 ? "wss://" : "ws://") + pick(hosts) + "/socket" + query(), ""});
        } else if (kind < 63) {
            out.push_back({"ftp://ftp." + pick(hosts) + path(3), ""});
        } else if (kind < 67) {
            out.push_back({"file:///home/user" + path(4), ""});
        } else if (kind < 72) {
            // The remainder 6 below must equal the number of entries here; the same goes for
            // rel_prefix further down.
            static const char* opaque[] = {"mailto:support@zelvora.example?subject=Hello%20there",
                                           "tel:+86-10-1234-5678", "data:text/plain;base64,SGVsbG8sIFdvcmxkIQ==",
                                           "javascript:void(0)", "about:blank", "blob:https://www.zelvora.example/550e8400-e29b-41d4-a716-446655440000"};
            out.push_back({opaque[rng() % 6], ""});
        } else if (kind < 75) {
            out.push_back({"zelvora-app://open" + path(2) + query(), ""});
        } else {
            // Relative references against a page address.
            std::string base = "https://" + pick(hosts) + path(3) + query();
            // The prefixes exercise different resolution rules: the empty one and `./` start in
            // the base's directory, `../` climbs from it, `/` replaces the whole path, and the
            // last one keeps only the base's scheme.
            static const char* rel_prefix[] = {"", "/", "./", "../", "../../", "//cdn.static-assets.example.net/"};
            unsigned r = rng() % 10;
            std::string rel;
            if (r == 0) rel = query().empty() ? "?q=1" : query();
            else if (r == 1) rel = "#top";
            else rel = rel_prefix[rng() % 6] + pick(segs) + path(2).substr(0) + query();
            out.push_back({rel, base});
        }
    }
    return out;
}

// The list is built on the first call and shared from then on, so both benchmarks, the reporter
// and the Node.js run use the same 20000 cases. The benchmarks fetch it before their timed loops,
// which keeps its construction out of the figures.
const std::vector<Case>& cases() {
    static const std::vector<Case> c = make_cases(20000);
    return c;
}

void BM_ParseAndHref(benchmark::State& state) {
    const auto& list = cases();
    std::size_t sink = 0;
    for (auto _ : state) {
        for (const Case& c : list) {
            auto r = c.base.empty() ? rt::url::parse(c.input) : rt::url::parse(c.input, std::string_view(c.base));
            if (r) sink += r->href().size();
        }
    }
    benchmark::DoNotOptimize(sink);
    // One iteration is a pass over the whole list, so 3 iterations count as 60000 items. Rejected
    // URLs count too, because their parse time is in the measurement.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * list.size()));
}
// Throughput is reported in process CPU time and in wall time on both sides (see
// node_url_bench.js): on a shared machine, wall time also measures the neighbours.
BENCHMARK(BM_ParseAndHref)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->Repetitions(5);

// The permission check's shape: one parsed URL tested against a few patterns.
void BM_PatternTest(benchmark::State& state) {
    std::vector<rt::url::Pattern> patterns;
    for (const char* p : {"https://*.zelvora.example/*", "https://www.zelvora.example/app/:page", "http{s}?://localhost:*/*"})
        patterns.push_back(std::move(rt::url::Pattern::parse(p).value()));
    // Parsing happens ahead of the timed loop, so only Pattern::test is measured. Rejected URLs
    // are left out, which is why the item count uses urls.size() and not the size of the list.
    std::vector<rt::url::Url> urls;
    for (const Case& c : cases()) {
        auto r = c.base.empty() ? rt::url::parse(c.input) : rt::url::parse(c.input, std::string_view(c.base));
        if (r) urls.push_back(std::move(r.value()));
    }
    std::size_t hits = 0;
    for (auto _ : state)
        for (const auto& u : urls)
            for (const auto& p : patterns) hits += p.test(u);
    benchmark::DoNotOptimize(hits);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * urls.size() * patterns.size()));
}
BENCHMARK(BM_PatternTest)->Unit(benchmark::kMillisecond);

// Keeps the best throughput of the parse benchmark, in CPU and in wall time,
// for the comparison.
class Capture : public benchmark::ConsoleReporter {
public:
    double best_cpu = 0, best_wall = 0;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            // Repetitions(5) also produces aggregate rows such as the mean, and only real
            // iteration runs may feed the maximum. rfind with position 0 can match at the start
            // alone, so it acts as a prefix test.
            if (r.run_type != Run::RT_Iteration || r.benchmark_name().rfind("BM_ParseAndHref", 0) != 0) continue;
            const double urls = static_cast<double>(r.iterations) * static_cast<double>(cases().size());
            // The accumulated times are totals in seconds over all iterations: 10 iterations in 2
            // s give 10 * 20000 / 2 = 100000 URLs per second. The guards avoid a division by zero.
            if (r.cpu_accumulated_time > 0) best_cpu = std::max(best_cpu, urls / r.cpu_accumulated_time);
            if (r.real_accumulated_time > 0) best_wall = std::max(best_wall, urls / r.real_accumulated_time);
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    const auto& list = cases();
    std::size_t failures = 0;
    for (const Case& c : list) {
        auto r = c.base.empty() ? rt::url::parse(c.input) : rt::url::parse(c.input, std::string_view(c.base));
        if (!r) ++failures;
    }
    std::printf("url list: %zu URLs (%zu relative to a base), %zu rejected by rt::url\n", list.size(),
                static_cast<std::size_t>(std::count_if(list.begin(), list.end(), [](const Case& c) { return !c.base.empty(); })),
                failures);

    Capture reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    // mkstemp writes the chosen name over the X characters, so this must be a writable array. The
    // descriptor is closed at once because only the name is needed from here on.
    char path[] = "/tmp/url_bench_XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return 1;
    close(fd);
    {
        // The inner scope closes the stream, and so flushes it, before node opens the file.
        std::ofstream f(path, std::ios::binary);
        // One case per line, with a tab before the base if there is one. This works since none of
        // the generated inputs holds a tab or a newline.
        for (const Case& c : list) f << c.input << (c.base.empty() ? "" : "\t" + c.base) << "\n";
    }
    std::string cmd = std::string("node ") + URL_BENCH_NODE_SCRIPT + " " + path;
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[512];
        while (fgets(buf, sizeof buf, p)) out += buf;
        pclose(p);
    }
    std::remove(path);
    // Reads one number out of the script's output without a JSON parser: for `"urls_per_second":
    // 250000` strtod skips the blank and gives 250000. A missing field gives 0, which suppresses
    // the comparison below.
    auto field = [&](const char* name) {
        const std::string key = std::string("\"") + name + "\":";
        auto pos = out.find(key);
        return pos == std::string::npos ? 0.0 : std::strtod(out.c_str() + pos + key.size(), nullptr);
    };
    const double node_cpu = field("urls_per_cpu_second"), node_wall = field("urls_per_second");
    std::printf("node reference: %s", out.empty() ? "not available (is node on PATH?)\n" : out.c_str());
    std::printf("rt::url::parse: %.0f URLs/CPU-s, %.0f URLs/s wall\n", reporter.best_cpu, reporter.best_wall);
    if (node_cpu > 0 && node_wall > 0) {
        std::printf("node new URL:   %.0f URLs/CPU-s, %.0f URLs/s wall\n", node_cpu, node_wall);
        // A ratio above 1 means rt::url is faster: 900000 against 600000 URLs per second prints
        // 1.50.
        std::printf("ratio rt::url / node: %.2f in CPU time, %.2f in wall time\n", reporter.best_cpu / node_cpu,
                    reporter.best_wall / node_wall);
    }
    return 0;
}
