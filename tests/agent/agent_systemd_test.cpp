// SPDX-License-Identifier: Apache-2.0
// VelkMessageServicesAgent under systemd's protocols, without systemd
// running: its notices (READY=1, RELOADING=1, STOPPING=1) to a real
// NOTIFY_SOCKET that the test binds, its log priorities when standard error
// is the journal's stream, and the service unit's own command line started
// by systemd-socket-activate.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "VelkMessageServices/VelkMessageServicesCenter.h"
#include "agent_test_support.h"

using namespace velk::test;

namespace {

const char* const first_policy = R"({
  "route":  { "default": { "dictionary": { "level": "first" }, "callbackInterval": 1 } },
  "expire": { "default": { "dictionary": { "level": "first" }, "callbackInterval": 2 } }
})";
const char* const second_policy = R"({
  "route":  { "default": { "dictionary": { "level": "second" }, "callbackInterval": 3 } },
  "expire": { "default": { "dictionary": { "level": "second" }, "callbackInterval": 4 } }
})";

uint64_t monotonic_usec() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
}

// The datagram socket a service manager listens on for notices.
class notify_socket {
public:
    explicit notify_socket(const std::string& path) : path_(path) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~notify_socket() {
        if (fd_ >= 0) ::close(fd_);
        ::unlink(path_.c_str());
    }
    notify_socket(const notify_socket&) = delete;
    notify_socket& operator=(const notify_socket&) = delete;

    bool bound() const { return bound_; }
    const std::string& path() const { return path_; }

    // The next notice, or "" when none comes within `timeout_seconds`.
    std::string next(double timeout_seconds = hang_guard_seconds) {
        pollfd watched{fd_, POLLIN, 0};
        if (::poll(&watched, 1, static_cast<int>(timeout_seconds * 1000)) != 1) return "";
        char buffer[4096];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
    }

private:
    std::string path_;
    int fd_ = -1;
    bool bound_ = false;
};

// "RELOADING=1\nMONOTONIC_USEC=N": N, or 0 when the notice is not that.
uint64_t reloading_time(const std::string& notice) {
    const std::string head = "RELOADING=1\nMONOTONIC_USEC=";
    if (notice.rfind(head, 0) != 0) return 0;
    const std::string digits = notice.substr(head.size());
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return 0;
    return std::stoull(digits);
}

lumo_ref route_request() {
    lumo_ref request = lumo_ref::adopt(lumo_dictionary_create(nullptr, nullptr, 0));
    lumo_dictionary_set_string(request.get(), "command", "route");
    lumo_dictionary_set_int64(request.get(), "error", 0);
    return request;
}

std::string answered_level(test_client& client) {
    lumo_ref reply = client.ask(route_request());
    const char* level = lumo_dictionary_get_string(
        lumo_dictionary_get_value(reply.get(), VelkMessageServicesRoutingDictionaryKey), "level");
    return level ? level : "(none)";
}

class AgentSystemd : public agent_test {
protected:
    void SetUp() override {
        agent_test::SetUp();
        notify_ = std::make_unique<notify_socket>(dir() + "/notify");
        ASSERT_TRUE(notify_->bound());
    }
    void TearDown() override {
        agent_test::TearDown();
        notify_.reset();
    }

    // A SIGHUP, and the notices around the reload it causes: RELOADING=1
    // stamped with a time within the reload, then READY=1.
    void expect_reload_notices(child_process& agent) {
        const uint64_t before = monotonic_usec();
        agent.send_signal(SIGHUP);
        const std::string reloading = notify_->next();
        const uint64_t stamp = reloading_time(reloading);
        EXPECT_GE(stamp, before) << reloading;
        EXPECT_LE(stamp, monotonic_usec()) << reloading;
        EXPECT_EQ(notify_->next(), "READY=1");
    }

    std::unique_ptr<notify_socket> notify_;
};

