// Reads the launcher executable's resources through Win32, as Explorer and the shell read them.
// Argument after googletest's own: the executable's path.
#include <gtest/gtest.h>
#include <windows.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Checks the launcher's executable from the outside, without running it. The main function below
// turns the one path argument into UTF-16 and stores it in g_executable before the tests start;
// the version test and the fixture's SetUp both read it. The version test asks the version API by
// path, while the ExecutableImage tests map the file afresh for each test and read icons, manifest
// and program headers from that mapping. Pointers into the mapping hold only until TearDown frees
// the module, so resource() hands out copies.
std::wstring g_executable;

// The pointer VerQueryValueW returns lies inside the block, so the text is copied out. An absent
// key yields "(missing)", which fails the caller's comparison with a readable value instead of
// reading through a null pointer.
std::wstring version_string(std::vector<BYTE> const& block, std::wstring const& path) {
    void* value = nullptr;
    UINT length = 0;
    if (!VerQueryValueW(block.data(), path.c_str(), &value, &length) || !value)
        return L"(missing)";
    // The length counts the terminating zero.
    std::wstring text(static_cast<wchar_t const*>(value));
    // For "0.1.0" the stored length is 6: five characters and the zero. The copy stops at the
    // first zero, so a zero embedded in the value would show up here as a mismatch.
    EXPECT_EQ(length, text.size() + 1) << std::string(path.begin(), path.end());
    return text;
}

TEST(LauncherResources, VersionResourceHoldsTheIdentityInTheNeutralUnicodeTable) {
    DWORD const size = GetFileVersionInfoSizeW(g_executable.c_str(), nullptr);
    // A size of zero means there is no version resource to read, so the test stops before asking
    // for its contents.
    ASSERT_GT(size, 0u);
    std::vector<BYTE> block(size);
    ASSERT_TRUE(GetFileVersionInfoW(g_executable.c_str(), 0, size, block.data()));

    struct Case {
        wchar_t const* name;
        wchar_t const* value;
    };
    Case const cases[] = {{L"CompanyName", L"fernhollow"},
                          {L"FileDescription", L"Tidewell Launcher"},
                          {L"FileVersion", L"0.1.0"},
                          {L"ProductName", L"Tidewell Launcher"},
                          {L"ProductVersion", L"0.1.0"}};
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.name, c.name + std::wcslen(c.name)));
        // The eight hex digits are the language followed by the code page, so CompanyName is
        // looked up as \StringFileInfo\000004B0\CompanyName. The same strings under another
        // language would come back as missing.
        EXPECT_EQ(version_string(block, std::wstring{L"\\StringFileInfo\\000004B0\\"} + c.name), c.value);
    }

    // One table only: language 0000, code page 04B0.
    void* translations = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", &translations, &length));
    // Each table is listed as two WORDs, four bytes. A second table would make this 8.
    ASSERT_EQ(length, 4u);
    auto const* pair = static_cast<WORD const*>(translations);
    EXPECT_EQ(pair[0], 0x0000);
    EXPECT_EQ(pair[1], 0x04B0);

    VS_FIXEDFILEINFO* fixed = nullptr;
    ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
    // The upper half of each DWORD holds the earlier part of the version: 0.1 is 0 << 16 | 1, and
    // the remaining 0.0 is zero.
    EXPECT_EQ(fixed->dwFileVersionMS, 0x00000001u);
    EXPECT_EQ(fixed->dwFileVersionLS, 0x00000000u);
    EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));
}

