// Real parts for the updater tests and benchmark: temporary folders, child
// processes, a CA and server certificate made with the openssl tool, minisign key
// pairs and signatures made with the minisign tool, and the local HTTPS server.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace updater_test {

namespace fs = std::filesystem;

struct Tools {
    std::string minisign, openssl, python, tar, server_script, archive_script;
    std::string release_program;  // a real program for this machine (release_program.c)
};
// From the compile definitions the build sets.
const Tools& tools();

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Runs a program to its end; standard output into *out when given. Returns the exit status.
int run(const std::vector<std::string>& argv, std::string* out = nullptr, const std::string& input = {});

std::string read_file(const fs::path& p);
void write_file(const fs::path& p, const std::string& data);
std::string base64(const std::string& bytes);

struct KeyPair {
    fs::path public_file, secret_file;
    std::string public_base64() const;  // the configuration's form of the key
};
KeyPair make_key_pair(const fs::path& dir, const std::string& name);

// The trusted comment of a release signature: it names the version signed for.
inline const std::string kReleaseComment = "zelvora release version:1.0.9";

// Base64 of the signature file minisign makes for `file` (legacy: the older "Ed" form).
std::string sign_file(const KeyPair& key, const fs::path& file, bool legacy = false,
                      const std::string& trusted_comment = kReleaseComment);

// The file of a shared library this process has loaded whose name holds `part`
// ("libsodium.so"); empty when there is none.
fs::path loaded_library(const std::string& part);

// The bytes of the tools' release program: what a release bundle holds as bin/zelvora.
std::string release_program();

// Stages a release bundle `<stage>/Zelvora.app` (bin/zelvora with `program`, and
// share/payload of at least `payload_bytes`, enough for many download chunks) and
// packs it with tar into `archive`.
void make_release_archive(const fs::path& stage, const std::string& program, std::size_t payload_bytes,
                          const fs::path& archive);

struct Pki {
    fs::path ca_cert, server_cert, server_key;
};
// A CA and a certificate it issued for 127.0.0.1 and localhost.
Pki make_pki(const fs::path& dir);

// The update server serving `root`; stopped when destroyed.
class Server {
public:
    Server(const fs::path& root, const Pki& pki, const fs::path& log);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
    int port() const { return port_; }
    std::string url(const std::string& path) const;  // "https://127.0.0.1:<port>" + path
    // The requests received so far, one JSON text each.
    std::vector<std::string> requests() const;

private:
    pid_t pid_ = -1;
    int port_ = 0;
    fs::path log_;
};

}  // namespace updater_test
