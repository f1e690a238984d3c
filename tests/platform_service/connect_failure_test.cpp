// SPDX-License-Identifier: Apache-2.0
// Why a connection could not be made, as lumo_connect_get_last_failure tells
// it: one case per cause, each on the real disk and real sockets.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "lumo/lumo.h"
#include "lumo/lumo_connect_failure.h"
#include "lumo/lumo_listener.h"
#include "lumo/lumo_main_queue.h"
#include "lumo/lumo_settings.h"
#include "root_cases.h"
#include "service_test_support.h"

namespace {

using service_test::peer_process;
using service_test::scoped_env;

// Leaves a socket file at `path` that nobody accepts on: bound, then closed.
void leave_stale_socket(const std::string& path) {
    // Closing a bound Unix socket does not remove its file, and since listen is never called, a
    // later connect finds the file but is refused.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The strict bound leaves room for a terminator: the copy below takes only the path's own
    // bytes, and the zero after them comes from the value-initialised address.
    ASSERT_LT(path.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, path.c_str(), path.size());
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
}

// One row of the table below. The arrange callback returns void, which the ASSERT macros need; a
// failure inside one leaves only the callback, and the loop goes on with that case.
struct failure_case {
    const char* name;
    // Arranges the situation in `dir` for service `service`.
    std::function<void(const std::string& dir, const std::string& service)> arrange;
    lumo_connect_failure cause;
    // The description, with DIR and PATH standing for the directory and the
    // socket path.
    std::string description;
};

class ConnectFailure : public service_test::service_fixture {
protected:
    // Fills in a description template, working on its own copy of the text. With dir "/tmp/a" and
    // path "/tmp/a/s", "no socket at PATH" becomes "no socket at /tmp/a/s". PATH is replaced
    // first, so its value is also searched for DIR in the second round: neither directory nor
    // service name may contain the marks in capitals.
    std::string expand(std::string text, const std::string& dir, const std::string& path) {
        // The first pair spells out its type because the list's element type is deduced from it;
        // the bare braces of the second could not supply one.
        for (const auto& [mark, value] : {std::pair<std::string, std::string>{"PATH", path}, {"DIR", dir}}) {
            // The search resumes behind the inserted value, so a value that contains its own mark
            // cannot make the loop run forever.
            for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size())) {
                text.replace(at, mark.size(), value);
            }
        }
        return text;
    }
};

TEST_F(ConnectFailure, EachCauseIsToldWithItsDescription) {
    const failure_case cases[] = {
        {"no socket", [](const std::string&, const std::string&) {}, lumo_connect_failure::no_socket,
         "no socket at PATH"},
        {"stale socket",
         [](const std::string& dir, const std::string& service) { leave_stale_socket(dir + "/" + service); },
         lumo_connect_failure::refused, "nothing listening at PATH, a stale socket"},
        // A connect to what is no socket is refused as one to a stale
        // socket is; starting the service would not help here.
        {"regular file",
         [](const std::string& dir, const std::string& service) {
             // The temporary stream is destroyed at the end of this statement, which flushes and
             // closes the file before the connect is tried.
             std::ofstream(dir + "/" + service) << "not a socket";
         },
         lumo_connect_failure::not_a_socket, "PATH is not a socket"},
        {"directory",
         [](const std::string& dir, const std::string& service) {
             ASSERT_EQ(::mkdir((dir + "/" + service).c_str(), 0700), 0);
         },
         lumo_connect_failure::not_a_socket, "PATH is not a socket"},
        {"symbolic link to a stale socket",
         [](const std::string& dir, const std::string& service) {
             // The socket sits beside the link under another name. The expected text still names
             // PATH, the link that was asked for, and not the target it leads to.
             leave_stale_socket(dir + "/stale-" + service);
             ASSERT_EQ(::symlink((dir + "/stale-" + service).c_str(), (dir + "/" + service).c_str()), 0);
         },
         lumo_connect_failure::refused, "nothing listening at PATH, a stale socket"},
        {"directory open to others",
         [](const std::string& dir, const std::string&) { ASSERT_EQ(::chmod(dir.c_str(), 0755), 0); },
         lumo_connect_failure::unsafe_directory, "the service directory DIR is unsafe: open to group or others"},
    };
    for (const failure_case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case shares one directory and the loop removes nothing, so a fresh name keeps an
        // entry left by an earlier case from deciding this one.
        const std::string service = unique_name("cause");
        c.arrange(dir(), service);
        const std::string path = dir() + "/" + service;
        EXPECT_EQ(service_test::connect_to(service), nullptr);
        // Starts as null so that the assertion below also catches a call that leaves it unset; the
        // comparison after that builds on a non-null pointer, as it compares characters with a
        // std::string.
        const char* description = nullptr;
        EXPECT_EQ(lumo_connect_get_last_failure(&description), c.cause);
        ASSERT_NE(description, nullptr);
        EXPECT_EQ(description, expand(c.description, dir(), path));
        // Undoes the case that opens the directory with 0755. Without this, a case added after it
        // would be told about the unsafe directory instead of its own cause.
        ASSERT_EQ(::chmod(dir().c_str(), 0700), 0);
    }
}