TEST_F(AgentSystemd, NotifiesReadyOnceServingAroundReloadsAndOnStop) {
    const std::string path = write_policy("policy.json", first_policy);
    agent_ = std::make_unique<child_process>(command_line(VELK_AGENT_EXE, {"--policy", path}), [&] {
        child_options options = output_files_in(dir());
        options.environment.push_back("NOTIFY_SOCKET=" + notify_->path());
        return options;
    }());
    EXPECT_EQ(notify_->next(), "READY=1\nSTATUS=answering from " + path);
    // Ready means serving: a client gets in at once, without waiting.
    test_client client;
    ASSERT_TRUE(client.connected()) << agent_->errors();
    EXPECT_EQ(answered_level(client), "first");

    // A good file and a bad one: each reload ends with READY=1.
    write_file(path, second_policy);
    expect_reload_notices(*agent_);
    EXPECT_TRUE(agent_->wait_for_error_text("SIGHUP: policy reloaded", hang_guard_seconds)) << agent_->errors();
    EXPECT_EQ(answered_level(client), "second");
    write_file(path, "{");
    expect_reload_notices(*agent_);
    EXPECT_TRUE(agent_->wait_for_error_text("the new one is bad", hang_guard_seconds)) << agent_->errors();
    EXPECT_EQ(answered_level(client), "second");

    agent_->send_signal(SIGTERM);
    EXPECT_EQ(notify_->next(), "STOPPING=1");
    EXPECT_EQ(agent_->wait_exit(hang_guard_seconds), 0) << agent_->errors();
    EXPECT_EQ(notify_->next(0.1), "");  // nothing after the stop notice
}

TEST_F(AgentSystemd, IdleExitSaysStopping) {
    agent_ = std::make_unique<child_process>(command_line(VELK_AGENT_EXE, {"--idle-exit", "0.1"}), [&] {
        child_options options = output_files_in(dir());
        options.environment.push_back("NOTIFY_SOCKET=" + notify_->path());
        return options;
    }());
    EXPECT_EQ(notify_->next(), "READY=1\nSTATUS=answering from the built-in policy");
    EXPECT_EQ(notify_->next(), "STOPPING=1");
    EXPECT_EQ(agent_->wait_exit(hang_guard_seconds), 0) << agent_->errors();
}

