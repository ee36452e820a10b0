/*
 * Exercises protect_data and unprotect_data as a pair on Linux, first with the key in a file under
 * the config folder and then with the key held by the desktop's Secret Service. The calls take no
 * key or path, so the tests steer them through environment variables: XDG_CONFIG_HOME and HOME
 * choose the key file's folder, DBUS_SESSION_BUS_ADDRESS decides whether a keyring can be reached.
 * A fixture gives each test a config folder of its own, and a derived fixture adds the private
 * keyring's bus address. Tests narrow these settings further in inner scopes and rely on the
 * former values being back once a scope ends.
 */
#include "platform/platform.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using platform_test::fresh_folder;
using platform_test::ScopedEnvironment;
using Bytes = std::vector<std::uint8_t>;

// The text for errno 74, EBADMSG on Linux. Changed, cut and foreign bytes and a key that is absent
// or out of reach are all expected to give this same text, so a caller cannot tell these cases
// apart by the error.
constexpr std::string_view DAMAGED = "Bad message (os error 74)";

Bytes bytes_of(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

// Must name the same place the platform code uses, since tests both look for the key here and
// plant things here. It only builds the path; a test that writes to it before any protect_data
// call has to create the folders itself.
fs::path key_file_in(fs::path const& config) {
    return config / "com.fernhollow.mistvalelauncher" / "data-protection.key";
}

// Tries each PATH entry in turn. With "/usr/bin:/bin" the first pass cuts at 8 and tests the
// /usr/bin candidate; the second finds no colon, takes the rest whole and then ends the loop. An
// unset PATH gets the two usual folders, while one set to nothing finds no program.
bool on_path(std::string_view program) {
    char const* path = std::getenv("PATH");
    std::string_view folders = path != nullptr ? path : "/usr/bin:/bin";
    while (!folders.empty()) {
        auto const end = folders.find(':');
        fs::path const candidate = fs::path{std::string{folders.substr(0, end)}} / std::string{program};
        if (::access(candidate.c_str(), X_OK) == 0)
            return true;
        // The npos case needs its own branch: npos + 1 wraps to 0, so substr would hand back the
        // same last folder and the loop would never end.
        folders = end == std::string_view::npos ? std::string_view{} : folders.substr(end + 1);
    }
    return false;
}

// Each test gets its own key file folder, so that keys never carry over between tests.
class DataProtection : public testing::Test {
protected:
    // Must stay declared before m_config_home, which reads it: members are initialised in
    // declaration order.
    fs::path const m_config = fresh_folder("config");
    ScopedEnvironment const m_config_home{"XDG_CONFIG_HOME", m_config.string()};
};

TEST_F(DataProtection, RoundTripsBytesUnderAKeyFileOnlyTheUserCanRead) {
    ::umask(022);
    Bytes const plain = bytes_of(R"({"access":"a\"b","refresh":"r"})");
    auto protected_bytes = platform::protect_data(plain);
    ASSERT_TRUE(protected_bytes) << protected_bytes.error();
    EXPECT_NE(*protected_bytes, plain);
    // Differing from the plain bytes is not enough, as a header followed by the plain text would
    // differ too. std::search returns the end iterator only if the whole text occurs nowhere
    // inside.
    EXPECT_EQ(std::search(protected_bytes->begin(), protected_bytes->end(), plain.begin(), plain.end()),
              protected_bytes->end())
        << "the plain text shows in the protected bytes";
    auto unprotected = platform::unprotect_data(*protected_bytes);
    ASSERT_TRUE(unprotected) << unprotected.error();
    EXPECT_EQ(*unprotected, plain);

    struct stat status {};
    ASSERT_EQ(::stat(key_file_in(m_config).c_str(), &status), 0);
    // The mask 07777 drops the file type bits and keeps the permission, set-id and sticky bits.
    // Under the umask of 022 set above, a file created with the common mode 0666 would come out as
    // 0644, so 0600 shows that the key file's mode was restricted on purpose.
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_EQ(status.st_size, 32);
    EXPECT_EQ(status.st_uid, ::geteuid());
}

TEST_F(DataProtection, RoundTripsEmptyBytes) {
    auto protected_bytes = platform::protect_data({});
    ASSERT_TRUE(protected_bytes) << protected_bytes.error();
    auto unprotected = platform::unprotect_data(*protected_bytes);
    ASSERT_TRUE(unprotected) << unprotected.error();
    EXPECT_TRUE(unprotected->empty());
}

