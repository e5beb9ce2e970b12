// save_download_bytes against the real GTK backend (its Downloads-folder lookup),
// real files and real file systems, with requests going through the command
// dispatcher as the bridge hands them over.
#include <pwd.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app_test_support.hpp"
#include "runtime/app.hpp"
#include "runtime/backend.hpp"
#include "src/downloads.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using apptest::Answer;
using Bytes = std::vector<std::uint8_t>;

rt::App* g_app = nullptr;

Bytes some_bytes(std::size_t size, unsigned seed) {
    std::mt19937 gen(seed);
    Bytes out(size);
    for (auto& b : out) b = static_cast<std::uint8_t>(gen());
    return out;
}

std::string as_text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Bulk bytes as the backend hands them over: the message of `sender`, answered with
// a ticket or an error, and a piece posted under a ticket, read in parts of
// kBulkPart bytes (the last one empty).
const std::string kBulkPage = "http://127.0.0.1:8000/app";
constexpr std::size_t kBulkPart = 300000;

// A transfer that receives nothing for this long ends, once the event loop runs.
// The tests feed their pieces without running it; only the one that waits for the
// limit runs it.
constexpr std::chrono::milliseconds kIdleLimit{100};

// A page request as the backend hands it to the runtime: the transport's message
// (the sending document's address, a line break, the JSON request) from the web view
// `label`, which shows `view_url` when it arrives. Answers the reply as sent.
json deliver_text(const std::string& sender, const std::string& request, const std::string& view_url,
                  const std::string& label = "main") {
    const std::string text = sender + "\n" + request;
    std::string reply;
    rt::IpcCall call;
    call.window_label = call.webview_label = label;
    call.page_url = view_url;
    call.body_data = std::shared_ptr<const char>(new char[text.size()], std::default_delete<const char[]>());
    std::copy(text.begin(), text.end(), const_cast<char*>(call.body_data.get()));
    call.body_size = text.size();
    call.send = [&](std::string answer) { reply = std::move(answer); };
    g_app->deliver_ipc(std::move(call));
    return json::parse(reply);
}

// The same for a request given as JSON; the command's name leads, as the transport
// writes it.
json deliver(const std::string& sender, const json& request, const std::string& view_url,
             const std::string& label = "main") {
    nlohmann::ordered_json ordered;
    ordered["cmd"] = request.at("cmd");
    for (const auto& [key, value] : request.items())
        if (key != "cmd") ordered[key] = value;
    return deliver_text(sender, ordered.dump(), view_url, label);
}

json ask_bulk(const std::string& sender, const json& filename, std::uint64_t length) {
    return deliver(
        sender,
        json{{"cmd", "save_download_bytes"}, {"args", {{"filename", filename}}}, {"bulk", "bytes"}, {"length", length}},
        sender);
}

json post_bulk(const std::string& ticket, std::uint64_t piece, const Bytes& bytes, const std::string& label = "main",
               const std::string& page_url = kBulkPage) {
    std::string reply;
    for (std::size_t at = 0;;) {
        const std::size_t size = std::min(kBulkPart, bytes.size() - at);
        const bool last = size == 0;
        rt::BulkPart part{label, page_url, ticket, piece, at, bytes.data() + at, size,
                          last, [&](std::string answer) { reply = std::move(answer); }};
        if (!g_app->deliver_bulk(std::move(part)) || last) break;
        at += size;
    }
    return json::parse(reply);
}

// Files this process holds open in `dir`, named or not: an unfinished transfer
// holds one.
int open_files_in(const fs::path& dir) {
    int count = 0;
    const std::string prefix = dir.string() + "/";
    for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const fs::path target = fs::read_symlink(fd.path(), ec);
        if (!ec && target.string().rfind(prefix, 0) == 0) ++count;
    }
    return count;
}

Bytes piece_of(const Bytes& all, std::uint64_t n) {
    const std::size_t at = std::min<std::size_t>(n * rt::kBulkPiece, all.size());
    return Bytes(all.begin() + at, all.begin() + std::min(all.size(), at + rt::kBulkPiece));
}

std::string repeat(const std::string& s, int n) {
    std::string out;
    while (n-- > 0) out += s;
    return out;
}

// Every case runs on both ways a download waits for its name: unnamed files (Linux)
// and part files under names of their own (macOS, file systems without unnamed files).
class SaveDownload : public ::testing::TestWithParam<zelvora::PendingFiles> {
protected:
    void SetUp() override {
        if (!g_app)
            g_app = apptest::build_real_app([](rt::Context& c) { c.config.bridge.bulk_idle_limit = kIdleLimit; })
                        .release();
        ASSERT_NE(g_app, nullptr);
        zelvora::use_pending_files(GetParam());
        reset_home();
    }
    void TearDown() override { zelvora::use_pending_files(zelvora::PendingFiles::Unnamed); }

    // An empty home whose XDG download folder is set to the home folder itself,
    // which means "none": Downloads in the home folder. (GLib keeps a folder it read
    // once when its line or file disappears, so the setting is overwritten, never
    // removed.)
    static void reset_home() {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(apptest::home())) fs::remove_all(entry.path(), ec);
        use_xdg_download_dir("$HOME/");
    }

    static fs::path user_dirs_file() { return apptest::config_home() / "user-dirs.dirs"; }
    static fs::path default_downloads() { return apptest::home() / "Downloads"; }

    // Points the XDG download folder at `value`, written as in user-dirs.dirs.
    static void use_xdg_download_dir(const std::string& value) {
        apptest::write_file(user_dirs_file(), "# written by the test\nXDG_DOWNLOAD_DIR=\"" + value + "\"\n");
    }

    // Sends save_download_bytes as the page would; `filename` absent when nullopt.
    static Answer save(const Bytes& bytes, std::optional<json> filename = std::nullopt) {
        json args = json::object();
        args["bytes"] = bytes;
        if (filename) args["filename"] = *filename;
        return apptest::invoke(*g_app, json{{"cmd", "save_download_bytes"}, {"args", args}}.dump());
    }

    // Every part file of ours, wherever it waits (the cache, or a hidden folder
    // anywhere under the home folder), as a path below the root.
    static std::vector<std::string> part_files() {
        std::vector<std::string> found;
        std::error_code ec;
        for (const fs::path& top : {apptest::root() / "cache", apptest::home()})
            for (fs::recursive_directory_iterator it(top, ec), end; !ec && it != end; it.increment(ec))
                if (it->path().extension() == ".part") found.push_back(fs::relative(it->path(), apptest::root()).string());
        std::sort(found.begin(), found.end());
        return found;
    }

    static std::vector<std::string> entries(const fs::path& dir) {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(dir, ec)) names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

