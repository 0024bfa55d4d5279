// One workload of the power-cut tests, run as a process of its own so that the harness can
// preload its sync-point library into it (sync_cut.cpp) and kill it at any sync point. Each
// command does one operation through the node's own code, on the disk under test, and then
// appends "done" to the acknowledgement file, which lies outside that disk: what the platform
// or the owner would have been told once the operation returned.
//
//   store DIR ID SIZE SEED SEGMENTED ACK   receives a blob into the vault as the node does
//   delete DIR ID ACK                      deletes a blob from the vault
//   open DIR ACK                           opens the vault's index (carrying an older one over)
//   history DIR AT ACK                     records one history sample and writes the file
//   download DIR URL SHA256 SIZE ACK       downloads an update package (CA from the environment)
//   notifications DIR ALERTS ACK           writes the notifications' record, ALERTS alerts told
//   blocked DIR VERSION ACK                records VERSION as a blocked update (its folder from
//                                          the environment)
//
// Exit status 0 once acknowledged, 1 when the operation failed, 2 for a malformed command.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "workload_steps.hpp"

namespace fs = std::filesystem;

namespace {

void acknowledge(const fs::path& ack_file) {
    const int fd = ::open(ack_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, "done\n", 5) != 5)
        throw std::runtime_error("cannot write the acknowledgement " + ack_file.string());
    ::close(fd);
}

int run(const std::vector<std::string>& args) {
    const std::string& command = args.at(0);
    const fs::path dir = args.at(1);
    if (command == "store" && args.size() == 7) {
        power_cut::store_blob(dir, args[2], std::stoul(args[3]),
                              static_cast<unsigned>(std::stoul(args[4])), args[5] == "1");
    } else if (command == "delete" && args.size() == 4) {
        power_cut::open_vault(dir).delete_blob(args[2]);
    } else if (command == "open" && args.size() == 3) {
        (void)power_cut::open_vault(dir).has_blob("any");
    } else if (command == "history" && args.size() == 4) {
        power_cut::record_history(dir, std::stod(args[2]));
    } else if (command == "download" && args.size() == 6) {
        (void)power_cut::download_package(dir, args[2], args[3], std::stoull(args[4]));
    } else if (command == "notifications" && args.size() == 4) {
        power_cut::save_notifications(dir, std::stoi(args[2]));
    } else if (command == "blocked" && args.size() == 4) {
        power_cut::block_update(args[2]);
    } else {
        std::fprintf(stderr, "power_cut_workload: unknown or malformed command\n");
        return 2;
    }
    acknowledge(args.back());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: power_cut_workload COMMAND DIR ... ACK\n");
        return 2;
    }
    try {
        return run(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "power_cut_workload: %s\n", failure.what());
        return 1;
    }
}
