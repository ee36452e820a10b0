// Waits for a top-level window with the given title ("Error", the launcher's, when none is given)
// and writes what it shows, one control a line ("class<TAB>text", line breaks as \n), after a first
// line with the number of such windows and one with the title. Exits 1 when none appears within a
// minute.
// Usage: dialog_probe [TITLE]
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::string utf8(std::wstring const& text) {
    int const length = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, out.data(), length, nullptr, nullptr);
    out.resize(out.size() - 1);
    std::string escaped;
    for (char c : out) {
        if (c == '\n')
            escaped += "\\n";
        else if (c != '\r')
            escaped += c;
    }
    return escaped;
}

std::wstring text_of(HWND window) {
    std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(window)) + 1, L'\0');
    text.resize(static_cast<std::size_t>(GetWindowTextW(window, text.data(), static_cast<int>(text.size()))));
    return text;
}

std::wstring class_of(HWND window) {
    wchar_t name[256] = {};
    GetClassNameW(window, name, 256);
    return name;
}

struct Search {
    std::string title;
    std::vector<HWND> found;
};

std::vector<HWND> windows_titled(std::string const& title) {
    Search search{title, {}};
    EnumWindows(
        [](HWND window, LPARAM context) -> BOOL {
            auto* wanted = reinterpret_cast<Search*>(context);
            if (IsWindowVisible(window) && utf8(text_of(window)) == wanted->title)
                wanted->found.push_back(window);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

} // namespace

int main(int argc, char** argv) {
    std::string const title = argc > 1 ? argv[1] : "Error";
    std::vector<HWND> windows;
    for (int i = 0; i < 600 && windows.empty(); ++i) {
        Sleep(100);
        windows = windows_titled(title);
    }
    if (windows.empty()) {
        std::fprintf(stderr, "no window titled \"%s\" appeared\n", title.c_str());
        return 1;
    }
    // Give the dialog the moment it takes to lay out its controls.
    Sleep(500);
    std::printf("windows\t%zu\n", windows_titled(title).size());
    std::printf("title\t%s\n", utf8(text_of(windows.front())).c_str());
    EnumChildWindows(
        windows.front(),
        [](HWND child, LPARAM) -> BOOL {
            if (IsWindowVisible(child))
                std::printf("%s\t%s\n", utf8(class_of(child)).c_str(), utf8(text_of(child)).c_str());
            return TRUE;
        },
        0);
    std::fflush(stdout);
    return 0;
}