// Every name is saved into a fresh Downloads folder; the folder must then hold
// exactly one new file, under the expected name, with the content sent.
TEST_P(SaveDownload, CleansTheSuggestedName) {
    struct Case {
        const char* what;
        std::optional<json> filename;  // nullopt: the key is absent
        std::string expected;
    };
    const std::string dflt = zelvora::kDefaultDownloadName;
    const std::vector<Case> cases = {
        {"no name", std::nullopt, dflt},
        {"null name", json(nullptr), dflt},
        {"empty", "", dflt},
        {"spaces only", "     ", dflt},
        {"white space only, with no-break and ideographic space", " \u00a0\u3000\t ", dflt},
        {"dots only", "...", dflt},
        {"dots and spaces", " . . . ", dflt},
        {"dot, space, dot", ". .", dflt},
        {"leading dots", "..hidden.txt", "hidden.txt"},
        {"trailing dots", "notes.txt...", "notes.txt"},
        {"dots around spaces around a word", ". a .", "a"},
        {"slashes", "a/b/c.txt", "a_b_c.txt"},
        {"backslashes", "a\\b\\c.txt", "a_b_c.txt"},
        {"a path that climbs out", "../../etc/passwd", "_.._etc_passwd"},
        {"an absolute path", "/etc/passwd", "_etc_passwd"},
        {"the nine replaced characters", "1/2\\3:4*5?6\"7<8>9|0.txt", "1_2_3_4_5_6_7_8_9_0.txt"},
        {"replaced characters at the ends are kept as _", ":report?", "_report_"},
        {"inner tab and line breaks", "a\tb\nc\r\nd.txt", "a_b_c__d.txt"},
        {"other control characters inside", "a\x01" "b\x1f" "c\x7f" "d\u0085e\u009f.bin", "a_b_c_d_e_.bin"},
        {"white-space controls at the ends are trimmed", "\t\n report.pdf \r\n\t", "report.pdf"},
        {"other control characters at the ends are replaced", "\x01report.pdf\x7f", "_report.pdf_"},
        {"inner runs of spaces", "a    b  c.txt", "a b c.txt"},
        {"inner runs of mixed white space", "a \u00a0\u3000 b\u2003\u2003c\u3000d.txt", "a b c d.txt"},
        {"several dots", "backup.2024.tar.gz", "backup.2024.tar.gz"},
        {"inner dot runs stay", "a..b.txt", "a..b.txt"},
        {"letter case and punctuation stay", "ReadMe (Final) [v2] #1 & more!.TXT", "ReadMe (Final) [v2] #1 & more!.TXT"},
        {"Chinese", "学生成绩报告 2024.pdf", "学生成绩报告 2024.pdf"},
        {"Cyrillic", "Отчёт.docx", "Отчёт.docx"},
        {"Japanese with an ideographic space", "レポート\u3000最終版.xlsx", "レポート 最終版.xlsx"},
        {"Arabic", "تقرير.pdf", "تقرير.pdf"},
        {"outside the Basic Multilingual Plane", "\U0001F4C4 notes.md", "\U0001F4C4 notes.md"},
        {"no extension", "README", "README"},
        // Bidirectional controls would make the name read otherwise than it is.
        {"a right-to-left override", "invoice\u202Etxt.exe", "invoice_txt.exe"},
        {"every bidirectional control",
         "a\u202Ab\u202Bc\u202Cd\u202De\u202Ef\u2066g\u2067h\u2068i\u2069j\u200Ek\u200Fl\u061Cm.txt",
         "a_b_c_d_e_f_g_h_i_j_k_l_m.txt"},
        // Names longer than the file system's 255 bytes are shortened, keeping the
        // extension and whole characters.
        {"a long name", std::string(300, 'a') + ".txt", std::string(251, 'a') + ".txt"},
        {"a long name of three-byte characters", repeat("报", 100) + ".pdf", repeat("报", 83) + ".pdf"},
        {"a long extension counts as part of the name", "a." + std::string(300, 'b'),
         "a." + std::string(253, 'b')},
    };
    unsigned seed = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(default_downloads());
        const Bytes content = some_bytes(64 + seed, seed);
        ++seed;
        const Answer answer = save(content, c.filename);
        ASSERT_TRUE(answer.handled);
        ASSERT_TRUE(answer.ok) << answer.error();
        const fs::path expected = default_downloads() / c.expected;
        EXPECT_EQ(answer.value, json(expected.string()));
        EXPECT_EQ(entries(default_downloads()), std::vector<std::string>{c.expected});
        EXPECT_EQ(apptest::read_file(expected), as_text(content));
        // Nothing lands beside the Downloads folder either, and no part stays behind.
        EXPECT_EQ(entries(apptest::home()), std::vector<std::string>{"Downloads"});
        EXPECT_EQ(part_files(), std::vector<std::string>{});
    }
}

// The cleaning function on its own agrees with what the command saved, including
// for text that is not valid UTF-8 (kept as it is; the answered path is made valid).
TEST_P(SaveDownload, CleaningKeepsBytesThatAreNotUtf8) {
    EXPECT_EQ(zelvora::clean_download_name(std::string("a\xff b.txt")), "a\xff b.txt");
    EXPECT_EQ(zelvora::clean_download_name(std::string("\xc3 /x")), "\xc3 _x");
    EXPECT_EQ(zelvora::clean_download_name(std::nullopt), zelvora::kDefaultDownloadName);
}