// Equal input must not give equal output, or stored bytes would reveal that nothing had changed.
// Both results must still open, so protecting a second time may not spoil the first.
TEST_F(DataProtection, ProtectsTheSameBytesDifferentlyEachTime) {
    Bytes const plain = bytes_of("same");
    auto first = platform::protect_data(plain);
    auto second = platform::protect_data(plain);
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    EXPECT_NE(*first, *second);
    EXPECT_TRUE(platform::unprotect_data(*first));
    EXPECT_TRUE(platform::unprotect_data(*second));
}

TEST_F(DataProtection, RefusesBytesWithAnyOneByteChanged) {
    auto protected_bytes = platform::protect_data(bytes_of("tokens"));
    ASSERT_TRUE(protected_bytes);
    for (std::size_t i = 0; i < protected_bytes->size(); ++i) {
        SCOPED_TRACE(i);
        Bytes changed = *protected_bytes;
        // Flipping the lowest bit changes the byte whatever its value was, which writing a fixed
        // value would not. Each pass starts from a new copy, so exactly one byte differs, at every
        // position from the first to the last.
        changed[i] ^= 0x01;
        auto unprotected = platform::unprotect_data(changed);
        ASSERT_FALSE(unprotected);
        EXPECT_EQ(unprotected.error(), DAMAGED);
    }
}

TEST_F(DataProtection, RefusesCutOrLengthenedBytes) {
    auto protected_bytes = platform::protect_data(bytes_of("tokens"));
    ASSERT_TRUE(protected_bytes);
    // Runs from the empty prefix up to one byte short of the whole; the full length is left out
    // because those bytes would rightly open.
    for (std::size_t length = 0; length < protected_bytes->size(); ++length) {
        SCOPED_TRACE(length);
        Bytes const cut(protected_bytes->begin(), protected_bytes->begin() + static_cast<std::ptrdiff_t>(length));
        auto unprotected = platform::unprotect_data(cut);
        ASSERT_FALSE(unprotected);
        EXPECT_EQ(unprotected.error(), DAMAGED);
    }
    Bytes longer = *protected_bytes;
    longer.push_back(0);
    EXPECT_FALSE(platform::unprotect_data(longer));
}

TEST_F(DataProtection, RefusesPlainTextAndForeignBytes) {
    for (std::string_view text : {R"({"access":"a","refresh":"r"})", "", "TWP1"}) {
        SCOPED_TRACE(text);
        auto unprotected = platform::unprotect_data(bytes_of(text));
        ASSERT_FALSE(unprotected);
        EXPECT_EQ(unprotected.error(), DAMAGED);
    }
}

// The variables are changed between calls within one process, so the key's place has to be worked
// out anew on each call. A key remembered from the first call would open these bytes under the
// other folder and fail the test.
TEST_F(DataProtection, RefusesBytesProtectedUnderAnotherUsersKey) {
    Bytes const plain = bytes_of("mine");
    auto mine = platform::protect_data(plain);
    ASSERT_TRUE(mine);
    {
        // Another user: another config folder, so another key.
        ScopedEnvironment const other{"XDG_CONFIG_HOME", fresh_folder("other-config").string()};
        // Nothing has been protected under this folder yet, so no key exists here, and that must
        // be reported like damage and not as a missing file.
        auto refused = platform::unprotect_data(*mine);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), DAMAGED);
        auto theirs = platform::protect_data(plain);
        ASSERT_TRUE(theirs);
        EXPECT_TRUE(platform::unprotect_data(*theirs));
    }
    {
        // The key folder found through HOME when XDG_CONFIG_HOME is not set is another one again.
        ScopedEnvironment const no_config{"XDG_CONFIG_HOME", std::nullopt};
        // HOME counts only while XDG_CONFIG_HOME is unset, which is why both are overridden
        // together. The key is then expected under HOME's .config folder.
        ScopedEnvironment const home{"HOME", fresh_folder("other-home").string()};
        EXPECT_FALSE(platform::unprotect_data(*mine));
        auto theirs = platform::protect_data(plain);
        ASSERT_TRUE(theirs) << theirs.error();
        EXPECT_TRUE(fs::exists(key_file_in(fs::path{std::getenv("HOME")} / ".config")));
    }
    // Both inner scopes are over, so the first folder is in force again. Its key must have
    // survived the keys made elsewhere.
    auto unprotected = platform::unprotect_data(*mine);
    ASSERT_TRUE(unprotected) << unprotected.error();
    EXPECT_EQ(*unprotected, plain);
}