class ExecutableImage : public ::testing::Test {
protected:
    void SetUp() override {
        // These flags map the file without running its code or loading its imports. The image
        // layout also lets the import test add relative virtual addresses straight to the base.
        m_module =
            LoadLibraryExW(g_executable.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
        ASSERT_NE(m_module, nullptr);
    }
    void TearDown() override { FreeLibrary(m_module); }

    // Takes the type first and the name second, the reverse of FindResourceW. A resource that is
    // not there gives an empty string, which the callers' size and emptiness assertions catch. The
    // size is passed explicitly because the data is binary and may hold zeros.
    std::string resource(LPCWSTR type, LPCWSTR name) {
        HRSRC const found = FindResourceW(m_module, name, type);
        if (!found)
            return {};
        HGLOBAL const loaded = LoadResource(m_module, found);
        auto const* bytes = static_cast<char const*>(LockResource(loaded));
        return std::string(bytes, SizeofResource(m_module, found));
    }

    HMODULE m_module = nullptr;
};

#pragma pack(push, 2)
// One image's entry in an icon group, 14 bytes long. With default alignment the compiler would pad
// it to 16, and every entry after the first would be read from the wrong offset. The id names the
// RT_ICON resource that holds the image.
struct GroupIconEntry {
    BYTE width;
    BYTE height;
    BYTE colours;
    BYTE reserved;
    WORD planes;
    WORD bits;
    DWORD bytes;
    WORD id;
};
#pragma pack(pop)

TEST_F(ExecutableImage, OneIconGroupWithFourImagesThe256OneAsPng) {
    std::vector<std::wstring> groups;
    EnumResourceNamesW(
        m_module, MAKEINTRESOURCEW(14), // RT_GROUP_ICON
        [](HMODULE, LPCWSTR, LPWSTR name, LONG_PTR found) -> BOOL {
            auto* list = reinterpret_cast<std::vector<std::wstring>*>(found);
            // A resource name may be a small integer carried in the pointer; reading that as a
            // string would fault, so it is turned into decimal text.
            list->push_back(IS_INTRESOURCE(name) ? std::to_wstring(reinterpret_cast<ULONG_PTR>(name)) : name);
            return TRUE;
        },
        reinterpret_cast<LONG_PTR>(&groups));
    ASSERT_EQ(groups.size(), 1u);

    std::string const group = resource(MAKEINTRESOURCEW(14), MAKEINTRESOURCEW(1));
    ASSERT_GE(group.size(), 6u);
    // Three WORDs lead the group: a reserved one, the type and the number of images.
    WORD header[3];
    std::memcpy(header, group.data(), sizeof(header));
    EXPECT_EQ(header[1], 1); // icons, not cursors
    ASSERT_EQ(header[2], 4);
    // With four images this is 6 + 4 * 14 = 62 bytes, which also keeps the copies in the loop
    // within the group.
    ASSERT_EQ(group.size(), 6 + 4 * sizeof(GroupIconEntry));

    int const sizes[] = {16, 32, 128, 256};
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(sizes[i]);
        GroupIconEntry entry{};
        std::memcpy(&entry, group.data() + 6 + i * sizeof(GroupIconEntry), sizeof(entry));
        // The field is a single byte, so 256 is stored as 0; the remainder gives 0 for 256 and
        // leaves 16, 32 and 128 as they are.
        EXPECT_EQ(entry.width, sizes[i] % 256);
        EXPECT_EQ(entry.height, sizes[i] % 256);
        EXPECT_EQ(entry.bits, 32);
        std::string const image = resource(MAKEINTRESOURCEW(3), MAKEINTRESOURCEW(entry.id)); // RT_ICON
        ASSERT_EQ(image.size(), entry.bytes);
        if (sizes[i] == 256) {
            // The signature takes 8 bytes, the first chunk's length and type 4 each, so width and
            // height occupy bytes 16 to 23.
            ASSERT_GE(image.size(), 24u);
            // The explicit length matters for the comparison after this one, whose literal starts
            // with a zero byte and would otherwise be an empty string.
            EXPECT_EQ(image.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
            // IHDR: width and height, big-endian.
            EXPECT_EQ(image.substr(16, 8), std::string("\0\0\1\0\0\0\1\0", 8));
        } else {
            BITMAPINFOHEADER bitmap{};
            ASSERT_GE(image.size(), sizeof(bitmap));
            std::memcpy(&bitmap, image.data(), sizeof(bitmap));
            EXPECT_EQ(bitmap.biWidth, sizes[i]);
            EXPECT_EQ(bitmap.biHeight, 2 * sizes[i]); // the colour rows and the mask rows
            EXPECT_EQ(bitmap.biBitCount, 32);
            EXPECT_EQ(bitmap.biCompression, static_cast<DWORD>(BI_RGB));
        }
    }
}

TEST_F(ExecutableImage, ManifestHoldsOnlyTheCommonControlsDependency) {
    // Windows looks for a program's own manifest under id 1.
    std::string const manifest = resource(MAKEINTRESOURCEW(24), MAKEINTRESOURCEW(1)); // RT_MANIFEST
    ASSERT_FALSE(manifest.empty());
    for (char const* part : {"<dependency>", "<dependentAssembly>", "type=\"win32\"",
                             "name=\"Microsoft.Windows.Common-Controls\"", "version=\"6.0.0.0\"",
                             "processorArchitecture=\"*\"", "publicKeyToken=\"6595b64144ccf1df\"", "language=\"*\""}) {
        SCOPED_TRACE(part);
        EXPECT_NE(manifest.find(part), std::string::npos);
    }
    // Nothing else: no trust, compatibility or DPI settings.
    std::size_t elements = 0;
    // Counts opening tags by skipping closing ones and the XML declaration. A self-closing element
    // counts once, and an XML comment would count too. Reading one past a final '<' is defined: it
    // gives the string's terminating zero.
    for (std::size_t at = manifest.find('<'); at != std::string::npos; at = manifest.find('<', at + 1))
        if (manifest[at + 1] != '/' && manifest[at + 1] != '?')
            ++elements;
    EXPECT_EQ(elements, 4u); // assembly, dependency, dependentAssembly, assemblyIdentity
}

// A player copies the executable and the loader beside it, nothing more: the MinGW runtime is
// linked in, and the loader is looked up at run time so that its absence is a start-up failure
// with the fatal message rather than the system's refusal to start the program.
TEST_F(ExecutableImage, IsAGuiProgramWithoutRuntimeOrLoaderImports) {
    // A module loaded as data or as an image resource has its handle marked in the low two bits;
    // clearing them turns 0x10002 into 0x10000, the real base.
    auto const* base = reinterpret_cast<BYTE const*>(reinterpret_cast<ULONG_PTR>(m_module) & ~ULONG_PTR{3});
    // Loaded as an image resource, the module handle points at the image's headers.
    auto const* dos = reinterpret_cast<IMAGE_DOS_HEADER const*>(base);
    ASSERT_EQ(dos->e_magic, IMAGE_DOS_SIGNATURE);
    auto const* nt = reinterpret_cast<IMAGE_NT_HEADERS64 const*>(base + dos->e_lfanew);
    ASSERT_EQ(nt->Signature, IMAGE_NT_SIGNATURE);
    EXPECT_EQ(nt->OptionalHeader.Subsystem, IMAGE_SUBSYSTEM_WINDOWS_GUI);
    EXPECT_EQ(nt->FileHeader.Machine, IMAGE_FILE_MACHINE_AMD64);

    auto const& directory = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    // With no import directory the address would be zero, and the loop would take the file's first
    // bytes for import descriptors.
    ASSERT_NE(directory.VirtualAddress, 0u);
    std::vector<std::string> imports;
    // The descriptor table carries no count; an entry with a zero name ends it.
    for (auto const* entry = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR const*>(base + directory.VirtualAddress);
         entry->Name != 0; ++entry) {
        std::string name(reinterpret_cast<char const*>(base + entry->Name));
        // DLL names ignore case on Windows, so they are compared in lower case. The cast keeps
        // negative char values away from tolower, which is undefined for them.
        for (char& c : name)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        imports.push_back(name);
    }
    // An empty list would pass the checks below without checking anything.
    EXPECT_FALSE(imports.empty());
    for (auto const& name : imports) {
        SCOPED_TRACE(name);
        // A substring search also finds names with a version suffix, such as libstdc++-6.dll.
        EXPECT_EQ(name.find("libstdc++"), std::string::npos);
        EXPECT_EQ(name.find("libgcc"), std::string::npos);
        EXPECT_EQ(name.find("libwinpthread"), std::string::npos);
        EXPECT_NE(name, "webview2loader.dll");
    }
}

} // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // InitGoogleTest has removed its own flags from argv by now, so only the program name and the
    // path may remain.
    if (argc != 2) {
        std::fprintf(stderr, "usage: shell_resources_test LAUNCHER.exe\n");
        return 2;
    }
    // Given -1, the call counts the terminating zero: "a.exe" needs 6, and the last resize cuts
    // the string back to 5.
    int const length = MultiByteToWideChar(CP_UTF8, 0, argv[1], -1, nullptr, 0);
    g_executable.resize(static_cast<std::size_t>(length));
    MultiByteToWideChar(CP_UTF8, 0, argv[1], -1, g_executable.data(), length);
    g_executable.resize(static_cast<std::size_t>(length - 1));
    return RUN_ALL_TESTS();
}