TEST_P(SaveDownload, NumbersNamesThatAreTaken) {
    struct Case {
        const char* what;
        std::function<void(const fs::path& dir)> prepare;  // before the saves
        std::vector<std::optional<json>> names;            // one save each
        std::vector<std::string> expected;                 // the saved names, in order
        std::vector<std::string> listing;                  // the folder afterwards
        std::function<void(const fs::path& dir)> check = {};
    };
    const std::vector<Case> cases = {
        {"no name, three times", {}, {std::nullopt, std::nullopt, std::nullopt},
         {"zelvora-download", "zelvora-download-1", "zelvora-download-2"},
         {"zelvora-download", "zelvora-download-1", "zelvora-download-2"}},
        {"one name with an extension, three times", {}, {"report.pdf", "report.pdf", "report.pdf"},
         {"report.pdf", "report-1.pdf", "report-2.pdf"}, {"report-1.pdf", "report-2.pdf", "report.pdf"}},
        {"numbers count before the last dot only", {}, {"site.tar.gz", "site.tar.gz", "site.tar.gz"},
         {"site.tar.gz", "site.tar-1.gz", "site.tar-2.gz"}, {"site.tar-1.gz", "site.tar-2.gz", "site.tar.gz"}},
        {"names that clean to the same text collide", {}, {"a/b.txt", "a:b.txt", " a_b.txt "},
         {"a_b.txt", "a_b-1.txt", "a_b-2.txt"}, {"a_b-1.txt", "a_b-2.txt", "a_b.txt"}},
        {"a folder carries the name",
         [](const fs::path& dir) { fs::create_directories(dir / "data.csv"); },
         {"data.csv"}, {"data-1.csv"}, {"data-1.csv", "data.csv"}},
        {"a link to a folder carries the name",
         [](const fs::path& dir) {
             fs::create_directories(dir / "elsewhere");
             fs::create_directory_symlink("elsewhere", dir / "link.txt");
         },
         {"link.txt"}, {"link-1.txt"}, {"elsewhere", "link-1.txt", "link.txt"},
         [](const fs::path& dir) { EXPECT_TRUE(fs::is_empty(dir / "elsewhere")); }},
        {"files carry the name and its first number",
         [](const fs::path& dir) {
             apptest::write_file(dir / "photo.png", "first");
             apptest::write_file(dir / "photo-1.png", "second");
         },
         {"photo.png"}, {"photo-2.png"}, {"photo-1.png", "photo-2.png", "photo.png"},
         [](const fs::path& dir) {
             EXPECT_EQ(apptest::read_file(dir / "photo.png"), "first");
             EXPECT_EQ(apptest::read_file(dir / "photo-1.png"), "second");
         }},
        // The status query follows links, so a dangling link looks free; the file
        // must still not be created through it at the link's target.
        {"a dangling link carries the name",
         [](const fs::path& dir) { fs::create_symlink("target-that-must-not-appear", dir / "ghost.txt"); },
         {"ghost.txt"}, {"ghost-1.txt"}, {"ghost-1.txt", "ghost.txt"},
         [](const fs::path& dir) {
             EXPECT_TRUE(fs::is_symlink(dir / "ghost.txt"));
             EXPECT_FALSE(fs::exists(dir / "target-that-must-not-appear"));
         }},
        {"a shortened name keeps room for its number", {},
         {repeat("报", 100) + ".pdf", repeat("报", 100) + ".pdf", std::string(300, 'x')},
         {repeat("报", 83) + ".pdf", repeat("报", 83) + "-1.pdf", std::string(255, 'x')},
         {std::string(255, 'x'), repeat("报", 83) + "-1.pdf", repeat("报", 83) + ".pdf"}},
        {"a long name without an extension, twice", {}, {std::string(300, 'y'), std::string(300, 'y')},
         {std::string(255, 'y'), std::string(253, 'y') + "-1"},
         {std::string(253, 'y') + "-1", std::string(255, 'y')}},
    };
    unsigned seed = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path dir = default_downloads();
        fs::remove_all(dir);
        fs::create_directories(dir);
        if (c.prepare) c.prepare(dir);
        std::vector<std::pair<fs::path, Bytes>> saved;
        for (std::size_t i = 0; i < c.names.size(); ++i) {
            const Bytes content = some_bytes(100 + i, seed++);
            const Answer answer = save(content, c.names[i]);
            ASSERT_TRUE(answer.ok) << answer.error();
            EXPECT_EQ(answer.value, json((dir / c.expected[i]).string()));
            saved.emplace_back(dir / c.expected[i], content);
        }
        EXPECT_EQ(entries(dir), c.listing);
        // Every save kept its own content: nothing was overwritten.
        for (const auto& [path, content] : saved) EXPECT_EQ(apptest::read_file(path), as_text(content)) << path;
        if (c.check) c.check(dir);
    }
}

TEST_P(SaveDownload, WritesEmptyAndLargeFilesWhole) {
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{3} << 20}) {
        SCOPED_TRACE(size);
        fs::remove_all(default_downloads());
        const Bytes content = some_bytes(size, static_cast<unsigned>(size));
        const Answer answer = save(content, "file.bin");
        ASSERT_TRUE(answer.ok) << answer.error();
        const fs::path path = default_downloads() / "file.bin";
        EXPECT_EQ(answer.value, json(path.string()));
        ASSERT_TRUE(fs::is_regular_file(path));
        EXPECT_EQ(fs::file_size(path), size);
        EXPECT_EQ(apptest::read_file(path), as_text(content));
    }
}

