// SPDX-License-Identifier: Apache-2.0
// Service names and the service directory: what may name a socket, and
// where sockets may live.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "lumo/lumo_listener.h"
#include "lumo/lumo_main_queue.h"
#include "orv/OrvFoundation.h"
#include "service/service_path.h"
#include "service_test_support.h"

namespace {

using lumo::service::service_dir_safe;
using lumo::service::service_name_valid;
using service_test::service_fixture;

// Checks which names may become a socket in the service directory and which directories may hold
// one. The first test feeds a table of names to the name check alone; the others work in a private
// directory, prepare files, modes or links there, and call either the directory check or the
// connect and listen functions built on it. A refusal has to come with its reason, so the tests
// compare the reason text or count captured log lines as well as looking at the result.
struct name_case {
    std::string name;
    bool valid;
};

TEST(ServiceNames, OnlyPlainDottedNamesPass) {
    // The longest allowed name and one a byte longer pin the limit from both sides. Dots may only
    // separate non-empty parts, while a leading dash is fine. The non-ASCII literal is split in
    // two because the hex escape would otherwise swallow the "a" of "ascii".
    const name_case cases[] = {
        {"com.velk.MessageServicesAgent", true},
        {"a", true},
        {"a-b_c.D9", true},
        {"-leading-dash.ok", true},
        {std::string(lumo::service::kMaxServiceNameLength, 'x'), true},
        {"", false},
        {".", false},
        {"..", false},
        {"../x", false},
        {"a/b", false},
        {"/abs", false},
        {"a..b", false},
        {".hidden", false},
        {"trailing.", false},
        {"with space", false},
        {"tab\there", false},
        {"new\nline", false},
        {"semi;colon", false},
        {"non\xc3\xa9" "ascii", false},
        {std::string(lumo::service::kMaxServiceNameLength + 1, 'x'), false},
        {std::string(300, 'y'), false},
    };
    for (const name_case& c : cases) {
        std::string why;
        EXPECT_EQ(service_name_valid(c.name.c_str(), &why), c.valid) << "name: \"" << c.name << "\" " << why;
        if (!c.valid) {
            EXPECT_FALSE(why.empty()) << c.name;
        }
    }
    // Neither a missing name nor a missing place for the reason may crash the check.
    EXPECT_FALSE(service_name_valid(nullptr, nullptr));
}

class ServiceDirectory : public service_fixture {
protected:
    // Only builds the path and creates nothing, so a test decides for itself what is found there.
    std::string sub(const char* name) { return dir() + "/" + name; }
};

TEST_F(ServiceDirectory, MissingDirectoryIsCreatedClosedToOthers) {
    const std::string path = sub("fresh");
    const mode_t old_mask = ::umask(0);  // a permissive umask must not leak into the mode
    std::string why;
    // The check has a side effect: a directory that is missing gets created. The mask is restored
    // before the assertion, so that a failure can't leave it changed for later tests.
    const bool safe = service_dir_safe(path, ::geteuid(), &why);
    ::umask(old_mask);
    ASSERT_TRUE(safe) << why;
    struct stat st {};
    // lstat does not follow links, so the mode and owner below belong to the path itself.
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, ::geteuid());
}

// `make` puts something unsafe at the path it is given, and `reason` is a part of the text the
// refusal must contain.
struct unsafe_case {
    const char* label;
    std::function<void(const std::string&)> make;
    const char* reason;
};

TEST_F(ServiceDirectory, UnsafeDirectoriesAreRefused) {
    const std::string target = sub("real");
    ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
    // Each case breaks one rule and keeps the others, so the reason is unambiguous: the directory
    // of another user is still 0700. Modes are set with chmod because the umask takes bits away
    // from what mkdir is given.
    const unsafe_case cases[] = {
        {"world-writable", [](const std::string& p) { ::mkdir(p.c_str(), 0700); ::chmod(p.c_str(), 0777); },
         "open to group or others"},
        {"group-readable", [](const std::string& p) { ::mkdir(p.c_str(), 0700); ::chmod(p.c_str(), 0750); },
         "open to group or others"},
        {"owned by another user",
         [](const std::string& p) {
             ::mkdir(p.c_str(), 0700);
             // Giving a directory to another user needs privilege (CAP_CHOWN on Linux), so without
             // it this case fails here and prints the system's error.
             ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0) << std::strerror(errno);
         },
         "owned by uid 65534"},
        {"symlink to a good directory", [&](const std::string& p) { ::symlink(target.c_str(), p.c_str()); },
         "symlink"},
        {"regular file", [](const std::string& p) { ::close(::open(p.c_str(), O_CREAT | O_WRONLY, 0600)); },
         "not a directory"},
        {"relative path", [](const std::string&) {}, "not an absolute path"},
    };
    int index = 0;
    for (const unsafe_case& c : cases) {
        std::string path = sub(("case" + std::to_string(index++)).c_str());
        // This case creates nothing; the path is refused for its form.
        if (std::string(c.label) == "relative path") path = "relative/dir";
        c.make(path);
        std::string why;
        EXPECT_FALSE(service_dir_safe(path, ::geteuid(), &why)) << c.label;
        EXPECT_NE(why.find(c.reason), std::string::npos) << c.label << ": " << why;
    }
    std::string why;
    // The link's target passes on its own, so it was the link that was refused and not what it
    // leads to.
    EXPECT_TRUE(service_dir_safe(target, ::geteuid(), &why)) << why;
}