TEST_F(ConnectFailure, MissingDirectoryAndRefusedNameSayWhich) {
    const std::string missing = dir() + "/not-there";
    {
        // The override lasts only for this block, and the settings are reloaded inside it so that
        // the connect looks in the missing directory.
        const scoped_env elsewhere("LUMO_SERVICE_DIR", missing);
        lumo_settings_reload();
        EXPECT_EQ(service_test::connect_to("svc.gone"), nullptr);
        const char* description = nullptr;
        EXPECT_EQ(lumo_connect_get_last_failure(&description), lumo_connect_failure::no_socket);
        EXPECT_STREQ(description,
                     ("no socket at " + missing + "/svc.gone (the service directory " + missing + " does not exist)")
                         .c_str());
    }
    // Reloaded again now that the override's scope has ended, so the name check below does not run
    // with the missing directory still in the settings.
    lumo_settings_reload();
    EXPECT_EQ(service_test::connect_to("bad..name"), nullptr);
    const char* description = nullptr;
    EXPECT_EQ(lumo_connect_get_last_failure(&description), lumo_connect_failure::name_not_allowed);
    // The empty label is the nothing between the two dots.
    EXPECT_STREQ(description, "the service name \"bad..name\" is not allowed (empty label)");
}

// A success clears the record; each thread keeps its own.
TEST_F(ConnectFailure, SuccessClearsAndThreadsKeepTheirOwn) {
    const std::string name = unique_name("served");
    lumo_listener_t listener = lumo_listener_create(name.c_str(), lumo_get_main_queue(), [](lumo_connection_t) {});
    ASSERT_NE(listener, nullptr);
    // Fails on purpose, so that there is a record for the other thread not to see and for the
    // later success to clear.
    EXPECT_EQ(service_test::connect_to(unique_name("absent")), nullptr);
    ASSERT_EQ(lumo_connect_get_last_failure(nullptr), lumo_connect_failure::no_socket);

    // Both start with values that differ from the expected none and null, so the checks pass only
    // if the call wrote to them.
    lumo_connect_failure other_thread = lumo_connect_failure::failed;
    const char* other_description = "unset";
    // Joined at once: the lambda writes to locals of this function, and they may be read only
    // after the thread has ended.
    std::thread([&] { other_thread = lumo_connect_get_last_failure(&other_description); }).join();
    EXPECT_EQ(other_thread, lumo_connect_failure::none);
    EXPECT_EQ(other_description, nullptr);
    // Still there after being read once here and once on the other thread: asking does not use up
    // the record.
    EXPECT_EQ(lumo_connect_get_last_failure(nullptr), lumo_connect_failure::no_socket);

    lumo_connection_t connection = service_test::connect_to(name);
    ASSERT_NE(connection, nullptr);
    const char* description = "unset";
    EXPECT_EQ(lumo_connect_get_last_failure(&description), lumo_connect_failure::none);
    EXPECT_EQ(description, nullptr);
    lumo_connection_cancel(connection);
    lumo_release(connection);
    lumo_listener_destroy(listener);
}

// Needs a server running under a different uid, which only root can arrange; the expected uid
// 65534 is that of the helper process.
TEST_F(ConnectFailure, ServiceOfAnotherUserNamesItsUid) {
    VELK_SKIP_UNLESS_ROOT("act as another user");
    const std::string name = unique_name("foreign");
    peer_process foreign({"foreign-server", name});
    ASSERT_TRUE(foreign.ready());
    EXPECT_EQ(service_test::connect_to(name), nullptr);
    const char* description = nullptr;
    EXPECT_EQ(lumo_connect_get_last_failure(&description), lumo_connect_failure::other_user);
    ASSERT_NE(description, nullptr);
    // Built from the helper's real pid, and compared below as the whole description, not just its
    // beginning.
    const std::string expected_start = dir() + "/" + name + " is served by uid 65534 (pid " +
                                       std::to_string(foreign.pid()) + "), neither this user nor root";
    EXPECT_EQ(std::string(description), expected_start);
}

}  // namespace
