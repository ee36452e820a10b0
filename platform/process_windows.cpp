#include "platform/process.h"

#include "platform/errors.h"
#include "platform/handles_windows.h"

#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

namespace platform {

Result<void> start_process(std::filesystem::path const& executable, std::filesystem::path const& working_folder) {
    // The command line is the path in double quotes and nothing else, so a path with spaces is
    // still one argument. CreateProcessW may write into it, so it is a buffer of our own.
    std::wstring command_line = L"\"" + executable.native() + L"\"";

    // The game inherits the launcher's standard input, output and error, and nothing else: the
    // launcher's files and curl's sockets are none of its business, and an inherited handle to
    // the update lock or the archive would outlive the launcher in the game. Only an explicit
    // handle list narrows what bInheritHandles passes on; the system's own list of every
    // inheritable handle is never used. A handle in the list must be inheritable, so the ones
    // that are not are passed as inheritable duplicates, closed again once the game has them.
    OwnedHandle duplicates[3];
    HANDLE standard[3] = {};
    std::vector<HANDLE> inherited;
    DWORD const which[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    for (int i = 0; i < 3; ++i) {
        HANDLE const own = ::GetStdHandle(which[i]);
        DWORD flags = 0;
        // A GUI process often has none, or a value the system no longer knows.
        if (own == nullptr || own == INVALID_HANDLE_VALUE || !::GetHandleInformation(own, &flags))
            continue;
        HANDLE passed = own;
        if ((flags & HANDLE_FLAG_INHERIT) == 0) {
            // One handle behind two streams (output and error to one file) gets one duplicate.
            HANDLE shared = nullptr;
            for (int j = 0; j < i; ++j)
                if (standard[j] && ::GetStdHandle(which[j]) == own)
                    shared = standard[j];
            if (shared) {
                passed = shared;
            } else {
                HANDLE duplicate = nullptr;
                if (!::DuplicateHandle(::GetCurrentProcess(), own, ::GetCurrentProcess(), &duplicate, 0, TRUE,
                                       DUPLICATE_SAME_ACCESS))
                    continue;
                duplicates[i] = OwnedHandle{value_of(duplicate)};
                passed = duplicate;
            }
        }
        standard[i] = passed;
        // The list takes each handle once.
        if (std::find(inherited.begin(), inherited.end(), passed) == inherited.end())
            inherited.push_back(passed);
    }

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup.StartupInfo;
    std::vector<unsigned char> attribute_memory;
    struct AttributeList {
        LPPROC_THREAD_ATTRIBUTE_LIST list = nullptr;
        ~AttributeList() {
            if (list)
                ::DeleteProcThreadAttributeList(list);
        }
    } attributes;
    DWORD creation_flags = 0;
    if (!inherited.empty()) {
        SIZE_T size = 0;
        ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        attribute_memory.resize(size);
        auto* const list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attribute_memory.data());
        if (!::InitializeProcThreadAttributeList(list, 1, 0, &size))
            return last_os_error();
        attributes.list = list;
        if (!::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                         inherited.size() * sizeof(HANDLE), nullptr, nullptr))
            return last_os_error();
        startup.lpAttributeList = list;
        startup.StartupInfo.cb = sizeof startup;
        startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
        startup.StartupInfo.hStdInput = standard[0];
        startup.StartupInfo.hStdOutput = standard[1];
        startup.StartupInfo.hStdError = standard[2];
        creation_flags = EXTENDED_STARTUPINFO_PRESENT;
    }

    PROCESS_INFORMATION process{};
    // The environment (null) and everything else are the system's defaults.
    BOOL const inherit = inherited.empty() ? FALSE : TRUE;
    if (!::CreateProcessW(executable.c_str(), command_line.data(), nullptr, nullptr, inherit, creation_flags, nullptr,
                          working_folder.c_str(), &startup.StartupInfo, &process))
        return last_os_error();
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    return {};
}

} // namespace platform