// A new key in place of a damaged one would make everything protected earlier impossible to open
// for good, so protecting has to fail instead.
TEST_F(DataProtection, KeepsADamagedKeyFileRatherThanReplacingIt) {
    fs::create_directories(key_file_in(m_config).parent_path());
    {
        // The inner scope closes the stream, which flushes it, before protect_data reads the file.
        // The five bytes fall short of the 32 a key file holds.
        std::ofstream out{key_file_in(m_config), std::ios::binary};
        out << "short";
    }
    auto protected_bytes = platform::protect_data(bytes_of("x"));
    ASSERT_FALSE(protected_bytes);
    EXPECT_EQ(protected_bytes.error(), DAMAGED);
    EXPECT_EQ(fs::file_size(key_file_in(m_config)), 5u);
}

// A FIFO in the key file's place once froze the launcher at start (the read of the key waited for
// a writer). Something other than a regular file holds no key: unprotecting finds none at once,
// and protecting puts a new key in its place; a folder there is refused with the system's text.
TEST_F(DataProtection, TakesWhatIsNoRegularFileForNoKeyWithoutWaiting) {
    auto const make_socket = [](fs::path const& path) {
        int const fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // Strictly less, because strcpy also writes the terminating null byte: a path as long as
        // sun_path would run one byte past it.
        ASSERT_LT(path.native().size(), sizeof address.sun_path);
        std::strcpy(address.sun_path, path.c_str());
        // Binding is what creates the socket's entry in the file system, and the entry stays after
        // the descriptor is closed.
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr const*>(&address), sizeof address), 0) << path;
        ::close(fd);
    };
    auto const make_fifo = [](fs::path const& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); };
    auto const make_folder = [](fs::path const& path) { fs::create_directory(path); };
    struct Case {
        char const* label;
        std::function<void(fs::path const&)> make;
        // Empty where protecting must succeed by putting a new key in place; otherwise the exact
        // error expected.
        std::optional<std::string_view> protect_error;
    };
    Case const cases[] = {
        {"FIFO", make_fifo, std::nullopt},
        {"socket", make_socket, std::nullopt},
        {"folder", make_folder, "Is a directory (os error 21)"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        // A short folder name: a socket's path must fit in sun_path.
        fs::path const config = fresh_folder("k");
        ScopedEnvironment const config_home{"XDG_CONFIG_HOME", config.string()};
        auto const earlier = platform::protect_data(bytes_of("under the first key"));
        ASSERT_TRUE(earlier) << earlier.error();
        fs::remove(key_file_in(config));
        c.make(key_file_in(config));

        // Opening a FIFO to read can block until a writer comes, so the call runs on its own
        // thread where the test can time it out. launch::async is needed: a deferred call would
        // never become ready in wait_for.
        auto opened = std::async(std::launch::async, [&] { return platform::unprotect_data(*earlier); });
        if (opened.wait_for(std::chrono::seconds{10}) != std::future_status::ready) {
            // Let the waiting open go on so that the test can end.
            int const writer = ::open(key_file_in(config).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            // With O_NONBLOCK the open fails at once if nobody is reading, so a negative result
            // means there is no reader to release. Releasing one matters because the future's
            // destructor waits for its thread, and without it the failing test would hang.
            if (writer >= 0)
                ::close(writer);
            FAIL() << "unprotecting waited on what stands in the key file's place";
        }
        auto const unprotected = opened.get();
        ASSERT_FALSE(unprotected);
        EXPECT_EQ(unprotected.error(), DAMAGED);

        auto const protected_bytes = platform::protect_data(bytes_of("under a new key"));
        if (c.protect_error) {
            ASSERT_FALSE(protected_bytes);
            EXPECT_EQ(protected_bytes.error(), *c.protect_error);
            EXPECT_TRUE(fs::is_directory(key_file_in(config)));
            continue;
        }
        ASSERT_TRUE(protected_bytes) << protected_bytes.error();
        // symlink_status does not follow links, so a link to a regular file elsewhere would not
        // pass.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(key_file_in(config))));
        auto const reopened = platform::unprotect_data(*protected_bytes);
        ASSERT_TRUE(reopened) << reopened.error();
        EXPECT_EQ(*reopened, bytes_of("under a new key"));
    }
}

// With both variables unset no other source for the folder, such as the user's password entry, may
// be used. The error carries no "(os error" part, as no system call gave it.
TEST_F(DataProtection, FailsWithUnknownPathWhenNoConfigFolderResolves) {
    ScopedEnvironment const no_config{"XDG_CONFIG_HOME", std::nullopt};
    ScopedEnvironment const no_home{"HOME", std::nullopt};
    auto protected_bytes = platform::protect_data(bytes_of("x"));
    ASSERT_FALSE(protected_bytes);
    EXPECT_EQ(protected_bytes.error(), "unknown path");
}

// ---- the Secret Service, against the private gnome-keyring of with_keyring.sh

class SecretServiceFixture : public DataProtection {
protected:
    // Missing tools skip the test, but tools that are installed without a private keyring make it
    // fail, so a wrongly started run is not mistaken for a good one. After either outcome
    // GoogleTest leaves out the test body and still calls TearDown, where resetting an empty
    // optional does nothing.
    void SetUp() override {
        if (!platform_test::keyring_bus()) {
            if (!on_path("dbus-run-session") || !on_path("gnome-keyring-daemon"))
                GTEST_SKIP() << "dbus-run-session or gnome-keyring-daemon is not installed; "
                                "the Secret Service path is untested";
            FAIL() << "run through the CTest tests platform_secret_service*, which start a private keyring";
        }
        m_bus.emplace("DBUS_SESSION_BUS_ADDRESS", *platform_test::keyring_bus());
    }
    void TearDown() override { m_bus.reset(); }

    // The key file of this test's config folder.
    fs::path key_file() const { return key_file_in(m_config); }

    // Optional because the address is known only in SetUp; it stays empty when the test is
    // skipped.
    std::optional<ScopedEnvironment> m_bus;
};

using SecretServiceKey = SecretServiceFixture;

TEST_F(SecretServiceKey, KeepsTheKeyInTheKeyringNotInAFile) {
    Bytes const plain = bytes_of("kept in the keyring");
    auto protected_bytes = platform::protect_data(plain);
    ASSERT_TRUE(protected_bytes) << protected_bytes.error();
    EXPECT_FALSE(fs::exists(key_file()));
    auto unprotected = platform::unprotect_data(*protected_bytes);
    ASSERT_TRUE(unprotected) << unprotected.error();
    EXPECT_EQ(*unprotected, plain);
    {
        // Another config folder changes nothing: the key is not there.
        ScopedEnvironment const other{"XDG_CONFIG_HOME", fresh_folder("other-config").string()};
        auto again = platform::unprotect_data(*protected_bytes);
        ASSERT_TRUE(again) << again.error();
        EXPECT_EQ(*again, plain);
    }
    {
        // Without the bus the keyring's key is out of reach, and the bytes stay closed.
        ScopedEnvironment const no_bus{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};
        // The config folder is unchanged, so only the bus makes the difference. The address must
        // be looked at on each call, for a key or connection kept from before would still open the
        // bytes.
        auto refused = platform::unprotect_data(*protected_bytes);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), DAMAGED);
    }
}

