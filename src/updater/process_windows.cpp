// Process operations on Windows: the native processor architecture, OpenProcess, and
// CreateProcessW starts that pass on only the null device's handle.
#ifdef _WIN32

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <system_error>

#include "updater/process.hpp"

namespace updater {

namespace {

// Converts in two passes: the call with a null output returns the number of UTF-16 units, the
// second fills a string of that size. The length is passed explicitly, so no terminator is
// counted.
std::wstring widen(const std::string& text) {
    // MultiByteToWideChar treats a length of 0 as an error, so empty text is answered here.
    if (text.empty()) {
        return L"";
    }
    const int size =
        ::MultiByteToWideChar(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0);
    // A failed conversion reports 0 and yields an empty string rather than an exception.
    std::wstring wide(static_cast<std::size_t>(size > 0 ? size : 0), L'\0');
    if (size > 0) {
        ::MultiByteToWideChar(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), wide.data(),
                              size);
    }
    return wide;
}

// One argument quoted so that the C runtime's command-line parser reads it back unchanged.
std::wstring quote_argument(const std::wstring& argument) {
    // An empty argument still needs quotes, or it would vanish from the line. Backslashes alone
    // need none: the parser takes them literally unless a quote follows.
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        return argument;
    }
    std::wstring quoted = L"\"";
    // The loop has no condition of its own; it ends through the break once the trailing
    // backslashes are counted, which also keeps `*it` from being read at the end.
    for (auto it = argument.begin();; ++it) {
        std::size_t backslashes = 0;
        while (it != argument.end() && *it == L'\\') {
            ++it;
            ++backslashes;
        }
        if (it == argument.end()) {
            // These backslashes come just before the closing quote, so they are doubled to keep it
            // from being escaped: `a b\` becomes `"a b\\"`.
            quoted.append(backslashes * 2, L'\\');
            break;
        }
        if (*it == L'"') {
            // Each backslash before a quote is doubled and one more escapes the quote itself: one
            // backslash and a quote become three backslashes and a quote.
            quoted.append(backslashes * 2 + 1, L'\\');
        } else {
            quoted.append(backslashes, L'\\');
        }
        quoted.push_back(*it);
    }
    quoted.push_back(L'"');
    return quoted;
}

std::wstring command_line(const std::vector<std::string>& command) {
    std::wstring line;
    for (const std::string& argument : command) {
        if (!line.empty()) {
            line.push_back(L' ');
        }
        line += quote_argument(widen(argument));
    }
    return line;
}

std::system_error start_error(DWORD error, const std::string& program) {
    return std::system_error(static_cast<int>(error), std::system_category(),
                             "Démarrage impossible de " + program);
}

// Win32 calls fail with two different values: CreateFileW gives INVALID_HANDLE_VALUE, OpenProcess
// and CreateJobObjectW give null. Since unique_ptr only skips null, the other value must be
// filtered here.
struct HandleCloser {
    void operator()(HANDLE handle) const {
        if (handle != nullptr && handle != INVALID_HANDLE_VALUE) {
            ::CloseHandle(handle);
        }
    }
};
using OwnedHandle = std::unique_ptr<void, HandleCloser>;

// Starts `command` with the null device as its standard handles and no other inherited
// handle. The caller owns the returned process and thread handles.
PROCESS_INFORMATION start_process(const std::vector<std::string>& command,
                                  const std::filesystem::path& cwd, DWORD flags) {
    if (command.empty() || command.front().empty()) {
        throw start_error(ERROR_FILE_NOT_FOUND, "");
    }
    // TRUE makes the handle inheritable, which a handle must be to appear in the attribute list
    // below.
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    OwnedHandle null_device(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                          OPEN_EXISTING, 0, nullptr));
    if (null_device.get() == INVALID_HANDLE_VALUE) {
        throw start_error(::GetLastError(), command.front());
    }

    // This first call is expected to fail; it only reports how many bytes a list with one
    // attribute needs.
    SIZE_T list_size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
    std::unique_ptr<char[]> list_storage(new char[list_size]);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_storage.get());
    if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &list_size)) {
        throw start_error(::GetLastError(), command.front());
    }
    // Declared after the storage and once the list is initialized, so that on every exit the list
    // is deleted before its memory is freed.
    struct ListCleanup {
        LPPROC_THREAD_ATTRIBUTE_LIST list;
        ~ListCleanup() { ::DeleteProcThreadAttributeList(list); }
    } cleanup{attributes};
    // The attribute list keeps a pointer to this array, not a copy, so the array must still exist
    // when CreateProcessW runs.
    HANDLE inherited[] = {null_device.get()};
    if (!::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                     sizeof inherited, nullptr, nullptr)) {
        throw start_error(::GetLastError(), command.front());
    }

    STARTUPINFOEXW startup{};
    // The size is that of the extended structure, as EXTENDED_STARTUPINFO_PRESENT requires.
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    // A detached process has no console: its standard input is the null device too.
    startup.StartupInfo.hStdInput = null_device.get();
    startup.StartupInfo.hStdOutput = null_device.get();
    startup.StartupInfo.hStdError = null_device.get();
    startup.lpAttributeList = attributes;

    // Not const, because CreateProcessW may write into the command-line buffer.
    std::wstring line = command_line(command);
    const std::wstring directory = cwd.wstring();
    PROCESS_INFORMATION process{};
    // Inheritance must be TRUE for the standard handles to reach the child; the attribute list
    // then narrows it to the null device. With no application name, the program is the first token
    // of the line, hence the quoting of paths with spaces. An empty directory means the caller's
    // current one.
    if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE,
                          flags | EXTENDED_STARTUPINFO_PRESENT, nullptr,
                          directory.empty() ? nullptr : directory.c_str(), &startup.StartupInfo,
                          &process)) {
        throw start_error(::GetLastError(), command.front());
    }
    return process;
}

}  // namespace

