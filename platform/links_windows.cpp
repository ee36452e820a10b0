#include "platform/links.h"

#include "platform/errors.h"
#include "platform/utf16.h"

#include <windows.h>

#include <shellapi.h>

namespace platform {

Result<void> open_url(std::string const& url) {
    std::wstring const address = to_utf16(url);
    SHELLEXECUTEINFOW execute{};
    execute.cbSize = sizeof execute;
    // No error dialog of the shell's own: the caller reports the failure. NOASYNC because the
    // calling thread may return to its message loop before a DDE conversation would end.
    execute.fMask = SEE_MASK_FLAG_NO_UI | SEE_MASK_NOASYNC;
    execute.lpVerb = L"open";
    execute.lpFile = address.c_str();
    execute.nShow = SW_SHOWNORMAL;
    if (!::ShellExecuteExW(&execute))
        return last_os_error();
    return {};
}

} // namespace platform