// If the second call stored a new key over the first, the first bytes would no longer open.
TEST_F(SecretServiceKey, UsesOneKeyForEveryProtection) {
    auto first = platform::protect_data(bytes_of("one"));
    auto second = platform::protect_data(bytes_of("two"));
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    auto one = platform::unprotect_data(*first);
    auto two = platform::unprotect_data(*second);
    ASSERT_TRUE(one);
    ASSERT_TRUE(two);
    EXPECT_EQ(*one, bytes_of("one"));
    EXPECT_EQ(*two, bytes_of("two"));
}

TEST_F(SecretServiceKey, StillOpensBytesProtectedUnderTheKeyFileBefore) {
    // Declared outside the scope so that the bytes outlive the time without a bus.
    std::optional<Bytes> old;
    {
        ScopedEnvironment const no_bus{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};
        auto protected_bytes = platform::protect_data(bytes_of("from before"));
        ASSERT_TRUE(protected_bytes) << protected_bytes.error();
        old = *protected_bytes;
        EXPECT_TRUE(fs::exists(key_file()));
    }
    // The bus is back, yet the keyring's key cannot open these bytes, so unprotecting has to turn
    // to the key file as well.
    auto unprotected = platform::unprotect_data(*old);
    ASSERT_TRUE(unprotected) << unprotected.error();
    EXPECT_EQ(*unprotected, bytes_of("from before"));
    // New bytes go under the keyring's key even though a key file exists.
    auto fresh = platform::protect_data(bytes_of("new"));
    ASSERT_TRUE(fresh);
    ScopedEnvironment const no_bus{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};
    // The key file is still there and readable, so this refusal shows that the new bytes were not
    // protected under it.
    EXPECT_FALSE(platform::unprotect_data(*fresh));
}

// Locking needs no prompt; unlocking would. With the keyring locked, protect must neither wait for
// a prompt nor fail: it falls back to the key file. Its own keyring run, since it stays locked.
using SecretServiceLocked = SecretServiceFixture;

