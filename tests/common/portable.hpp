// Test helpers that work the same on POSIX systems and on Windows: a scratch folder, an
// environment variable set for a scope, and the owner-only check (modes 0600 / 0700 on POSIX,
// the owner-only DACL on Windows).
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#include "support/crypto.hpp"

#ifdef _WIN32
#include "support/windows_acl.hpp"
#endif

namespace test_support {

// A fresh folder under the system temporary directory, removed with its content at the end.
class TemporaryFolder {
  public:
    explicit TemporaryFolder(const std::string& prefix = "qvix-test-") {
        for (int attempt = 0; attempt < 8; ++attempt) {
            const std::filesystem::path candidate =
                std::filesystem::temp_directory_path() / (prefix + support::crypto::random_hex(8));
            if (std::filesystem::create_directory(candidate)) {
                path_ = std::filesystem::canonical(candidate);
                return;
            }
        }
        throw std::runtime_error("no temporary folder could be created");
    }
    ~TemporaryFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

// Sets (or, with nullopt, removes) an environment variable of this process.
inline void set_environment(const char* name, const std::optional<std::string>& value) {
#ifdef _WIN32
    // An empty value removes the variable on Windows.
    (void)::_putenv_s(name, value ? value->c_str() : "");
#else
    if (value) {
        ::setenv(name, value->c_str(), 1);
    } else {
        ::unsetenv(name);
    }
#endif
}

// Sets an environment variable for the life of the object, then puts the old value back.
class ScopedEnvironment {
  public:
    ScopedEnvironment(const char* name, const std::optional<std::string>& value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            old_ = old;
        }
        set_environment(name, value);
    }
    ~ScopedEnvironment() { set_environment(name_, old_); }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

  private:
    const char* name_;
    std::optional<std::string> old_;
};

#ifdef _WIN32
// True when the Windows program runs under Wine (whose ntdll names its own version), for the
// few checks where Wine behaves unlike Windows; each such place says how.
inline bool running_under_wine() {
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}
#endif

// True when only the owner may use `path`: mode 0700 (folder) or 0600 (file) on POSIX systems,
// a protected DACL naming no other account on Windows.
inline bool is_owner_only(const std::filesystem::path& path) {
#ifdef _WIN32
    return support::windows_acl::is_owner_only(path);
#else
    namespace fs = std::filesystem;
    const fs::perms mode = fs::status(path).permissions() & fs::perms::mask;
    return fs::is_directory(path) ? mode == fs::perms::owner_all
                                  : mode == (fs::perms::owner_read | fs::perms::owner_write);
#endif
}

}  // namespace test_support