// A reload reads the file off the loops that serve: while it waits for the
// policy's text (here a pipe that nothing writes yet, so the wait lasts as
// long as the test wants) clients are answered from the policy in force,
// also with every client served on the main queue, and the new policy comes
// in whole once it is read.
TEST_F(AgentSystemd, ClientsAreServedWhileAReloadReadsThePolicy) {
    const std::string path = write_policy("policy.json", first_policy);
    agent_ = std::make_unique<child_process>(command_line(VELK_AGENT_EXE, {"--policy", path}), [&] {
        child_options options = output_files_in(dir());
        options.environment.push_back("NOTIFY_SOCKET=" + notify_->path());
        options.environment.push_back("LUMO_LISTENER_THREADS=1");
        return options;
    }());
    ASSERT_EQ(notify_->next(), "READY=1\nSTATUS=answering from " + path);
    test_client client;
    ASSERT_EQ(answered_level(client), "first");

    ASSERT_EQ(::unlink(path.c_str()), 0);
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << std::strerror(errno);
    agent_->send_signal(SIGHUP);
    ASSERT_NE(reloading_time(notify_->next()), 0u) << "no RELOADING=1";
    // The reload now waits for a writer of the pipe.
    EXPECT_EQ(answered_level(client), "first") << agent_->errors();
    {
        test_client newcomer;
        EXPECT_EQ(answered_level(newcomer), "first") << agent_->errors();
    }

    const int pipe = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(pipe, 0) << std::strerror(errno);
    const std::string text = second_policy;
    EXPECT_EQ(::write(pipe, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(pipe);
    EXPECT_EQ(notify_->next(), "READY=1");
    ASSERT_TRUE(agent_->wait_for_error_text("SIGHUP: policy reloaded from " + path, hang_guard_seconds))
        << agent_->errors();
    EXPECT_EQ(answered_level(client), "second");
}

// ---------------------------------------------------------------------------
// Log priorities for the journal
// ---------------------------------------------------------------------------

struct journal_case {
    const char* name;
    // JOURNAL_STREAM from the device and inode of the agent's standard error.
    std::string (*stream)(const struct stat& errors);
    bool prefixed;
};

std::string device_inode(const struct stat& st) {
    return std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
           std::to_string(static_cast<unsigned long long>(st.st_ino));
}

class AgentJournal : public agent_test, public ::testing::WithParamInterface<journal_case> {};

TEST_P(AgentJournal, PrioritiesOnlyWhenStandardErrorIsTheJournal) {
    const std::string path = write_policy("policy.json", first_policy);
    child_options options = output_files_in(dir());
    // The file exists before the agent starts and keeps its inode when the
    // child opens it (truncating), so its device and inode can be named.
    write_file(options.errors_path, "");
    struct stat errors_stat {};
    ASSERT_EQ(::stat(options.errors_path.c_str(), &errors_stat), 0);
    options.environment.push_back("JOURNAL_STREAM=" + GetParam().stream(errors_stat));
    agent_ = std::make_unique<child_process>(command_line(VELK_AGENT_EXE, {"-v", "--policy", path}), options);
    ASSERT_TRUE(agent_->wait_for_error_text("serving ", hang_guard_seconds)) << agent_->errors();
    {
        test_client client;
        ASSERT_TRUE(client.connected());
        client.ask(text_request({{"command", "reroute"}}));  // refused: a warning
    }
    write_file(path, "{");
    agent_->send_signal(SIGHUP);  // a bad file: a warning
    ASSERT_TRUE(agent_->wait_for_error_text("the new one is bad", hang_guard_seconds)) << agent_->errors();
    // A second agent that cannot listen: an error, on the same stream.
    const run_result second = run_program(command_line(VELK_AGENT_EXE, {}), [&] {
        child_options same = options;
        same.output_path = dir() + "/second.out";
        same.errors_path = dir() + "/second.err";
        // Its own standard error, whose inode it is told.
        write_file(same.errors_path, "");
        struct stat second_stat {};
        EXPECT_EQ(::stat(same.errors_path.c_str(), &second_stat), 0);
        same.environment.back() = "JOURNAL_STREAM=" + GetParam().stream(second_stat);
        return same;
    }(), hang_guard_seconds);
    EXPECT_EQ(second.exit_code, 1);
    agent_->send_signal(SIGTERM);
    EXPECT_EQ(agent_->wait_exit(hang_guard_seconds), 0);

    // The journal records the program's name and pid itself: its lines
    // carry neither.
    const std::string pid =
        GetParam().prefixed ? "" : "VelkMessageServicesAgent[" + std::to_string(agent_->pid()) + "]: ";
    const std::string p = GetParam().prefixed ? "<6>" : "";
    const std::string w = GetParam().prefixed ? "<4>" : "";
    const std::string e = GetParam().prefixed ? "<3>" : "";
    const std::string log = "\n" + agent_->errors();
    for (const std::string& line :
         {p + pid + "serving ", p + pid + "answering from " + path, p + pid + "client connected",
          w + pid + "refused a request: unknown command", w + pid + "SIGHUP: keeping the policy in force",
          p + pid + "SIGTERM: stopping", p + pid + "stopped"}) {
        EXPECT_NE(log.find("\n" + line), std::string::npos) << "no line starting " << line << " in\n" << log;
    }
    // After the platform's own line, which takes the journal's form too.
    if (GetParam().prefixed) {
        EXPECT_NE(("\n" + second.errors).find("\n<4>lumo warning: "), std::string::npos) << second.errors;
        EXPECT_NE(("\n" + second.errors).find("\n" + e + "cannot listen as"), std::string::npos) << second.errors;
    } else {
        EXPECT_NE(("\n" + second.errors).find("\nVelkMessageServicesAgent["), std::string::npos) << second.errors;
        EXPECT_NE(second.errors.find("]: cannot listen as"), std::string::npos) << second.errors;
    }
    if (!GetParam().prefixed) {
        EXPECT_EQ(log.find("\n<"), std::string::npos) << log;
        EXPECT_EQ(("\n" + second.errors).find("\n<"), std::string::npos) << second.errors;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Streams, AgentJournal,
    ::testing::Values(
        journal_case{"StandardErrorIsTheStream", [](const struct stat& st) { return device_inode(st); }, true},
        // Inherited from a parent whose stream it was, but this stderr is
        // another file: plain lines.
        journal_case{"AnotherInode",
                     [](const struct stat& st) {
                         struct stat other = st;
                         other.st_ino += 1;
                         return device_inode(other);
                     },
                     false},
        journal_case{"Malformed", [](const struct stat& st) { return device_inode(st) + "x"; }, false},
        journal_case{"Empty", [](const struct stat&) { return std::string(); }, false}),
    [](const ::testing::TestParamInfo<journal_case>& info) { return std::string(info.param.name); });

// Under a real journal stream (a connected stream socket, as the journal's
// stdout stream is, named by JOURNAL_STREAM): every line of the agent's
// process, the platform's own warnings included, starts with its priority
// and carries no time, name or pid, which the journal records itself.
TEST_F(agent_test, JournalStreamSocketGetsEveryLineInTheJournalsForm) {
    int ends[2] = {-1, -1};
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    struct stat stream {};
    ASSERT_EQ(::fstat(ends[0], &stream), 0);
    child_options options = agent_child_options({"JOURNAL_STREAM=" + device_inode(stream)});
    options.errors_path.clear();
    options.inherited_descriptors = {ends[0]};
    // The shell puts the socket on the agent's standard error, as systemd does.
    const std::string redirect = "exec \"$0\" -v 2>&" + std::to_string(ends[0]);
    agent_ = std::make_unique<child_process>(std::vector<std::string>{"/bin/sh", "-c", redirect, VELK_AGENT_EXE},
                                             options);
    ::close(ends[0]);
    const int journal = ends[1];
    std::string received;
    auto read_until = [&](const std::string& text) {
        return eventually(
            [&] {
                pollfd ready{journal, POLLIN, 0};
                while (::poll(&ready, 1, 0) == 1) {
                    char buffer[4096];
                    const ssize_t n = ::read(journal, buffer, sizeof buffer);
                    if (n <= 0) break;
                    received.append(buffer, static_cast<size_t>(n));
                }
                return received.find(text) != std::string::npos;
            },
            hang_guard_seconds);
    };
    ASSERT_TRUE(read_until("serving ")) << received;
    {
        // A peer whose frame has reserved bits set: the platform warns.
        velk::test::child_process hostile(
            command_line(LUMO_TEST_PEER_PATH, {"client", "reserved-bits", VelkMessageServicesAgentServiceName}),
            piped_output());
        EXPECT_EQ(hostile.read_line(hang_guard_seconds), "ready");
        ASSERT_TRUE(read_until("reserved header bits set")) << received;
    }
    agent_->send_signal(SIGTERM);
    EXPECT_EQ(agent_->wait_exit(hang_guard_seconds), 0);
    ASSERT_TRUE(read_until("stopped\n")) << received;
    ::close(journal);

    std::istringstream lines(received);
    size_t count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
        SCOPED_TRACE(line);
        ASSERT_GE(line.size(), 4u);
        EXPECT_EQ(line[0], '<');
        EXPECT_TRUE(line[1] >= '0' && line[1] <= '7');
        EXPECT_EQ(line[2], '>');
        // No time stamp (a digit after the priority) and no name of its own.
        EXPECT_FALSE(line[3] >= '0' && line[3] <= '9');
        EXPECT_EQ(line.find("VelkMessageServicesAgent["), std::string::npos);
    }
    EXPECT_GE(count, 3u) << received;
    EXPECT_NE(("\n" + received).find("\n<6>serving "), std::string::npos) << received;
    const size_t warning = ("\n" + received).find("\n<4>lumo warning: ");
    ASSERT_NE(warning, std::string::npos) << received;
    EXPECT_NE(received.find("reserved header bits set", warning), std::string::npos) << received;
}

// ---------------------------------------------------------------------------
// The service unit, started the way systemd would start it
// ---------------------------------------------------------------------------

// The [Service] settings of a unit file: each key's values in order.
std::map<std::string, std::vector<std::string>> service_settings(const std::string& text) {
    std::map<std::string, std::vector<std::string>> settings;
    std::istringstream lines(text);
    std::string line;
    bool in_service = false;
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] == '#') continue;
        if (line[0] == '[') {
            in_service = line == "[Service]";
            continue;
        }
        const size_t equals = line.find('=');
        if (in_service && equals != std::string::npos) {
            settings[line.substr(0, equals)].push_back(line.substr(equals + 1));
        }
    }
    return settings;
}