TEST_F(SecretServiceLocked, FallsBackToTheKeyFileWithoutPrompting) {
    auto before = platform::protect_data(bytes_of("before the lock"));
    ASSERT_TRUE(before) << before.error();
    // No key file may exist yet; otherwise finding one after the lock would not prove the
    // fallback.
    ASSERT_FALSE(fs::exists(key_file()));

    GError* error = nullptr;
    // The flag is needed because secret_service_get_collections returns null when the collections
    // have not been loaded.
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
    ASSERT_NE(service, nullptr) << (error != nullptr ? error->message : "");
    GList* collections = secret_service_get_collections(service);
    ASSERT_NE(collections, nullptr);
    // Returns how many collections were locked, so anything below 1 means the keyring is still
    // open and the rest would prove nothing.
    ASSERT_GE(secret_service_lock_sync(service, collections, nullptr, nullptr, &error), 1)
        << (error != nullptr ? error->message : "");
    // The caller owns both the list and a reference to each collection in it, so both are released
    // here.
    g_list_free_full(collections, g_object_unref);
    g_object_unref(service);

    auto after = platform::protect_data(bytes_of("after the lock"));
    ASSERT_TRUE(after) << after.error();
    EXPECT_TRUE(fs::exists(key_file()));
    auto unprotected = platform::unprotect_data(*after);
    ASSERT_TRUE(unprotected) << unprotected.error();
    EXPECT_EQ(*unprotected, bytes_of("after the lock"));
    // The key behind the lock is not asked for.
    auto locked = platform::unprotect_data(*before);
    // By now a key file exists too, but it holds a different key, so these bytes must be refused
    // without waiting for an unlock.
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error(), DAMAGED);
}

// Asks the bus something about the Secret Service's name, never starting it.
bool bus_says(char const* method, char const* reply_type, char const* name) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    EXPECT_NE(bus, nullptr) << (error != nullptr ? error->message : "");
    if (bus == nullptr)
        return false;
    bool answer = false;
    // NameHasOwner sends the name and gets one boolean back. Any other method is called without
    // arguments and must return a list of strings, in which the name is then looked for. A failed
    // call records a test failure and answers false.
    if (std::string_view{method} == "NameHasOwner") {
        GVariant* reply =
            g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                        method, g_variant_new("(s)", name), G_VARIANT_TYPE(reply_type),
                                        G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, &error);
        EXPECT_NE(reply, nullptr);
        // Must be a gboolean, which is an int: g_variant_get writes that many bytes, more than a
        // C++ bool usually holds.
        gboolean owned = FALSE;
        if (reply != nullptr) {
            g_variant_get(reply, "(b)", &owned);
            g_variant_unref(reply);
        }
        answer = owned != FALSE;
    } else {
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method, nullptr,
            G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, &error);
        EXPECT_NE(reply, nullptr);
        if (reply != nullptr) {
            GVariantIter* names = nullptr;
            g_variant_get(reply, "(as)", &names);
            gchar* listed = nullptr;
            // g_variant_iter_loop frees the previous string on each step and the last one when it
            // runs out. Leaving the loop at the first match would leak that string, so the answer
            // is gathered over the whole list.
            while (g_variant_iter_loop(names, "s", &listed))
                answer = answer || std::string_view{listed} == name;
            g_variant_iter_free(names);
            g_variant_unref(reply);
        }
    }
    if (error != nullptr)
        g_error_free(error);
    // g_bus_get_sync hands out a reference to a connection shared across the process; this drops
    // only the reference taken here.
    g_object_unref(bus);
    return answer;
}

// The bus could start a keyring on demand, but none runs: asking the bus must not start one (it
// might prompt), and the key file serves instead.
using SecretServiceNotRunning = SecretServiceFixture;

TEST_F(SecretServiceNotRunning, UsesTheKeyFileAndStartsNoKeyring) {
    ASSERT_TRUE(bus_says("ListActivatableNames", "(as)", "org.freedesktop.secrets"))
        << "the bus cannot start a keyring, so this test proves nothing";
    // The bus itself answers this, so asking starts nothing. The same question at the end would
    // find an owner if either protecting or unprotecting had started a keyring.
    ASSERT_FALSE(bus_says("NameHasOwner", "(b)", "org.freedesktop.secrets"));
    auto protected_bytes = platform::protect_data(bytes_of("no keyring"));
    ASSERT_TRUE(protected_bytes) << protected_bytes.error();
    EXPECT_TRUE(fs::exists(key_file()));
    auto unprotected = platform::unprotect_data(*protected_bytes);
    ASSERT_TRUE(unprotected) << unprotected.error();
    EXPECT_EQ(*unprotected, bytes_of("no keyring"));
    EXPECT_FALSE(bus_says("NameHasOwner", "(b)", "org.freedesktop.secrets"));
}

} // namespace