// Uses the native query, so that a 32-bit build on x64 Windows reports AMD64 rather than x86. An
// architecture without a case gives an empty machine name.
HostSystem _host_system() {
    SYSTEM_INFO info{};
    ::GetNativeSystemInfo(&info);
    switch (info.wProcessorArchitecture) {
        case PROCESSOR_ARCHITECTURE_AMD64:
            return HostSystem{"Windows", "AMD64"};
        case PROCESSOR_ARCHITECTURE_ARM64:
            return HostSystem{"Windows", "ARM64"};
        case PROCESSOR_ARCHITECTURE_INTEL:
            return HostSystem{"Windows", "x86"};
        default:
            return HostSystem{"Windows", ""};
    }
}

long long current_process_id() {
    return static_cast<long long>(::GetCurrentProcessId());
}

bool process_exists(long long pid) {
    // Process ids are 32-bit. Without this range test the cast would wrap, and 4294967300 would be
    // looked up as process 4.
    if (pid <= 0 || pid > 0xFFFFFFFFLL) {
        return false;
    }
    OwnedHandle process(::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                                      static_cast<DWORD>(pid)));
    if (process.get() == nullptr) {
        // Access denied: the process exists but belongs to someone else.
        return ::GetLastError() == ERROR_ACCESS_DENIED;
    }
    // A process object can outlive its process while a handle to it stays open, so opening it
    // proves nothing. A wait of zero milliseconds times out only if the process is still running.
    return ::WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT;
}

// Closing both handles does not stop the child; it only gives up this process's hold on it. The
// returned id is therefore informative: Windows may reuse it once the child has ended.
long long _spawn_detached(const std::vector<std::string>& command,
                          const std::filesystem::path& cwd) {
    PROCESS_INFORMATION process =
        start_process(command, cwd, DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP);
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    return static_cast<long long>(process.dwProcessId);
}

// Replaces argv[0] with the executable and keeps the rest: {"old", "--x"} becomes {executable,
// "--x"}. If the start throws, the exit is not reached and the current process goes on.
void restart_in_place(const std::filesystem::path& executable,
                      const std::vector<std::string>& argv) {
    std::vector<std::string> command = {executable.string()};
    if (!argv.empty()) {
        command.insert(command.end(), argv.begin() + 1, argv.end());
    }
    (void)_spawn_detached(command, executable.parent_path());
    // _Exit runs no destructors or atexit handlers and need not flush C streams, so buffered
    // output is written out first.
    std::fflush(nullptr);
    std::_Exit(0);
}

bool run_with_time_limit(const std::vector<std::string>& command, const std::filesystem::path& cwd,
                         std::chrono::seconds limit) {
    // A job object holds the command and whatever it starts, so that stopping it stops all.
    OwnedHandle job(::CreateJobObjectW(nullptr, nullptr));
    if (job.get() == nullptr) {
        throw start_error(::GetLastError(), command.empty() ? "" : command.front());
    }
    // Started suspended so that it joins the job before running its first instruction; otherwise
    // it could start a child outside the job.
    PROCESS_INFORMATION process =
        start_process(command, cwd, CREATE_SUSPENDED | CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP);
    OwnedHandle process_handle(process.hProcess);
    OwnedHandle thread_handle(process.hThread);
    ::AssignProcessToJobObject(job.get(), process.hProcess);
    ::ResumeThread(process.hThread);

    const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
    if (::WaitForSingleObject(process.hProcess, static_cast<DWORD>(milliseconds)) ==
        WAIT_OBJECT_0) {
        // True means only that the command ended in time, whatever its exit code. The job has no
        // kill-on-close limit, so closing its handle does not end processes the command left
        // behind.
        return true;
    }
    ::TerminateJobObject(job.get(), 1);
    ::WaitForSingleObject(process.hProcess, INFINITE);
    // Termination is asynchronous; the wait just above makes sure the command itself is gone
    // before the caller hears of the timeout.
    return false;
}

}  // namespace updater

#endif  // _WIN32