std::vector<std::string> words(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string word; in >> word;) out.push_back(word);
    return out;
}

bool can_unshare_network() {
    return run_program({"/usr/bin/unshare", "--net", "/bin/true"}, {}, hang_guard_seconds).exit_code == 0;
}

TEST_F(AgentSystemd, TheServiceUnitsCommandSocketActivatedReloadsAndNotifies) {
    auto settings = service_settings(read_file(VELK_SERVICE_UNIT_IN));
    ASSERT_EQ(settings["Type"], std::vector<std::string>{"notify"});
    ASSERT_EQ(settings["ExecStart"].size(), 1u);
    ASSERT_EQ(settings["ExecReload"], std::vector<std::string>{"/bin/kill -HUP $MAINPID"});
    std::vector<std::string> exec_start = words(settings["ExecStart"][0]);
    ASSERT_EQ(exec_start.at(0), "@VELK_AGENT_PATH@");
    exec_start[0] = VELK_AGENT_EXE;
    // With a policy file, as the unit's comment suggests, so that a reload
    // has something to read.
    const std::string path = write_policy("policy.json", first_policy);
    exec_start.insert(exec_start.end(), {"--policy", path});

    // What of the sandbox can be had without systemd: no new privileges,
    // and a network namespace of its own (which the notify socket, a path,
    // must reach through) where the test may make one.
    std::vector<std::string> argv = {"/usr/bin/systemd-socket-activate", "-l", socket_path(),
                                     "-E", "LUMO_SERVICE_DIR",           "-E", "NOTIFY_SOCKET"};
    ASSERT_EQ(settings["NoNewPrivileges"], std::vector<std::string>{"yes"});
    argv.insert(argv.end(), {"/usr/bin/setpriv", "--no-new-privs"});
    ASSERT_EQ(settings["PrivateNetwork"], std::vector<std::string>{"yes"});
    if (can_unshare_network()) {
        argv.insert(argv.end(), {"/usr/bin/unshare", "--net"});
    } else {
        std::cout << "[          ] no network namespace for the test: the agent shares the test's\n";
    }
    argv.insert(argv.end(), exec_start.begin(), exec_start.end());
    agent_ = std::make_unique<child_process>(argv, [&] {
        child_options options = output_files_in(dir());
        options.environment.push_back("NOTIFY_SOCKET=" + notify_->path());
        return options;
    }());

    // Started by the first connection, as under systemd.
    std::unique_ptr<test_client> client = connect_when_listening(*agent_);
    ASSERT_TRUE(client->connected()) << agent_->errors();
    EXPECT_EQ(notify_->next(), "READY=1\nSTATUS=answering from " + path) << agent_->errors();
    EXPECT_EQ(answered_level(*client), "first");
    EXPECT_NE(agent_->errors().find("serving the socket handed over by socket activation"), std::string::npos)
        << agent_->errors();

    write_file(path, second_policy);
    expect_reload_notices(*agent_);  // what ExecReload sends
    EXPECT_EQ(answered_level(*client), "second");

    agent_->send_signal(SIGTERM);  // what systemctl stop sends
    EXPECT_EQ(notify_->next(), "STOPPING=1");
    EXPECT_EQ(agent_->wait_exit(hang_guard_seconds), 0) << agent_->errors();
    EXPECT_TRUE(socket_exists());  // the socket unit's, not the agent's to remove
}

}  // namespace
