/*
 * Gives the updater tests real files, signatures, certificates and an HTTPS server by running
 * outside programs. The signing, certificate and archive helpers go through run(), which starts a
 * child with spawn(), feeds and drains its pipes and waits for it; a non-zero status becomes an
 * exception. Server uses spawn() directly, because its child has to stay alive until the
 * destructor stops it. Pipes are opened close-on-exec, so a child keeps only the ends that were
 * copied onto its standard streams, and end of file arrives when it should.
 */
#include "harness.hpp"

#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace updater_test {

const Tools& tools() {
    // The values are matched to the fields of Tools by position, so the two orders must change
    // together.
    static const Tools t{ZELVORA_TEST_MINISIGN, ZELVORA_TEST_OPENSSL, ZELVORA_TEST_PYTHON,
                         ZELVORA_TEST_TAR,      ZELVORA_TEST_SERVER,  ZELVORA_TEST_MAKE_ARCHIVE,
                         ZELVORA_TEST_RELEASE_PROGRAM};
    return t;
}

fs::path loaded_library(const std::string& part) {
    struct Search {
        std::string part;
        fs::path found;
    } search{part, {}};
    // A lambda without captures is needed to pass as a C callback, so the search travels through
    // the data pointer. Returning 1 ends the walk, which makes the first match win.
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            auto* s = static_cast<Search*>(data);
            if (info->dlpi_name && std::string_view(info->dlpi_name).find(s->part) != std::string_view::npos) {
                s->found = info->dlpi_name;
                return 1;
            }
            return 0;
        },
        &search);
    return search.found;
}

TempDir::TempDir() {
    // mkdtemp writes the chosen name over the six X characters in place, so it needs a writable
    // buffer, and path_ may be set only afterwards.
    std::string pattern = (fs::temp_directory_path() / "zelvora-updater-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    // The error_code overloads keep exceptions out of the destructor. The iterator enters a folder
    // on the increment after visiting it, so the permissions are widened before its content is
    // read. Symbolic links are passed over because changing permissions would follow them to
    // targets outside this folder.
    std::error_code ec;
    // Tests may leave read-only folders behind; make them writable again first.
    for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (it->is_directory(ec) && !it->is_symlink(ec))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

namespace {

// Starts argv[0], which must be a path since execv does not search PATH. A descriptor of -1 means
// /dev/null, and standard error is always discarded. The args pointers refer to the strings in
// argv and are built before the fork, leaving the child only system calls to make.
pid_t spawn(const std::vector<std::string>& argv, int in_fd, int out_fd) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        if (in_fd >= 0) dup2(in_fd, 0);
        else {
            int null_in = open("/dev/null", O_RDONLY | O_CLOEXEC);
            dup2(null_in, 0);
        }
        int null_out = open("/dev/null", O_WRONLY | O_CLOEXEC);
        dup2(out_fd >= 0 ? out_fd : null_out, 1);
        dup2(null_out, 2);
        execv(args[0], args.data());
        // Reached only when execv failed. _exit skips the exit handlers and buffered output copied
        // from the parent; run() then reports 127.
        _exit(127);
    }
    return pid;
}

}  // namespace