TEST_F(ServiceDirectory, NothingConnectsOrListensInAnUnsafeDirectory) {
    // A healthy listener first, then the directory is opened to others.
    const std::string name = unique_name();
    lumo_listener_t listener = lumo_listener_create(name.c_str(), lumo_get_main_queue(), [](lumo_connection_t) {});
    ASSERT_NE(listener, nullptr);
    // Done while the listener is up, so the connection below has a live socket to reach and fails
    // because of the directory.
    ASSERT_EQ(::chmod(dir().c_str(), 0777), 0);
    lumo_log_capture_begin();
    EXPECT_EQ(service_test::connect_to(name), nullptr);
    EXPECT_EQ(lumo_listener_create(unique_name().c_str(), lumo_get_main_queue(), [](lumo_connection_t) {}), nullptr);
    // One line from the connect and one from the second listener.
    EXPECT_EQ(service_test::captured_lumo_lines_containing("is unsafe (open to group or others)"), 2)
        << service_test::captured_lumo_lines();
    lumo_log_capture_end();
    ::chmod(dir().c_str(), 0700);
    lumo_listener_destroy(listener);
}

TEST_F(ServiceDirectory, RefusedNamesReachNoSocketAndSayWhy) {
    // The service directory is <dir>/svc; a live socket waits at <dir>/x,
    // where "../x" would lead.
    const std::string services = sub("svc");
    service_test::scoped_env env("LUMO_SERVICE_DIR", services);
    const std::string outside = sub("x");
    const int bait = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The structure starts zeroed and one byte is left out of the copy, so the path stays
    // terminated whatever its length.
    std::strncpy(address.sun_path, outside.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(bait, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(bait, 4), 0);

    const char* refused[] = {"../x", "a/b", "", ".", "a..b", "with space"};
    lumo_log_capture_begin();
    for (const char* name : refused) {
        EXPECT_EQ(service_test::connect_to(name), nullptr) << name;
        EXPECT_EQ(lumo_listener_create(name, lumo_get_main_queue(), [](lumo_connection_t) {}), nullptr) << name;
    }
    // Called directly because connect_to takes a std::string, which can't be made from a null
    // pointer.
    EXPECT_EQ(OrvLumoCreateConnectionForServiceWithQueue(0, 0, nullptr, lumo_get_main_queue(), 0, 0), nullptr);
    EXPECT_EQ(service_test::connect_to(std::string(200, 'n')), nullptr);
    // Six names, each tried by a connect and a listen, make 12; the null name and the
    // 200-character one add 2, so 14 lines.
    EXPECT_EQ(service_test::captured_lumo_lines_containing("the name is not allowed"), 2 * 6 + 2)
        << service_test::captured_lumo_lines();
    lumo_log_capture_end();
    // Nobody knocked on the bait.
    pollfd knock{bait, POLLIN, 0};
    // A listening socket becomes readable when a connection is waiting. With a timeout of 0 the
    // poll returns at once, and 0 means none is.
    EXPECT_EQ(::poll(&knock, 1, 0), 0);
    ::close(bait);
}

TEST_F(ServiceDirectory, SocketPathMustFitTheAddress) {
    // A directory so deep that directory + name passes the name check but
    // not the socket address length.
    std::string deep = dir();
    while (deep.size() < 90) deep += "/dddddddddd";
    std::filesystem::create_directories(deep);
    // create_directories leaves the modes to the umask, for example 0755 under 022, which the
    // directory check refuses as open to others. Every new level up to the fixture's own directory
    // is closed.
    for (std::string p = deep; p.size() > dir().size(); p = std::filesystem::path(p).parent_path().string()) {
        ::chmod(p.c_str(), 0700);
    }
    service_test::scoped_env env("LUMO_SERVICE_DIR", deep);
    lumo_log_capture_begin();
    const std::string name(lumo::service::kMaxSocketPathLength - deep.size(), 'n');  // one byte too long
    std::string path;
    EXPECT_FALSE(lumo::service::socket_path_for_service(name.c_str(), "connect to", path));
    EXPECT_EQ(service_test::captured_lumo_lines_containing("is longer than 107 bytes"), 1);
    lumo_log_capture_end();
    // The slash counts too. With the limit of 107 and a directory of 95 bytes, the name above has
    // 12 (95 + 1 + 12 = 108) and this one 11, which fits exactly.
    const std::string fitting(lumo::service::kMaxSocketPathLength - deep.size() - 1, 'n');
    EXPECT_TRUE(lumo::service::socket_path_for_service(fitting.c_str(), "connect to", path));
    EXPECT_EQ(path.size(), lumo::service::kMaxSocketPathLength);
}

}  // namespace
