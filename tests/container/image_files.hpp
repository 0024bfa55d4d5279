// The container images that scripts/make-image made (scripts/test --image, in
// QUARVIX_IMAGE_DIR), read as their archives hold them: the OCI archive's layout unpacked, its
// index, each image's manifest, configuration and layer listing; and a podman of the test's
// own to load and run them (its storage, run and temporary folders in the test's folder:
// storage driver vfs, cgroup manager cgroupfs, runtime runc, explicit resource limits; nothing
// of /etc is used or changed).
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "release/debian_shell.hpp"
#include "support/json_values.hpp"

namespace image_test {

namespace fs = std::filesystem;
using release_test::file_text;
using release_test::run_shell;
using release_test::shell_quoted;
using release_test::ShellRun;
using support::Json;

inline std::string image_version() {
    return QUARVIX_SOFTWARE_VERSION;
}
inline fs::path image_dir() {
    return QUARVIX_IMAGE_DIR;
}
inline fs::path oci_archive(const std::string& version = image_version()) {
    return image_dir() / ("quarvix-server-" + version + "-image.oci.tar");
}
inline fs::path docker_archive(const std::string& arch, const std::string& version = image_version()) {
    return image_dir() / ("quarvix-server-" + version + "-image-linux-" + arch + ".docker.tar");
}
inline fs::path digests_file(const std::string& version = image_version()) {
    return image_dir() / ("quarvix-server-" + version + "-image.digests");
}

// The OCI layout of an archive, unpacked.
class UnpackedLayout {
  public:
    UnpackedLayout(const fs::path& archive, const fs::path& where) : root_(where) {
        fs::create_directories(root_);
        unpacked_ = run_shell("tar -C " + shell_quoted(root_) + " -xf " + shell_quoted(archive));
    }
    const ShellRun& unpacked() const { return unpacked_; }
    fs::path blob(const std::string& digest) const {
        return root_ / "blobs" / "sha256" / digest.substr(digest.find(':') + 1);
    }
    Json json(const fs::path& file) const {
        return Json::parse(file_text(file), nullptr, false);
    }
    Json top_index() const { return json(root_ / "index.json"); }
    Json blob_json(const std::string& digest) const { return json(blob(digest)); }

  private:
    fs::path root_;
    ShellRun unpacked_;
};

// One member of a layer, as `tar tvz` lists it.
struct LayerEntry {
    char type = '?';  // '-' file, 'd' folder, 'l' link
    std::string mode;  // "rwxr-xr-x"
    std::string owner;  // "0/0"
    std::string name;   // without a leading "./"
};

inline std::vector<LayerEntry> layer_entries(const fs::path& layer) {
    std::vector<LayerEntry> entries;
    const ShellRun listed =
        run_shell("LC_ALL=C tar --numeric-owner -tvzf " + shell_quoted(layer));
    std::size_t start = 0;
    while (start < listed.output.size()) {
        std::size_t end = listed.output.find('\n', start);
        if (end == std::string::npos) {
            end = listed.output.size();
        }
        const std::string line = listed.output.substr(start, end - start);
        start = end + 1;
        // "drwxr-xr-x 0/0 0 2027-01-05 04:08 ./etc/" and "... ./a -> b" for a link.
        std::vector<std::string> fields;
        std::size_t at = 0;
        for (int field = 0; field < 5 && at < line.size(); ++field) {
            const std::size_t space = line.find(' ', at);
            fields.push_back(line.substr(at, space - at));
            at = line.find_first_not_of(' ', space);
        }
        if (fields.size() < 5 || at == std::string::npos) {
            continue;
        }
        std::string name = line.substr(at);
        if (const std::size_t arrow = name.find(" -> "); arrow != std::string::npos) {
            name = name.substr(0, arrow);
        }
        if (name.rfind("./", 0) == 0) {
            name = name.substr(2);
        }
        while (!name.empty() && name.back() == '/') {
            name.pop_back();
        }
        if (name.empty() || name == ".") {
            continue;
        }
        entries.push_back({fields[0][0], fields[0].substr(1), fields[1], name});
    }
    return entries;
}

// A podman whose storage, state and configuration are all in `folder`.
class Podman {
  public:
    explicit Podman(const fs::path& folder) : folder_(folder) {
        fs::create_directories(folder_);
        std::ofstream(folder_ / "storage.conf")
            << "[storage]\ndriver = \"vfs\"\nrunroot = \"" << (folder_ / "run").string()
            << "\"\ngraphroot = \"" << (folder_ / "graph").string() << "\"\n";
        // Resource limits no higher than this process's own, which a container may not raise.
        const std::string limits = "\"nofile=" + limit_text(RLIMIT_NOFILE, 8192) +
                                   "\", \"nproc=" + limit_text(RLIMIT_NPROC, 4096) + "\"";
        std::ofstream(folder_ / "containers.conf")
            << "[containers]\ndefault_ulimits = [" << limits
            << "]\n[engine]\ncgroup_manager = \"cgroupfs\"\nruntime = \"runc\"\n"
            << "events_logger = \"file\"\nevents_logfile_path = \""
            << (folder_ / "events.log").string() << "\"\ntmp_dir = \""
            << (folder_ / "tmp").string() << "\"\nvolume_path = \""
            << (folder_ / "volumes").string() << "\"\nstatic_dir = \""
            << (folder_ / "static").string() << "\"\n";
    }

    static bool installed() { return run_shell("command -v podman").status == 0; }

    // `podman ARGUMENTS` (already quoted for sh), its output and status.
    ShellRun run(const std::string& arguments) const {
        return run_shell("CONTAINERS_STORAGE_CONF=" + shell_quoted(folder_ / "storage.conf") +
                         " CONTAINERS_CONF=" + shell_quoted(folder_ / "containers.conf") +
                         " podman " + arguments + " </dev/null");
    }

    // The image `podman load` named, from its "Loaded image: NAME" line; empty when it failed.
    std::string load(const fs::path& archive) const {
        const ShellRun loaded = run("load -q -i " + shell_quoted(archive));
        const std::string mark = "Loaded image: ";
        const std::size_t at = loaded.output.find(mark);
        if (loaded.status != 0 || at == std::string::npos) {
            return "";
        }
        std::string name = loaded.output.substr(at + mark.size());
        return name.substr(0, name.find_first_of("\n ,"));
    }

    // `podman inspect --format FORMAT NAME`, trimmed.
    std::string inspect(const std::string& name, const std::string& format) const {
        std::string text = run("inspect --format " + shell_quoted(format) + " " + shell_quoted(name)).output;
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
            text.pop_back();
        }
        return text;
    }

    // Why this machine runs no container, when a run's output says it refused one; nullopt
    // when the output names no refusal of the machine (a fault of the image, say).
    static std::optional<std::string> machine_refusal(const ShellRun& run) {
        for (const char* sign : {"OCI runtime", "OCI permission", "runc", "cgroup", "namespace",
                                 "operation not permitted", "permission denied"}) {
            std::string lower = run.output;
            std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
            std::string wanted = sign;
            std::transform(wanted.begin(), wanted.end(), wanted.begin(), ::tolower);
            if (lower.find(wanted) != std::string::npos) {
                return run.output;
            }
        }
        return std::nullopt;
    }

  private:
    static std::string limit_text(int resource, rlim_t most) {
        rlimit limit{};
        rlim_t value = most;
        if (::getrlimit(resource, &limit) == 0) {
            value = std::min({value, limit.rlim_cur, limit.rlim_max});
        }
        return std::to_string(value) + ":" + std::to_string(value);
    }

    fs::path folder_;
};

}  // namespace image_test