int run(const std::vector<std::string>& argv, std::string* out, const std::string& input) {
    int out_pipe[2] = {-1, -1};
    int in_pipe[2] = {-1, -1};
    if (out && pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    if (!input.empty() && pipe2(in_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_t pid = spawn(argv, in_pipe[0], out_pipe[1]);
    if (in_pipe[0] >= 0) {
        close(in_pipe[0]);
        std::size_t done = 0;
        while (done < input.size()) {
            ssize_t n = write(in_pipe[1], input.data() + done, input.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        // Closing the write end is what tells the child that its input is complete; a program that
        // reads to the end would otherwise wait forever.
        close(in_pipe[1]);
    }
    if (out) {
        // While the parent held its own write end, the read below would never see end of file.
        close(out_pipe[1]);
        char buf[4096];
        ssize_t n;
        while ((n = read(out_pipe[0], buf, sizeof buf)) > 0) out->append(buf, static_cast<std::size_t>(n));
        close(out_pipe[0]);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal gives -1, which no exit status (0 to 255) can equal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A file that cannot be opened reads as an empty string, without an error.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const fs::path& p, const std::string& data) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << data;
}

// Three bytes form a 24-bit number that is cut into four 6-bit indexes: "Man" is 0x4D616E, giving
// 19, 22, 5 and 46, or "TWFu". A single left-over "M" gives 19 and 16, then padding: "TQ==". The
// casts to unsigned char keep bytes from 0x80 up from being sign-extended into the higher bits.
std::string base64(const std::string& bytes) {
    static constexpr char abc[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 | (unsigned char)bytes[i + 2];
        out += abc[v >> 18];
        out += abc[(v >> 12) & 63];
        out += abc[(v >> 6) & 63];
        out += abc[v & 63];
    }
    if (i + 1 == bytes.size()) {
        unsigned v = (unsigned char)bytes[i] << 16;
        out += abc[v >> 18];
        out += abc[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == bytes.size()) {
        unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8;
        out += abc[v >> 18];
        out += abc[(v >> 12) & 63];
        out += abc[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

std::string KeyPair::public_base64() const { return base64(read_file(public_file)); }

KeyPair make_key_pair(const fs::path& dir, const std::string& name) {
    KeyPair k{dir / (name + ".pub"), dir / (name + ".key")};
    // -W makes a secret key without a password, so neither this call nor a later signature has to
    // ask for one.
    if (run({tools().minisign, "-G", "-W", "-p", k.public_file, "-s", k.secret_file}) != 0)
        throw std::runtime_error("minisign -G failed");
    return k;
}

std::string sign_file(const KeyPair& key, const fs::path& file, bool legacy, const std::string& trusted_comment) {
    // The two forms get different file names, so signing one file both ways keeps both signatures.
    const fs::path sig = file.string() + (legacy ? ".legacy.minisig" : ".minisig");
    std::vector<std::string> argv{tools().minisign, "-S", "-s", key.secret_file, "-m", file, "-x", sig,
                                  "-t", trusted_comment};
    if (legacy) argv.insert(argv.begin() + 2, "-l");
    if (run(argv) != 0) throw std::runtime_error("minisign -S failed");
    return base64(read_file(sig));
}

Pki make_pki(const fs::path& dir) {
    Pki p{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
    const fs::path ca_key = dir / "ca.key", csr = dir / "server.csr", ext = dir / "server.ext";
    const auto& o = tools().openssl;
    write_file(ext, "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=critical,CA:FALSE\n"
                    "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n");
    // The order matters: the CA signs itself, the server's key and request are made, then the CA
    // signs the request with the extensions from ext. The chain stops at the first failure. -nodes
    // leaves the keys unencrypted, so nothing prompts, and the IP entry in ext is what matches the
    // address that url() uses.
    if (run({o, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
             ca_key, "-out", p.ca_cert, "-days", "2", "-subj", "/CN=Zelvora Updater Test CA", "-addext",
             "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"}) != 0 ||
        run({o, "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
             p.server_key, "-out", csr, "-subj", "/CN=localhost"}) != 0 ||
        run({o, "x509", "-req", "-in", csr, "-CA", p.ca_cert, "-CAkey", ca_key, "-CAcreateserial", "-out",
             p.server_cert, "-days", "2", "-extfile", ext}) != 0)
        throw std::runtime_error("openssl failed to make the test certificates");
    return p;
}

Server::Server(const fs::path& root, const Pki& pki, const fs::path& log) : log_(log) {
    int out_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_ = spawn({tools().python, tools().server_script, "--root", root, "--cert", pki.server_cert, "--key",
                  pki.server_key, "--log", log},
                 -1, out_pipe[1]);
    // With the parent's write end closed, a server that dies before printing its port ends the
    // loop below instead of blocking it.
    close(out_pipe[1]);
    std::string line;
    char c;
    while (read(out_pipe[0], &c, 1) == 1 && c != '\n') line += c;
    close(out_pipe[0]);
    // The first line of output is the port the server listens on. Since the constructor waits for
    // it, url() is usable as soon as the object exists.
    port_ = line.empty() ? 0 : std::stoi(line);
    if (port_ == 0) throw std::runtime_error("the update server did not start");
}

Server::~Server() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
}

std::string Server::url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<std::string> Server::requests() const {
    std::vector<std::string> out;
    std::istringstream in(read_file(log_));
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(line);
    return out;
}

std::string release_program() { return read_file(tools().release_program); }

void make_release_archive(const fs::path& stage, const std::string& program, std::size_t payload_bytes,
                          const fs::path& archive) {
    const fs::path app = stage / "Zelvora.app";
    fs::create_directories(app / "bin");
    fs::create_directories(app / "share");
    write_file(app / "bin" / "zelvora", program);
    fs::permissions(app / "bin" / "zelvora", fs::perms(0755));
    std::string payload;
    // i is converted to unsigned, so the product wraps at 2^32: the lines run 0, 2654435761,
    // 1013904226 and so on. The content is the same on each run, yet varied enough that gzip
    // cannot shrink it as it would a repeated line. The last line may carry the size a few bytes
    // past payload_bytes.
    for (int i = 0; payload.size() < payload_bytes; ++i) payload += std::to_string(i * 2654435761u) + "\n";
    write_file(app / "share" / "payload", payload);
    if (run({tools().tar, "-czf", archive, "-C", stage, "Zelvora.app"}) != 0) throw std::runtime_error("tar failed");
}

}  // namespace updater_test