// Where the folder is found: the XDG download folder when one is set (other than
// the home folder itself), otherwise Downloads in the home folder; missing
// folders are made with their parents.
TEST_P(SaveDownload, FindsAndMakesTheDownloadsFolder) {
    struct Case {
        const char* what;
        std::optional<std::string> xdg;  // user-dirs.dirs value; nullopt: "$HOME/", i.e. none
        fs::path expected_dir;
        std::string expected_answer_dir;  // as answered (valid UTF-8)
    };
    const fs::path home = apptest::home();
    const std::vector<Case> cases = {
        {"no XDG folder", std::nullopt, home / "Downloads", (home / "Downloads").string()},
        {"an XDG folder inside the home folder, several levels missing", "$HOME/下载/学期 一/资料",
         home / "下载/学期 一/资料", (home / "下载/学期 一/资料").string()},
        {"an absolute XDG folder", (apptest::root() / "elsewhere/saved").string(), apptest::root() / "elsewhere/saved",
         (apptest::root() / "elsewhere/saved").string()},
        {"the XDG folder set to the home folder means none", "$HOME", home / "Downloads", (home / "Downloads").string()},
        {"a folder name that is not UTF-8", "$HOME/dl\xff", home / "dl\xff", (home / "dl\xef\xbf\xbd").string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ec;
        fs::remove_all(apptest::root() / "elsewhere", ec);
        reset_home();
        if (c.xdg) use_xdg_download_dir(*c.xdg);
        const Bytes content = some_bytes(10, 7);
        const Answer answer = save(content, "x.txt");
        ASSERT_TRUE(answer.ok) << answer.error();
        EXPECT_EQ(answer.value, json(c.expected_answer_dir + "/x.txt"));
        EXPECT_TRUE(fs::is_directory(c.expected_dir));
        EXPECT_EQ(apptest::read_file(c.expected_dir / "x.txt"), as_text(content));
    }
    fs::remove_all(apptest::root() / "elsewhere");
}

// Failures after the lookup: each answers its text and leaves no file behind.
TEST_P(SaveDownload, FailuresAnswerTheirTextAndLeaveNoFile) {
    struct Case {
        const char* what;
        std::function<bool()> prepare;  // false when the case cannot run here
        fs::path folder;                // the Downloads folder of the case
        std::size_t size;
        std::string expected;
        bool retry_small = false;  // a small file fits afterwards, under the first name
    };
    const fs::path home = apptest::home();
    const auto mount_tmpfs = [](const fs::path& at, unsigned long flags, const char* options) {
        if (!apptest::can_mount()) return false;
        fs::create_directories(at);
        return mount("tmpfs", at.c_str(), "tmpfs", flags, options) == 0;
    };
    const std::vector<Case> cases = {
        {"a regular file stands where the Downloads folder should be",
         [&] {
             apptest::write_file(home / "Downloads", "not a folder");
             return true;
         },
         home / "Downloads", 10, "创建下载目录失败：Not a directory"},
        {"a regular file stands where a parent folder should be",
         [&] {
             apptest::write_file(home / "blocked", "not a folder");
             use_xdg_download_dir("$HOME/blocked/Downloads");
             return true;
         },
         home / "blocked/Downloads", 10, "创建下载目录失败：Not a directory"},
        {"the file system fills up part-way",
         [&] {
             use_xdg_download_dir("$HOME/small");
             return mount_tmpfs(home / "small", 0, "size=64k,mode=0755");
         },
         home / "small", 1 << 20, "写入下载文件失败：No space left on device", true},
        {"a read-only file system",
         [&] {
             use_xdg_download_dir("$HOME/readonly");
             return mount_tmpfs(home / "readonly", MS_RDONLY, "size=64k,mode=0755");
         },
         home / "readonly", 10, "写入下载文件失败：Read-only file system"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reset_home();
        if (!c.prepare()) {
            ADD_FAILURE() << "cannot mount a tmpfs here (needs root); case not run";
            continue;
        }
        // Mounts go when the case ends, whatever it found.
        const std::unique_ptr<const fs::path, void (*)(const fs::path*)> unmount(&c.folder, [](const fs::path* at) {
            if (apptest::can_mount()) umount2(at->c_str(), MNT_DETACH);
        });
        const Answer answer = save(some_bytes(c.size, 3), "big.bin");
        EXPECT_TRUE(answer.handled);
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.error(), c.expected);
        if (fs::is_directory(c.folder)) {
            EXPECT_EQ(entries(c.folder), std::vector<std::string>{});
        }
        EXPECT_EQ(part_files(), std::vector<std::string>{});
        if (c.retry_small) {
            const Bytes small = some_bytes(1000, 4);
            const Answer again = save(small, "big.bin");
            EXPECT_TRUE(again.ok) << again.error();
            EXPECT_EQ(again.value, json((c.folder / "big.bin").string()));
            EXPECT_EQ(apptest::read_file(c.folder / "big.bin"), as_text(small));
        }
    }
}

// With no HOME and no passwd entry for the user there is no home folder: the real
// backend's lookup fails. Root can take a user id that has no passwd entry as its
// real id (file access still goes by the effective id), which is all the lookup reads.
TEST_P(SaveDownload, NoHomeFolderIsUnknownPath) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run under a user id without a passwd entry";
    uid_t nobody_known = 54321;
    while (getpwuid(nobody_known)) ++nobody_known;
    use_xdg_download_dir("$HOME/xdg-downloads");
    const std::string saved_home = apptest::home().string();
    for (const bool unset : {true, false}) {
        SCOPED_TRACE(unset ? "HOME unset" : "HOME empty");
        if (unset)
            unsetenv("HOME");
        else
            setenv("HOME", "", 1);
        ASSERT_EQ(setresuid(nobody_known, 0, 0), 0);
        const Answer answer = save(some_bytes(10, 5), "x.txt");
        ASSERT_EQ(setresuid(0, 0, 0), 0);
        setenv("HOME", saved_home.c_str(), 1);
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.error(), "无法定位下载目录：unknown path");
        EXPECT_EQ(entries(apptest::home()), std::vector<std::string>{});
        EXPECT_FALSE(fs::exists("/Downloads"));
    }
    // The same process with its home back saves normally.
    const Answer answer = save(some_bytes(10, 5), "x.txt");
    ASSERT_TRUE(answer.ok) << answer.error();
    EXPECT_EQ(answer.value, json((apptest::home() / "xdg-downloads/x.txt").string()));
}

// A process killed while it writes a download leaves nothing in the Downloads folder
// on a file system that shares the cache's; where the parts must wait inside the
// Downloads folder (another file system), in a hidden folder that the next start
// removes. The next start keeps the part a live download still writes, and removes
// only part files of ours.
TEST_P(SaveDownload, AKilledDownloadLeavesNothingAfterTheNextStart) {
    struct Case {
        const char* what;
        bool own_file_system;  // the Downloads folder on a tmpfs of its own
    };
    for (const Case& c : {Case{"Downloads beside the cache", false}, Case{"Downloads on a file system of its own", true}}) {
        SCOPED_TRACE(c.what);
        reset_home();
        const fs::path folder = default_downloads();
        fs::create_directories(folder);
        if (c.own_file_system) {
            if (!apptest::can_mount()) {
                ADD_FAILURE() << "cannot mount a tmpfs here (needs root); case not run";
                continue;
            }
            ASSERT_EQ(mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=8m,mode=0755"), 0);
        }
        const std::unique_ptr<const fs::path, void (*)(const fs::path*)> unmount(
            c.own_file_system ? &folder : nullptr, [](const fs::path* at) { umount2(at->c_str(), MNT_DETACH); });
        // A part an earlier version left beside the downloads, and a file of the user's
        // that only looks like one.
        apptest::write_file(folder / ".zelvora-0badc0de.part", "stale");
        apptest::write_file(folder / ".zelvora-notes.part", "the user's");

        // Two downloads in a child process: one is written and kept open until the
        // kill, the other is still open when the next start runs.
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        const pid_t writer = fork();
        if (writer == 0) {
            close(ready[0]);
            auto file = zelvora::DownloadFile::create(*g_app, "big.bin");
            const Bytes data = some_bytes(1 << 20, 8);
            if (!file || !file->write(0, data.data(), data.size())) _exit(1);
            const char byte = 'w';
            if (write(ready[1], &byte, 1) != 1) _exit(2);
            for (;;) pause();
        }
        close(ready[1]);
        char byte = 0;
        ASSERT_EQ(read(ready[0], &byte, 1), 1);
        close(ready[0]);
        const std::vector<std::string> live = part_files();
        EXPECT_EQ(live.size(), GetParam() == zelvora::PendingFiles::HiddenName ? 3u : 2u);  // with the two beside the downloads
        zelvora::remove_stale_download_parts(*g_app);
        // The live part stays; the old one beside the downloads is gone.
        std::vector<std::string> expected = live;
        expected.erase(std::remove(expected.begin(), expected.end(), "home/Downloads/.zelvora-0badc0de.part"),
                       expected.end());
        EXPECT_EQ(part_files(), expected);

        kill(writer, SIGKILL);
        waitpid(writer, nullptr, 0);
        if (!c.own_file_system) {
            EXPECT_EQ(entries(folder), std::vector<std::string>{".zelvora-notes.part"});
        }
        zelvora::remove_stale_download_parts(*g_app);
        EXPECT_EQ(entries(folder), std::vector<std::string>{".zelvora-notes.part"});
        EXPECT_EQ(part_files(), std::vector<std::string>{"home/Downloads/.zelvora-notes.part"});
    }
}

// Bad arguments are refused by the dispatcher with the bridge's argument error;
// nothing is written and no folder is made.
TEST_P(SaveDownload, BadArgumentsAreRefusedAndWriteNothing) {
    const std::string bytes_error = "invalid args `bytes` for command `save_download_bytes`: ";
    const std::string range = ", expected a byte (an integer from 0 to 255)";
    struct Case {
        const char* what;
        std::string message;
        std::string expected;
    };
    const auto with_args = [](const std::string& args) {
        return R"({"cmd":"save_download_bytes","args":)" + args + "}";
    };
    const std::vector<Case> cases = {
        {"a number above 255", with_args(R"({"bytes":[1,2,256],"filename":"a.txt"})"),
         bytes_error + "invalid value: integer `256`" + range},
        {"a large number", with_args(R"({"bytes":[18446744073709551615]})"),
         bytes_error + "invalid value: integer `18446744073709551615`" + range},
        {"a negative number", with_args(R"({"bytes":[0,-1],"filename":"a.txt"})"),
         bytes_error + "invalid value: integer `-1`" + range},
        {"a fraction", with_args(R"({"bytes":[1.5],"filename":"a.txt"})"),
         bytes_error + "invalid value: floating point `1.5`" + range},
        {"a string element", with_args(R"({"bytes":["x"],"filename":"a.txt"})"),
         bytes_error + "invalid type: string \"x\"" + range},
        {"a nested array", with_args(R"({"bytes":[[1]]})"), bytes_error + "invalid type: sequence" + range},
        {"a string", with_args(R"({"bytes":"x","filename":"a.txt"})"),
         bytes_error + "invalid type: string \"x\", expected a sequence of bytes"},
        {"Base64 text", with_args(R"({"bytes":"AAEC"})"),
         bytes_error + "invalid type: string \"AAEC\", expected a sequence of bytes"},
        {"an object", with_args(R"({"bytes":{"0":1},"filename":"a.txt"})"),
         bytes_error + "invalid type: map, expected a sequence of bytes"},
        {"null", with_args(R"({"bytes":null})"), bytes_error + "invalid type: null, expected a sequence of bytes"},
        {"missing", with_args(R"({"filename":"a.txt"})"),
         bytes_error + "command save_download_bytes missing required key bytes"},
        {"a key in another case", with_args(R"({"Bytes":[1],"filename":"a.txt"})"),
         bytes_error + "command save_download_bytes missing required key bytes"},
        {"a raw body", R"({"cmd":"save_download_bytes","raw":[1,2,3]})",
         bytes_error + "command save_download_bytes expected a value for key bytes but the IPC call used a bytes payload"},
        {"a file name that is no string", with_args(R"({"bytes":[1],"filename":5})"),
         "invalid args `filename` for command `save_download_bytes`: invalid type: integer `5`, expected a string"},
        {"a file name that is an array", with_args(R"({"bytes":[1],"filename":["a"]})"),
         "invalid args `filename` for command `save_download_bytes`: invalid type: sequence, expected a string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Answer answer = apptest::invoke(*g_app, c.message);
        EXPECT_TRUE(answer.handled);
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.error(), c.expected);
        EXPECT_EQ(entries(apptest::home()), std::vector<std::string>{});
    }
    // Keys the command does not name are ignored.
    const Answer answer = apptest::invoke(*g_app, with_args(R"({"bytes":[104,105],"extra":true,"name":"b.txt"})"));
    ASSERT_TRUE(answer.ok) << answer.error();
    EXPECT_EQ(answer.value, json((default_downloads() / "zelvora-download").string()));
    EXPECT_EQ(apptest::read_file(default_downloads() / "zelvora-download"), "hi");
}

// The bridge judges a request by the document that sent it, and only while the web
// view still shows that document's site (scheme, host and port): a call from a page
// that is going away, or during a navigation to another site, is refused even when
// both addresses hold a grant. Only the passing cases write a file.
TEST_P(SaveDownload, RequestsAreJudgedByTheSenderWhileTheViewShowsItsSite) {
    const json request = {{"cmd", "save_download_bytes"}, {"args", {{"bytes", {1, 2, 3}}, {"filename", "x.bin"}}}};
    const json refused = {{"err", "Command save_download_bytes not allowed by ACL"}};
    const std::string granted = "http://127.0.0.1:8000/app";
    const std::string saved = (default_downloads() / "x.bin").string();
    struct Case {
        const char* what;
        std::string sender;
        std::string view_url;
        std::string label;
        bool passes;
    };
    const std::vector<Case> cases = {
        {"the view shows the sender", granted, granted, "main", true},
        {"the view moved on within the sender's site", granted, "http://127.0.0.1:8000/other?q#f", "main", true},
        {"a packaged page while the view shows it", rt::local_page_url("offline.html"),
         rt::local_page_url("offline.html"), "main", true},
        {"the view moved to another granted site", granted, "http://localhost:8000/land", "main", false},
        {"the view moved to a site without a grant", granted, "http://127.0.0.2:8000/app", "main", false},
        {"the view moved to another port", granted, "http://127.0.0.1:8001/app", "main", false},
        {"the view moved to another scheme", "https://www.zelvora.example/app", "http://www.zelvora.example/app",
         "main", false},
        {"the view moved from a packaged page to a granted site", rt::local_page_url("offline.html"), granted,
         "main", false},
        {"the view moved from a granted site to a packaged page", granted, rt::local_page_url("index.html"), "main",
         false},
        {"a sender without a grant while the view shows a granted site", "http://127.0.0.2:8000/app", granted,
         "main", false},
        {"the view's address is unknown", granted, "", "main", false},
        {"the sender's address is no URL", "not a url", granted, "main", false},
        {"another window on the sender's site", granted, granted, "splash", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reset_home();
        const json answer = deliver(c.sender, request, c.view_url, c.label);
        if (c.passes) {
            EXPECT_EQ(answer, json({{"ok", saved}}));
            EXPECT_EQ(apptest::read_file(saved), std::string("\x01\x02\x03"));
        } else {
            EXPECT_EQ(answer, refused);
            EXPECT_EQ(entries(apptest::home()), std::vector<std::string>{});
        }
    }
}

// What a page sends costs the shell nothing before the page is known to be allowed
// to send it: a message over the size limit is refused unread, from any sender; a
// sender without the grant is refused on the command's name alone, so the rest of
// its message, however malformed or large, is never read.
TEST_P(SaveDownload, MessagesAreBoundedAndReadOnlyOnceTheSenderMaySendThem) {
    const std::string granted = "http://127.0.0.1:8000/app";
    const std::string stranger = "http://127.0.0.2:8000/app";
    const json too_long = {{"err", "bridge message too long: at most 1048576 bytes allowed"}};
    const json refused = {{"err", "Command save_download_bytes not allowed by ACL"}};
    const std::string lead = R"({"cmd":"save_download_bytes","args":{"bytes":[)";
    std::string huge = lead;
    while (huge.size() <= rt::kMaxMessageBytes) huge += "{},{},{},{},{},{},{},{},";
    huge += "{}]}}";
    const std::string cut_short = lead + std::string(500000, '[');  // malformed past the name
    const struct {
        const char* what;
        std::string sender;
        std::string text;
        json answer;
    } cases[] = {
        {"an oversized message from a granted page", granted, huge, too_long},
        {"an oversized message from a page without the grant", stranger, huge, too_long},
        {"a malformed message from a page without the grant", stranger, cut_short, refused},
        {"a malformed message from a granted page", granted, cut_short,
         {{"err", "invalid IPC message: JSON nested deeper than 128 levels at offset 172"}}},
        {"a message that does not begin with its command", granted, R"({"args":{},"cmd":"save_download_bytes"})",
         {{"err", "invalid IPC message: the command name must come first"}}},
        {"a second name for the command", granted, R"({"cmd":"save_download_bytes","cmd":"retry_start_url"})",
         {{"err", "invalid IPC message: duplicate key \"cmd\" at offset 52"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reset_home();
        EXPECT_EQ(deliver_text(c.sender, c.text, c.sender), c.answer);
        EXPECT_EQ(entries(apptest::home()), std::vector<std::string>{});
    }
}

// Bulk bytes through the runtime's entry points, as the backend hands them over: the
// message, which passes the permission check and the command's own checks and is
// answered with a ticket, then the pieces posted under it, in any order. Only the
// ticket's own web view, still on the sender's site, gets them written, each piece
// once and at its size; anything else ends the transfer and leaves no file.
TEST_P(SaveDownload, BulkBytesArriveInPiecesUnderTheirOneTimeTicket) {
    const std::string& app_page = kBulkPage;
    const json refused = {{"err", "Command save_download_bytes not allowed by ACL"}};
    const json no_ticket = {{"err", "bulk bytes without a valid ticket"}};
    const json more = {{"more", true}};
    const fs::path folder = default_downloads();
    const Bytes content = some_bytes(2 * rt::kBulkPiece + 100, 9);  // three pieces, the last short

    // No ticket for a sender without a grant, nor for a name the command refuses.
    EXPECT_EQ(ask_bulk("http://127.0.0.2:8000/app", "x.bin", 5), refused);
    EXPECT_EQ(ask_bulk(app_page, 7, 5), json({{"err", "invalid args `filename` for command `save_download_bytes`: "
                                                  "invalid type: integer `7`, expected a string"}}));

    // Pieces in any order; no file appears before the last one.
    const std::string first = ask_bulk(app_page, "a.bin", content.size()).at("ticket");
    EXPECT_EQ(first.size(), 32u);
    EXPECT_EQ(post_bulk("0123456789abcdef0123456789abcdef", 0, piece_of(content, 0)), no_ticket);
    EXPECT_EQ(post_bulk(first, 2, piece_of(content, 2)), more);
    EXPECT_EQ(post_bulk(first, 0, piece_of(content, 0)), more);
    EXPECT_EQ(entries(folder), std::vector<std::string>{});
    EXPECT_EQ(post_bulk(first, 1, piece_of(content, 1), "main", app_page + "#later"),
              json({{"ok", (folder / "a.bin").string()}}));
    EXPECT_EQ(apptest::read_file(folder / "a.bin"), as_text(content));
    EXPECT_EQ(post_bulk(first, 1, piece_of(content, 1)), no_ticket);  // used up

    // No bytes at all are one empty piece.
    const std::string empty = ask_bulk(app_page, "empty.bin", 0).at("ticket");
    EXPECT_EQ(post_bulk(empty, 0, {}), json({{"ok", (folder / "empty.bin").string()}}));
    EXPECT_EQ(apptest::read_file(folder / "empty.bin"), "");

    // Whatever is wrong with a piece ends its transfer: later pieces find no ticket,
    // and nothing written so far remains.
    const std::string out_of_place = "bulk bytes out of place: piece ";
    struct Case {
        const char* what;
        std::function<json(const std::string& ticket)> wrong;
        json expected;
    };
    const std::vector<Case> cases = {
        {"another web view", [&](const std::string& t) { return post_bulk(t, 1, piece_of(content, 1), "splash"); }, refused},
        {"the view moved on",
         [&](const std::string& t) { return post_bulk(t, 1, piece_of(content, 1), "main", "http://127.0.0.2:8000/app"); },
         refused},
        {"a piece twice", [&](const std::string& t) { return post_bulk(t, 0, piece_of(content, 0)); },
         json({{"err", out_of_place + "0 of 3 with " + std::to_string(kBulkPart) + " bytes"}})},
        {"a piece past the end", [&](const std::string& t) { return post_bulk(t, 3, Bytes{1}); },
         json({{"err", out_of_place + "3 of 3 with 1 bytes"}})},
        {"a short piece", [&](const std::string& t) { return post_bulk(t, 1, Bytes(100)); },
         json({{"err", out_of_place + "1 of 3 with 100 bytes"}})},
        {"a long last piece", [&](const std::string& t) { return post_bulk(t, 2, Bytes(101)); },
         json({{"err", out_of_place + "2 of 3 with 101 bytes"}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string ticket = ask_bulk(app_page, "b.bin", content.size()).at("ticket");
        EXPECT_EQ(post_bulk(ticket, 0, piece_of(content, 0)), more);
        EXPECT_EQ(c.wrong(ticket), c.expected);
        EXPECT_EQ(post_bulk(ticket, 2, piece_of(content, 2)), no_ticket);
    }
    EXPECT_EQ(entries(folder), (std::vector<std::string>{"a.bin", "empty.bin"}));
    EXPECT_EQ(part_files(), std::vector<std::string>{});
}

// A piece the file system has no room for ends the transfer with the write's text;
// the unnamed file goes with it, and its space is free again.
TEST_P(SaveDownload, BulkBytesThatDoNotFitLeaveNothing) {
    if (!apptest::can_mount()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
    const fs::path folder = apptest::home() / "small";
    use_xdg_download_dir("$HOME/small");
    fs::create_directories(folder);
    ASSERT_EQ(mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=1536k,mode=0755"), 0);
    const std::unique_ptr<const fs::path, void (*)(const fs::path*)> unmount(
        &folder, [](const fs::path* at) { umount2(at->c_str(), MNT_DETACH); });

    // The bytes fit when they are announced; something else takes the room while
    // they arrive.
    const Bytes content = some_bytes(rt::kBulkPiece + (300 << 10), 5);
    const std::string ticket = ask_bulk(kBulkPage, "big.bin", content.size()).at("ticket");
    EXPECT_EQ(post_bulk(ticket, 0, piece_of(content, 0)), json({{"more", true}}));
    apptest::write_file(folder / "filler", std::string(300 << 10, 'x'));
    EXPECT_EQ(post_bulk(ticket, 1, piece_of(content, 1)), json({{"err", "写入下载文件失败：No space left on device"}}));
    EXPECT_EQ(post_bulk(ticket, 0, piece_of(content, 0)), json({{"err", "bulk bytes without a valid ticket"}}));
    EXPECT_EQ(entries(folder), std::vector<std::string>{"filler"});
    EXPECT_EQ(part_files(), std::vector<std::string>{});
    fs::remove(folder / "filler");

    const Bytes fits = some_bytes(rt::kBulkPiece + 1000, 6);
    const std::string again = ask_bulk(kBulkPage, "big.bin", fits.size()).at("ticket");
    EXPECT_EQ(post_bulk(again, 0, piece_of(fits, 0)), json({{"more", true}}));
    EXPECT_EQ(post_bulk(again, 1, piece_of(fits, 1)), json({{"ok", (folder / "big.bin").string()}}));
    EXPECT_EQ(apptest::read_file(folder / "big.bin"), as_text(fits));
}

INSTANTIATE_TEST_SUITE_P(Ways, SaveDownload,
                         ::testing::Values(zelvora::PendingFiles::Unnamed, zelvora::PendingFiles::HiddenName),
                         [](const ::testing::TestParamInfo<zelvora::PendingFiles>& way) {
                             return way.param == zelvora::PendingFiles::Unnamed ? "UnnamedFiles" : "PartFiles";
                         });

// Lengths that can never be saved get no ticket, and no file is opened for them:
// more than the build allows, or more than the Downloads folder's file system has
// free.
TEST_P(SaveDownload, BulkLengthsThatCannotBeSavedGetNoTicket) {
    const std::uint64_t limit = g_app->context().config.bridge.max_bulk_bytes;
    const auto too_long = [&](std::uint64_t length) {
        return json({{"err", "bulk bytes too long: " + std::to_string(length) + " bytes announced, at most " +
                                 std::to_string(limit) + " allowed"}});
    };
    const fs::path folder = default_downloads();
    fs::create_directories(folder);
    for (const std::uint64_t length : {limit + 1, std::uint64_t{1} << 40, ~std::uint64_t{0}}) {
        SCOPED_TRACE(length);
        EXPECT_EQ(ask_bulk(kBulkPage, "huge.bin", length), too_long(length));
        EXPECT_EQ(open_files_in(folder), 0);
    }
    EXPECT_EQ(entries(folder), std::vector<std::string>{});

    if (!apptest::can_mount()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
    const fs::path small = apptest::home() / "small";
    use_xdg_download_dir("$HOME/small");
    fs::create_directories(small);
    ASSERT_EQ(mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1536k,mode=0755"), 0);
    const std::unique_ptr<const fs::path, void (*)(const fs::path*)> unmount(
        &small, [](const fs::path* at) { umount2(at->c_str(), MNT_DETACH); });
    struct statvfs space {};
    ASSERT_EQ(statvfs(small.c_str(), &space), 0);
    const std::uint64_t available = std::uint64_t{space.f_bavail} * space.f_frsize;
    EXPECT_EQ(ask_bulk(kBulkPage, "big.bin", available + 1),
              json({{"err", "下载目录空间不足：需要 " + std::to_string(available + 1) + " 字节，可用 " +
                                std::to_string(available) + " 字节"}}));
    EXPECT_EQ(open_files_in(small), 0);
    // What fits still gets its ticket.
    const Bytes fits = some_bytes(rt::kBulkPiece, 4);
    const std::string ticket = ask_bulk(kBulkPage, "fits.bin", fits.size()).at("ticket");
    EXPECT_EQ(post_bulk(ticket, 0, fits), json({{"ok", (small / "fits.bin").string()}}));
}

// At most kMaxTransfers at once: one more is refused, and none in progress is
// dropped to make room: the oldest, still receiving, completes.
TEST_P(SaveDownload, BulkTransfersBeyondTheCapAreRefusedAndNoneIsDropped) {
    const fs::path folder = default_downloads();
    const Bytes content = some_bytes(rt::kBulkPiece + 10, 11);
    const std::string first = ask_bulk(kBulkPage, "first.bin", content.size()).at("ticket");
    EXPECT_EQ(post_bulk(first, 0, piece_of(content, 0)), json({{"more", true}}));
    std::vector<std::string> others;
    for (std::size_t i = 1; i < rt::Bridge::kMaxTransfers; ++i)
        others.push_back(ask_bulk(kBulkPage, "other.bin", 5).at("ticket"));
    EXPECT_EQ(ask_bulk(kBulkPage, "one-too-many.bin", 5), json({{"err", "too many transfers in progress"}}));
    EXPECT_EQ(post_bulk(first, 1, piece_of(content, 1)), json({{"ok", (folder / "first.bin").string()}}));
    EXPECT_EQ(apptest::read_file(folder / "first.bin"), as_text(content));
    // Its place is free again.
    const std::string next = ask_bulk(kBulkPage, "next.bin", 2).at("ticket");
    EXPECT_EQ(post_bulk(next, 0, Bytes{1, 2}), json({{"ok", (folder / "next.bin").string()}}));
    g_app->deliver_document_committed("main");
    EXPECT_EQ(open_files_in(folder), 0);
}

// A web view that commits a new document ends its transfers: their files are
// closed and their tickets void. Another web view's new document leaves them be.
TEST_P(SaveDownload, BulkTransfersEndWithTheirDocument) {
    // The transfer's life is the bridge's, whatever file holds its bytes; its open
    // file is watched in the Downloads folder, where unnamed files live.
    if (GetParam() != zelvora::PendingFiles::Unnamed) GTEST_SKIP() << "watched through the unnamed file";
    const fs::path folder = default_downloads();
    const Bytes content = some_bytes(2 * rt::kBulkPiece, 12);
    const std::string ticket = ask_bulk(kBulkPage, "a.bin", content.size()).at("ticket");
    EXPECT_EQ(post_bulk(ticket, 0, piece_of(content, 0)), json({{"more", true}}));
    g_app->deliver_document_committed("splash");
    EXPECT_EQ(open_files_in(folder), 1);
    const std::string other = ask_bulk(kBulkPage, "b.bin", content.size()).at("ticket");
    EXPECT_EQ(open_files_in(folder), 2);
    g_app->deliver_document_committed("main");
    EXPECT_EQ(open_files_in(folder), 0);
    const json no_ticket = {{"err", "bulk bytes without a valid ticket"}};
    EXPECT_EQ(post_bulk(ticket, 1, piece_of(content, 1)), no_ticket);
    EXPECT_EQ(post_bulk(other, 0, piece_of(content, 0)), no_ticket);
    EXPECT_EQ(entries(folder), std::vector<std::string>{});
}

// A transfer whose bytes stop coming ends once the idle limit has passed: its file
// is closed and later pieces find no ticket.
TEST_P(SaveDownload, BulkTransfersWithoutBytesEndAfterTheIdleLimit) {
    // The transfer's life is the bridge's, whatever file holds its bytes; its open
    // file is watched in the Downloads folder, where unnamed files live.
    if (GetParam() != zelvora::PendingFiles::Unnamed) GTEST_SKIP() << "watched through the unnamed file";
    const fs::path folder = default_downloads();
    const Bytes content = some_bytes(2 * rt::kBulkPiece, 13);
    const std::string ticket = ask_bulk(kBulkPage, "stalled.bin", content.size()).at("ticket");
    EXPECT_EQ(post_bulk(ticket, 0, piece_of(content, 0)), json({{"more", true}}));
    EXPECT_EQ(open_files_in(folder), 1);
    while (open_files_in(folder) > 0) g_main_context_iteration(nullptr, TRUE);
    EXPECT_EQ(post_bulk(ticket, 1, piece_of(content, 1)), json({{"err", "bulk bytes without a valid ticket"}}));
    EXPECT_EQ(entries(folder), std::vector<std::string>{});
}

}  // namespace

int main(int argc, char** argv) {
    apptest::prepare_environment();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
