// SPDX-License-Identifier: Apache-2.0
// The comparison benchmark: the library against the real agent, side by side
// with a raw AF_UNIX socket (blocking and epoll), sd-bus peer to peer and
// ZeroMQ DEALER/ROUTER, all moving the same bytes; then the many-connections
// shape (many client processes, one connection and ten requests in flight
// each), the library against the agent beside a raw epoll server and a
// ZeroMQ ROUTER, each serving on four loops; last, the targets, each with its
// same-round ratio and whether it was met, in this run's pinning. Every peer runs as its own client and server
// processes, the peers take turns round by round (each round starting with
// the next one), and each figure is the median over the rounds with their
// min and max.
//
//   velk_bench [--quick] [--rounds=N] [--pin=CLIENT_CPU,SERVER_CPU]
//              [--connections=N] [--json=FILE]
//
// Settings also come from the environment (the options win):
//   VELK_BENCH_QUICK=1        fewer requests: the whole run in a few minutes
//   VELK_BENCH_ROUNDS=N       rounds (default 5; at least 1)
//   VELK_BENCH_PIN=C,S        clients on processor C, servers on S
//   VELK_BENCH_CONNECTIONS=N  client processes of the many-connections shape
//                             (default 1000; 0 leaves it out)
//   VELK_BENCH_AGENT_ARGS     extra arguments for the agent, split at spaces
//                             (for instance its loop-thread option, if any)
//
// The table goes to standard output, progress to standard error, and the
// figures with every round's raw numbers to the JSON file.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "VelkMessageServices/VelkMessageServicesCenter.h"
#include "bench_measure.h"
#include "bench_messages.h"
#include "bench_process.h"
#include "lumo_json/lumo_json.h"

namespace {

using nlohmann::json;
using velk::bench::cpu_list;
using velk::bench::served_process;
using velk::process::spawned_process;

// ---- settings ----

struct counts {
    // Passed to the client unchanged as --warm-up, while the table and the JSON report it plus a
    // tenth: 20000 is shown as 22000.
    size_t warm_up;
    size_t latency;
    size_t throughput;
    size_t total;
    // The many-connections shape is bounded by time, not by a request count: run_many opens a
    // window of this length and divides the answers by it.
    double many_window_seconds;
};

// Full: a million requests per client, so that its memory figures mean
// "after 1M requests". Quick: a fifth of that.
constexpr counts kFull{20000, 100000, 500000, 1000000, 3.0};
// Not every value shrinks alike: the counts of latency, throughput and total are a fifth of the
// full ones, the warm-up is a quarter and the window a third.
constexpr counts kQuick{5000, 20000, 100000, 200000, 1.0};
// The labels in kRows, the table header and the texts of the targets spell this out as 256, so
// they must change together with it.
constexpr size_t kInFlight = 256;
// In flight per client process, so the default 1000 connections keep up to 10000 requests open at
// the server.
constexpr size_t kManyInFlight = 10;
constexpr size_t kManyWarmUp = 200;
// The serving loops of the many-connections shape, the agent's and its
// peers' alike (the agent's listener loops are set to it through
// LUMO_LISTENER_THREADS, unless the caller set that).
constexpr size_t kManyServerLoops = 4;
// The message sizes that every peer moves are the frames of the library's
// request (a body of about 60 bytes) and of the agent's answer, whose body
// the policy shapes to this size.
constexpr size_t kReplyBodyBytes = 200;

// Hang guards only.
constexpr double kClientTimeLimitSeconds = 300;
// Used twice in run_many: as the wait for all clients to get ready, and as part of each client's
// own time limit, which must cover that wait plus the window.
constexpr double kStartGuardSeconds = 120;
constexpr double kExitGuardSeconds = 30;

// The initial values are the defaults that apply when neither the environment nor an option says
// otherwise. The counts in n are not set on their own: parse_settings picks them from quick at its
// end.
struct settings {
    bool quick = false;
    int rounds = 5;
    velk::bench::pinning pin;
    size_t connections = 1000;
    std::string json_path = "bench-results.json";
    std::vector<std::string> agent_args;
    counts n = kFull;
};

// Extraction skips runs of white space, so an empty or blank text gives no words and no empty
// argument reaches the agent. There is no quoting: an argument that itself contains a space
// arrives as two.
std::vector<std::string> split_words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> words;
    std::string word;
    while (in >> word) words.push_back(word);
    return words;
}

// Reads the environment first and the options second, so that a later assignment overwrites an
// earlier one; among repeated options the last wins. Only an unknown option makes it return false,
// and main then exits with 2 before any process is started.
bool parse_settings(int argc, char** argv, settings& s) {
    // An unset variable and an empty one both come back as an empty string, so setting a variable
    // to nothing keeps the default.
    const auto env = [](const char* name) -> std::string {
        const char* v = std::getenv(name);
        return v == nullptr ? "" : v;
    };
    s.quick = env("VELK_BENCH_QUICK") == "1";
    // Text that is not a number becomes 0 here, and the lower bound near the end of the function
    // turns that into one round.
    if (!env("VELK_BENCH_ROUNDS").empty()) s.rounds = std::atoi(env("VELK_BENCH_ROUNDS").c_str());
    if (!env("VELK_BENCH_CONNECTIONS").empty()) s.connections = std::strtoul(env("VELK_BENCH_CONNECTIONS").c_str(), nullptr, 10);
    s.agent_args = split_words(env("VELK_BENCH_AGENT_ARGS"));
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Without an equals sign eq is npos, so name is the whole argument and value is empty. A
        // bare --rounds therefore reads as 0 and ends up as one round, and a bare --connections as
        // 0, which leaves the many-connections shape out.
        const size_t eq = arg.find('=');
        const std::string value = eq == std::string::npos ? "" : arg.substr(eq + 1);
        const std::string name = arg.substr(0, eq);
        // Compared with the whole argument, not with its name part: --quick=1 is not this option
        // and is refused as unknown.
        if (arg == "--quick") {
            s.quick = true;
        } else if (name == "--rounds") {
            s.rounds = std::atoi(value.c_str());
        } else if (name == "--pin") {
            ::setenv("VELK_BENCH_PIN", value.c_str(), 1);
        } else if (name == "--connections") {
            s.connections = std::strtoul(value.c_str(), nullptr, 10);
        } else if (name == "--json") {
            s.json_path = value;
        } else {
            std::fprintf(stderr, "velk_bench: unknown option %s\n", arg.c_str());
            return false;
        }
    }
    // Must come after the loop, because --pin does not set the pinning itself: it overwrites
    // VELK_BENCH_PIN, and this call then parses the option and the variable in one way.
    s.pin = velk::bench::pinning_from_environment();
    if (s.rounds < 1) s.rounds = 1;
    // Chosen last, once both sources of quick have been seen, so the position of --quick among the
    // options does not matter.
    s.n = s.quick ? kQuick : kFull;
    return true;
}

// ---- interruption ----

std::atomic<bool> interrupted{false};

// Runs in signal context, where hardly anything may be called, so it just sets the flag. The
// waiting loops poll the flag and stop_if_interrupted turns it into an exception from ordinary
// code.
void on_interrupt(int) { interrupted = true; }

// Ctrl-C or SIGTERM: the current step ends (its clients are bounded and see
// the same Ctrl-C), then every process is stopped by its destructor.
void install_interrupt_handlers() {
    // Zero-initialised, so SA_RESTART is not among the flags: a signal ends a blocking read with
    // EINTR instead of restarting it, and the caller gets back to its check of the flag.
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    ::sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
}

// Carries nothing and does not derive from std::exception, so the std::runtime_error handler in
// main cannot take an interruption for an error.
struct stop_request {};

// A step that cannot give figures: the run ends, its processes stopped on
// the way out.
struct bench_failure {
    // Printed by main after the program's name; it may span many lines, since run_pair and
    // run_many append the output of the failed client.
    std::string why;
};

// Throws, so it may be called only where unwinding can stop the processes: from the steps
// themselves, never from the signal handler. The steps call it before they judge results, so that
// clients ended by the same Ctrl-C are reported as an interruption and not as failures.
void stop_if_interrupted() {
    if (interrupted) throw stop_request{};
}

// The agent serves a thousand clients and the bench holds their pipes: the
// soft descriptor limit is raised to the hard one, inherited by children.
size_t raise_descriptor_limit() {
    // The limit is read again after the attempt to raise it, so the caller gets the value in
    // force, even if setrlimit refused. main uses it to cap the number of connections.
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ::getrlimit(RLIMIT_NOFILE, &limit);
    return static_cast<size_t>(limit.rlim_cur);
}

// ---- the peers ----

struct world {
    settings s;
    velk::bench::service_directory directory;
    // Both sizes are zero until measure_sizes has run, and policy_path is empty until write_policy
    // has. The command builders of the peers read them, so both calls must come before the first
    // server starts.
    size_t request_bytes = 0;
    size_t reply_bytes = 0;
    std::string policy_path;
};

// Describes a competitor as data, so that run_pair and run_many treat all of them alike. The
// server command, socket and address are functions of the world because the directory, the frame
// sizes and the policy path are passed in only when a round runs, not when the list is built.
struct peer {
    // Must be unique within its list: results are collected under it and log files are named after
    // it. main also looks up ours, raw-blocking, raw-epoll, sd-bus and zeromq literally for the
    // ratios and targets.
    std::string name;   // in the table and the JSON
    std::string title;  // what it is
    // The server's command line and the socket path it listens at.
    std::function<std::vector<std::string>(const world&)> server;
    std::function<std::string(const world&)> socket;
    // The client's program and leading arguments, and its address.
    std::vector<std::string> client;
    std::function<std::string(const world&)> address;
};

std::string in_dir(const world& w, const char* name) { return w.directory.path() + "/" + name; }

// The caller's extra arguments go last, after the policy. No sizes are passed, unlike for the
// other servers: the size of the agent's answer comes from the policy file.
std::vector<std::string> agent_command(const world& w) {
    std::vector<std::string> argv{VELK_AGENT_PATH, "--policy", w.policy_path};
    argv.insert(argv.end(), w.s.agent_args.begin(), w.s.agent_args.end());
    return argv;
}

// Takes lead by value and appends to that copy. The arguments are positional: address, request
// size, reply size. make_many_peers adds the loop count as a fourth one behind them, so a new
// argument here would shift it.
std::vector<std::string> serve_command(const world& w, std::vector<std::string> lead, const std::string& address) {
    lead.push_back(address);
    lead.push_back(std::to_string(w.request_bytes));
    lead.push_back(std::to_string(w.reply_bytes));
    return lead;
}

// The library's entry must stay first: the ratio loops in main start at index 1 and divide the
// series named ours by every later peer.
std::vector<peer> make_peers() {
    std::vector<peer> peers;
    peers.push_back({"ours", "library -> VelkMessageServicesAgent",
                     [](const world& w) { return agent_command(w); },
                     [](const world& w) { return w.directory.socket_path(VelkMessageServicesAgentServiceName); },
                     {VELK_BENCH_OURS_PATH, "client"}, [](const world&) { return std::string("agent"); }});
    for (const char* kind : {"blocking", "epoll"}) {
        // An owned string that each lambda captures by copy. The lambdas are called long after
        // this loop has ended, so a captured reference would dangle.
        const std::string k = kind;
        peers.push_back({"raw-" + k, "AF_UNIX " + k,
                         [k](const world& w) {
                             return serve_command(w, {VELK_BENCH_RAW_PATH, "serve", k}, in_dir(w, ("raw-" + k).c_str()));
                         },
                         [k](const world& w) { return in_dir(w, ("raw-" + k).c_str()); },
                         {VELK_BENCH_RAW_PATH, "client", k},
                         [k](const world& w) { return in_dir(w, ("raw-" + k).c_str()); }});
    }
    peers.push_back({"sd-bus", "sd-bus peer to peer",
                     [](const world& w) { return serve_command(w, {VELK_BENCH_SDBUS_PATH, "serve"}, in_dir(w, "sdbus")); },
                     [](const world& w) { return in_dir(w, "sdbus"); }, {VELK_BENCH_SDBUS_PATH, "client"},
                     [](const world& w) { return in_dir(w, "sdbus"); }});
    peers.push_back({"zeromq", "ZeroMQ DEALER/ROUTER ipc",
                     [](const world& w) {
                         return serve_command(w, {VELK_BENCH_ZMQ_PATH, "serve"}, "ipc://" + in_dir(w, "zmq"));
                     },
                     [](const world& w) { return in_dir(w, "zmq"); }, {VELK_BENCH_ZMQ_PATH, "client"},
                     [](const world& w) { return "ipc://" + in_dir(w, "zmq"); }});
    return peers;
}

// The many-connections shape's peers: the library against the agent, and
// beside it a raw epoll server and a ZeroMQ ROUTER, each serving on
// kManyServerLoops loops (the agent on as many listener loops), every client
// process with one connection and kManyInFlight requests in flight.
std::vector<peer> make_many_peers() {
    const std::string loops = std::to_string(kManyServerLoops);
    std::vector<peer> peers;
    // Nothing about loops appears in this command: the agent takes their number from
    // LUMO_LISTENER_THREADS, which main sets before it starts any process, while the other two
    // servers get it as their last argument.
    peers.push_back({"ours", "library -> VelkMessageServicesAgent",
                     [](const world& w) { return agent_command(w); },
                     [](const world& w) { return w.directory.socket_path(VelkMessageServicesAgentServiceName); },
                     {VELK_BENCH_OURS_PATH, "many"}, [](const world&) { return std::string("agent"); }});
    // Has the same name as the peer in make_peers, which does not clash: main keeps the two shapes
    // in separate maps, run_many starts its log names with many-, and the socket is raw-many
    // instead of raw-epoll.
    peers.push_back({"raw-epoll", "AF_UNIX epoll, " + loops + " loops",
                     [loops](const world& w) {
                         std::vector<std::string> argv = serve_command(w, {VELK_BENCH_RAW_PATH, "serve", "epoll"},
                                                                       in_dir(w, "raw-many"));
                         argv.push_back(loops);
                         return argv;
                     },
                     [](const world& w) { return in_dir(w, "raw-many"); }, {VELK_BENCH_RAW_PATH, "many", "epoll"},
                     [](const world& w) { return in_dir(w, "raw-many"); }});
    peers.push_back({"zeromq", "ZeroMQ ROUTER ipc, " + loops + " I/O threads",
                     [loops](const world& w) {
                         std::vector<std::string> argv =
                             serve_command(w, {VELK_BENCH_ZMQ_PATH, "serve"}, "ipc://" + in_dir(w, "zmq-many"));
                         argv.push_back(loops);
                         return argv;
                     },
                     [](const world& w) { return in_dir(w, "zmq-many"); }, {VELK_BENCH_ZMQ_PATH, "many"},
                     [](const world& w) { return "ipc://" + in_dir(w, "zmq-many"); }});
    return peers;
}

// A policy whose route answer is the typical one, padded to the reply size.
std::string write_policy(const std::string& directory) {
    // Built by the same helper and with the same size as in measure_sizes, so that the reply size
    // given to the other servers matches what the agent answers. Change both together. The object
    // is owned here and released once it has been converted to JSON.
    lumo_object_t routing = velk::bench::make_routing_dictionary_of_size(kReplyBodyBytes);
    velk::json policy = velk::json::object();
    policy["route"]["default"] = {{"dictionary", velk::lumo_to_json(routing)},
                                  {"callbackInterval", velk::bench::kCallbackInterval}};
    policy["expire"]["default"] = {{"dictionary", velk::json::object()}, {"callbackInterval", 3600}};
    lumo_release(routing);
    const std::string path = directory + "/bench-policy.json";
    std::ofstream out(path);
    out << policy.dump(2) << '\n';
    if (!out) velk::bench::die("writing the policy file");
    return path;
}

// Builds one real request and one real reply, takes the size of their frames and keeps nothing but
// the two numbers. All three objects are owned here and released at the end. The results go on the
// command lines of the other servers and of every client.
void measure_sizes(world& w) {
    lumo_object_t request = velk::bench::make_short_route_request();
    lumo_object_t routing = velk::bench::make_routing_dictionary_of_size(kReplyBodyBytes);
    lumo_object_t reply = lumo_dictionary_create(nullptr, nullptr, 0);
    velk::bench::fill_route_reply(reply, routing);
    w.request_bytes = velk::bench::frame_size(request);
    w.reply_bytes = velk::bench::frame_size(reply);
    lumo_release(reply);
    lumo_release(routing);
    lumo_release(request);
}

// ---- one pair ----

velk::process::child_options client_options(const std::string& log, std::vector<int> cpus) {
    // Standard output stays a pipe, because run_pair reads the line of figures from it, while
    // standard error goes to the log file that a failure message points to.
    velk::process::child_options options = velk::process::piped_output();
    options.errors_path = log;
    options.cpus = std::move(cpus);
    return options;
}

// Runs one peer's server and client once; the client's figures.
json run_pair(const world& w, const peer& p, int round) {
    // Peer and round are both part of the name, so no run overwrites the log of another: the
    // second round of raw-epoll logs to raw-epoll.2.server.log and raw-epoll.2.client.log.
    const std::string log = w.directory.path() + "/" + p.name + "." + std::to_string(round);
    // Declared before the client and therefore destroyed after it: on a return or a throw the
    // client goes first and does not lose its server while it is still running.
    served_process server(p.server(w), p.socket(w), log + ".server.log", cpu_list(w.s.pin.server));
    std::vector<std::string> argv = p.client;
    const auto option = [&argv](const char* name, const std::string& value) {
        argv.push_back(std::string("--") + name + "=" + value);
    };
    option("address", p.address(w));
    option("server-pid", std::to_string(server.pid()));
    option("request-bytes", std::to_string(w.request_bytes));
    option("reply-bytes", std::to_string(w.reply_bytes));
    option("warm-up", std::to_string(w.s.n.warm_up));
    option("latency-count", std::to_string(w.s.n.latency));
    option("throughput-count", std::to_string(w.s.n.throughput));
    option("total-count", std::to_string(w.s.n.total));
    option("in-flight", std::to_string(kInFlight));
    option("time-limit", std::to_string(static_cast<int>(kClientTimeLimitSeconds)));
    spawned_process client(argv, client_options(log + ".client.log", cpu_list(w.s.pin.client)));
    if (!client.start_error().empty()) throw bench_failure{client.start_error()};
    // Read in short waits, so that an interruption stops the pair at once.
    std::string line;
    // Ten seconds beyond the limit that the client itself is given, 310 against 300, so that a
    // client which stops at its own limit can still be heard before this side gives up.
    const int64_t deadline = velk::bench::monotonic_ns() + static_cast<int64_t>((kClientTimeLimitSeconds + 10) * 1e9);
    while (line.empty() && !interrupted && velk::bench::monotonic_ns() < deadline) {
        line = client.read_line(0.2);
        // The client may print its line and exit between the timed read and the check whether it
        // runs. This second read, without a wait, picks up such a line; without it a finished
        // client could be taken for one that said nothing.
        if (line.empty() && !client.running()) line = client.read_line(0);
        if (line.empty() && !client.running()) break;
    }
    stop_if_interrupted();
    // Empty if the client has not ended within the guard. An empty optional compares unequal to 0,
    // so the test below counts that as a failure too and shows it as exit -1.
    const std::optional<int> status = client.wait_exit(kExitGuardSeconds);
    stop_if_interrupted();
    // The last argument switches parse exceptions off: an empty or broken line gives a discarded
    // value, which is then reported together with the exit status and the client's log instead of
    // as a bare parse error.
    json figures = json::parse(line, nullptr, false);
    if (figures.is_discarded() || !figures.is_object() || status != 0) {
        throw bench_failure{p.name + "'s client failed (exit " + std::to_string(status.value_or(-1)) +
                            "); its log:\n" + client.errors()};
    }
    return figures;
}

// ---- the many-connections shape ----

void close_fd(int& fd) {
    // Takes the descriptor by reference and leaves -1 behind, so a second call does nothing and
    // cannot close an unrelated file that has been given the same number since.
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Every processor this process may run on, less `except`.
std::vector<int> allowed_cpus_except(int except) {
    // Starts from the affinity mask and not from the number of processors, so a run confined to
    // some of them stays within these. With 0 to 3 allowed and 1 excepted the result is 0, 2 and
    // 3.
    cpu_set_t set;
    CPU_ZERO(&set);
    ::sched_getaffinity(0, sizeof set, &set);
    std::vector<int> cpus;
    for (int c = 0; c < CPU_SETSIZE; ++c) {
        if (CPU_ISSET(c, &set) && c != except) cpus.push_back(c);
    }
    return cpus;
}

// The machine's load averages (/proc/loadavg), for the record: the machine
// may be shared.
std::string load_average() {
    std::ifstream in("/proc/loadavg");
    // If the file cannot be opened these zeros remain and the text reads 0.0 0.0 0.0; the run goes
    // on, as the averages are only recorded.
    double one = 0, five = 0, fifteen = 0;
    in >> one >> five >> fifteen;
    char text[64];
    std::snprintf(text, sizeof text, "%.1f %.1f %.1f", one, five, fifteen);
    return text;
}

// Works on the same monotonic clock as the deadlines. A moment that has already passed returns at
// once, so a late caller does not sleep for a negative time.
void sleep_until_ns(int64_t when) {
    const int64_t left = when - velk::bench::monotonic_ns();
    if (left > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(left));
}

// Runs one round of the many-connections shape. It starts the server and all clients, waits for
// one ready byte from each, publishes the start and end of a common window, lets them go, and
// reads the server's CPU time at both edges. Afterwards it adds up the answers that the clients
// print. One failed client fails the whole round, since the load would not have been the stated
// one.
json run_many(const world& w, const peer& p, int round) {
    const std::string tag = w.directory.path() + "/many-" + p.name + "." + std::to_string(round);
    served_process server(p.server(w), p.socket(w), tag + ".server.log", cpu_list(w.s.pin.server));
    // Clients write to ready and the parent reads it. Nothing is ever written to go: the parent
    // closing its write end is the signal, seen by all clients at once as end of file. O_CLOEXEC
    // matters for that, because a child that kept a copy of the write end would hold the end of
    // file back.
    int ready[2] = {-1, -1};
    int go[2] = {-1, -1};
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(go, O_CLOEXEC) != 0) velk::bench::die("pipe");
    // The clients get this path on their command line before the file exists; it appears just
    // before the go.
    const std::string schedule = tag + ".schedule";
    // When pinned, the clients are spread over every allowed processor except the server's, unlike
    // in run_pair, where the one client has its own processor. An empty list stands for an
    // unpinned run.
    const std::vector<int> client_cpus = w.s.pin.pinned() ? allowed_cpus_except(w.s.pin.server) : std::vector<int>{};

    std::vector<std::unique_ptr<spawned_process>> clients;
    clients.reserve(w.s.connections);
    const double window = w.s.n.many_window_seconds;
    // An interruption ends the loop early, so from here on clients.size() and not the configured
    // number says how many were started.
    for (size_t i = 0; i < w.s.connections && !interrupted; ++i) {
        velk::process::child_options options;
        options.output_path = tag + ".client-" + std::to_string(i) + ".out";
        // Both streams share one file per client, so the output quoted for a failed client
        // includes its error messages, and the parent holds no output pipe for each of the
        // clients.
        options.errors_path = options.output_path;
        options.cpus = client_cpus;
        // Only the ends a client needs: the write end of ready and the read end of go. Their
        // numbers are passed on the command line as well.
        options.inherited_descriptors = {ready[1], go[0]};
        std::vector<std::string> argv = p.client;
        // The client's time limit covers the start guard, the window and 30 seconds to spare: 120
        // + 3 + 30 = 153 seconds in a full run, 151 in a quick one.
        argv.insert(argv.end(), {"--address=" + p.address(w), "--request-bytes=" + std::to_string(w.request_bytes),
                                 "--reply-bytes=" + std::to_string(w.reply_bytes),
                                 "--ready-fd=" + std::to_string(ready[1]), "--go-fd=" + std::to_string(go[0]),
                                 "--schedule=" + schedule, "--in-flight=" + std::to_string(kManyInFlight),
                                 "--warm-up=" + std::to_string(kManyWarmUp),
                                 "--time-limit=" + std::to_string(static_cast<int>(kStartGuardSeconds + window + 30))});
        clients.push_back(std::make_unique<spawned_process>(argv, options));
        if (!clients.back()->start_error().empty()) throw bench_failure{clients.back()->start_error()};
    }
    // The parent's own copy of the write end has to go, otherwise the read below would never
    // report end of file when all clients have died, and the loop would sit out the whole start
    // guard.
    close_fd(ready[1]);
    close_fd(go[0]);
    // Every client connected and warmed up: one byte each.
    size_t ready_count = 0;
    const int64_t ready_deadline = velk::bench::monotonic_ns() + static_cast<int64_t>(kStartGuardSeconds * 1e9);
    char bytes[256];
    while (ready_count < clients.size() && !interrupted && velk::bench::monotonic_ns() < ready_deadline) {
        // This p is the poll entry and hides the peer of the same name until the end of the loop
        // body.
        pollfd p{ready[0], POLLIN, 0};
        // A timeout and an interrupted call both lead back to the loop condition, so the flag and
        // the deadline are looked at about every 200 ms.
        if (::poll(&p, 1, 200) <= 0) continue;
        const ssize_t got = ::read(ready[0], bytes, sizeof bytes);
        if (got <= 0) break;  // every client ended or closed its end
        // One read can collect the bytes of several clients, up to 256 at a time, so bytes are
        // counted and not reads: a thousand clients take at least four.
        ready_count += static_cast<size_t>(got);
    }
    close_fd(ready[0]);
    stop_if_interrupted();
    if (ready_count < clients.size()) {
        throw bench_failure{"only " + std::to_string(ready_count) + " of " + std::to_string(clients.size()) + " " +
                            p.name + " many-connections clients got ready"};
    }
    // The window opens a moment after the go, once every client runs.
    const int64_t start = velk::bench::monotonic_ns() + 300000000;
    // Start and end are absolute times on the monotonic clock, which all processes of the machine
    // share. With a window of 3 seconds it opens 0.3 seconds from now and closes 3.3 seconds from
    // now.
    const int64_t end = start + static_cast<int64_t>(window * 1e9);
    {
        // The inner block closes the stream, which flushes it, before the rename. A client that
        // finds the file under its final name therefore never sees half of it.
        std::ofstream out(schedule + ".part");
        out << start << ' ' << end << '\n';
    }
    std::rename((schedule + ".part").c_str(), schedule.c_str());
    // Only after the schedule is in place: this releases every client at once, and each may look
    // for the file immediately.
    close_fd(go[1]);
    sleep_until_ns(start);
    // Read when the window opens and again when it closes, so that the difference leaves out the
    // server's start, the connecting and the warm-up.
    const double cpu_start = velk::bench::process_cpu_seconds(server.pid());
    sleep_until_ns(end);
    const double cpu_end = velk::bench::process_cpu_seconds(server.pid());
    // Taken right after the window, while the server still runs; the clients are collected only
    // afterwards.
    const long server_rss = velk::bench::status_kb(server.pid(), "VmRSS");
    const long server_peak = velk::bench::status_kb(server.pid(), "VmHWM");

    size_t answers = 0;
    size_t failed = 0;
    std::string first_failure;
    for (auto& c : clients) {
        const std::optional<int> status = c->wait_exit(kExitGuardSeconds);
        const std::string out = c->output();
        // True as well when the client has not ended in time, because an empty optional is unequal
        // to 0. Every client is still waited for, but only the first failure's output is kept, as
        // a thousand equal messages would help nobody.
        if (status != 0) {
            if (++failed == 1) first_failure = out;
            continue;
        }
        answers += std::strtoull(out.c_str(), nullptr, 10);
    }
    clients.clear();
    stop_if_interrupted();
    if (failed > 0) {
        throw bench_failure{std::to_string(failed) + " of " + std::to_string(w.s.connections) + " " + p.name +
                            " many-connections clients failed; the first one's output:\n" + first_failure};
    }
    // At least 1, so that a window without answers gives a throughput of 0 and a finite CPU figure
    // instead of a division by zero.
    const double n = static_cast<double>(std::max<size_t>(answers, 1));
    // For example, 1500000 answers in a 3 second window give 500000 requests per second, and 6
    // seconds of server CPU between the two readings give 4 microseconds per request.
    return {{"throughput_rps", static_cast<double>(answers) / window},
            {"server_cpu_us", (cpu_end - cpu_start) * 1e6 / n},
            {"server_rss_kb", server_rss},
            {"server_peak_rss_kb", server_peak},
            {"answers", answers}};
}

// ---- statistics ----

struct spread {
    double median = 0;
    double min = 0;
    double max = 0;
};

// Sorts its own copy, so the caller's round order survives, which ratio_series depends on. An even
// count takes the mean of the middle two: 4, 1, 3, 2 gives a median of 2.5 with 1 and 4 as the
// ends. An empty series gives zeros.
spread spread_of(std::vector<double> v) {
    if (v.empty()) return {};
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    const double median = n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    return {median, v.front(), v.back()};
}

json spread_json(const spread& s) { return {{"median", s.median}, {"min", s.min}, {"max", s.max}}; }

// The rounds' results: by peer name, one JSON object per round.
using rounds_t = std::map<std::string, std::vector<json>>;

// Looks a figure up by name. Two names are not in a client's result but are sums made here:
// total_cpu_us and latency_total_cpu_us, each the client's share plus the server's. A field that
// is absent counts as 0 and is not reported.
double number(const json& figures, const std::string& field) {
    const double client = figures.value("client_cpu_us", 0.0);
    const double server = figures.value("server_cpu_us", 0.0);
    if (field == "total_cpu_us") return client + server;
    if (field == "latency_total_cpu_us") {
        return figures.value("latency_client_cpu_us", 0.0) + figures.value("latency_server_cpu_us", 0.0);
    }
    return figures.value(field, 0.0);
}

// Keeps the order of the rounds, so index i means round i + 1 for every peer. The peer must have
// results already, since at throws for an unknown name.
std::vector<double> series(const rounds_t& r, const std::string& peer_name, const std::string& field) {
    std::vector<double> v;
    for (const json& figures : r.at(peer_name)) v.push_back(number(figures, field));
    return v;
}

// ours / other, figure by figure, round by round.
std::vector<double> ratio_series(const std::vector<double>& ours, const std::vector<double>& other) {
    // Pairs by index, that is by round, so what slowed the machine in one round weighs on both
    // sides of its ratio. Ours 2 and 3 against 4 and 2 gives 0.5 and 1.5. A zero divisor gives 0,
    // and extra rounds of the longer series are dropped.
    std::vector<double> v;
    for (size_t i = 0; i < ours.size() && i < other.size(); ++i) v.push_back(other[i] != 0 ? ours[i] / other[i] : 0);
    return v;
}

// The field is the name that number() looks up and also the key in the JSON summary. The format
// goes to snprintf with a double, so it must be a floating-point conversion.
struct figure_row {
    const char* field;
    const char* label;
    const char* format;  // for one value
};

const figure_row kRows[] = {
    {"p50_us", "round trip p50, 1 in flight (us)", "%.2f"},
    {"p99_us", "round trip p99, 1 in flight (us)", "%.2f"},
    {"throughput_rps", "throughput, 256 in flight (k req/s)", "%.1f"},
    {"client_cpu_us", "client CPU per request, 256 (us)", "%.3f"},
    {"server_cpu_us", "server CPU per request, 256 (us)", "%.3f"},
    {"total_cpu_us", "client+server CPU per request, 256 (us)", "%.3f"},
    {"latency_total_cpu_us", "client+server CPU per request, 1 (us)", "%.2f"},
    {"peak_rss_kb", "client peak RSS at the end (kB)", "%.0f"},
    {"rss_growth_kb", "client RSS growth after warm-up (kB)", "%.0f"},
    {"client_minor_faults_per_m", "client minor faults per 1M after warm-up", "%.0f"},
    {"server_minor_faults_per_m", "server minor faults per 1M after warm-up", "%.0f"},
};

// Scales for the table only: 250000 requests per second are shown as 250.0. The JSON summary is
// filled from the unscaled spread.
double shown(const figure_row& row, double value) {
    return std::strcmp(row.field, "throughput_rps") == 0 ? value / 1000 : value;
}

std::string cell(const figure_row& row, const spread& s) {
    char a[32], b[32], c[32];
    std::snprintf(a, sizeof a, row.format, shown(row, s.median));
    std::snprintf(b, sizeof b, row.format, shown(row, s.min));
    std::snprintf(c, sizeof c, row.format, shown(row, s.max));
    return std::string(a) + " [" + b + "-" + c + "]";
}

std::string ratio_cell(const spread& s) {
    char text[64];
    std::snprintf(text, sizeof text, "%.2fx [%.2f-%.2f]", s.median, s.min, s.max);
    return text;
}

// ---- targets ----

enum class compare { at_most, below, at_least };

struct target {
    std::string what;
    std::string figure;  // how the ratio or value is made
    spread value;
    double bound;
    compare how;  // how the median (or every round) must stand to the bound
    // The bound holds for every round, not only for the median: the worst
    // round is judged.
    bool every_round = false;
    // Which round is the worst depends on the direction: the lowest for at_least, the highest for
    // the other two. Ratios of 1.4, 1.6 and 1.8 against at least 1.5 would pass by their median,
    // but judged on every round the 1.4 misses.
    double judged() const {
        if (!every_round) return value.median;
        return how == compare::at_least ? value.min : value.max;
    }
    bool met() const {
        switch (how) {
            case compare::at_most:
                return judged() <= bound;
            case compare::below:
                return judged() < bound;
            case compare::at_least:
                // Leaves the switch for the return after it, so that the function returns a value
                // on every path.
                break;
        }
        return judged() >= bound;
    }
};

}  // namespace

// Exits with 2 for a bad option, 1 for a failed step or an unwritable JSON file, 130 after an
// interruption and 0 otherwise. Missed targets do not change the exit status; they are only
// printed and recorded.
int main(int argc, char** argv) {
    settings s;
    if (!parse_settings(argc, argv, s)) return 2;
    install_interrupt_handlers();
    // Before any process is started, since children inherit the limit in force at that moment.
    const size_t descriptor_limit = raise_descriptor_limit();
    // Keeps 64 descriptors aside for everything but the connections. With a limit of 1024 the
    // default 1000 would need 1064, so the run goes on with 960.
    if (s.connections + 64 > descriptor_limit) {
        std::fprintf(stderr, "velk_bench: %zu connections need more descriptors than the limit %zu; using %zu\n",
                     s.connections, descriptor_limit, descriptor_limit - 64);
        s.connections = descriptor_limit - 64;
    }
    // The agent serves on as many loops as its peers of the many-connections
    // shape (a caller's own setting stays).
    ::setenv("LUMO_LISTENER_THREADS", std::to_string(kManyServerLoops).c_str(), 0);
    const auto started = std::chrono::steady_clock::now();
    const std::string load_before = load_average();
    try {
        // Lives inside the try block, as do the processes of each step, so all of it is destroyed
        // before one of the handlers below prints its message.
        world w;
        w.s = s;
        measure_sizes(w);
        w.policy_path = write_policy(w.directory.path());
        const std::vector<peer> peers = make_peers();
        std::fprintf(stderr,
                     "velk_bench: %s run, %d rounds, request %zu bytes, reply %zu bytes, %s, %zu connections\n",
                     s.quick ? "quick" : "full", s.rounds, w.request_bytes, w.reply_bytes,
                     s.pin.pinned() ? ("pinned to " + std::to_string(s.pin.client) + "," + std::to_string(s.pin.server)).c_str()
                                    : "unpinned",
                     s.connections);

        // Filled only with finished runs: a failed one throws and ends everything. By the time the
        // table is made, every peer therefore has exactly one entry per round, which the pairing
        // by index needs.
        rounds_t rounds;
        rounds_t many;  // by many-connections peer, one object per round
        const std::vector<peer> many_peers = make_many_peers();
        for (int round = 1; round <= s.rounds; ++round) {
            // Each round starts with the next peer, so that none always
            // meets the machine as the previous step left it.
            for (size_t k = 0; k < peers.size(); ++k) {
                // With five peers, round 1 runs 0 1 2 3 4, round 2 runs 1 2 3 4 0, and round 6
                // starts at 0 again. Results are filed by name, so the changing order does not
                // affect the pairing of rounds.
                const peer& p = peers[(k + static_cast<size_t>(round - 1)) % peers.size()];
                stop_if_interrupted();
                std::fprintf(stderr, "  round %d: %s\n", round, p.name.c_str());
                rounds[p.name].push_back(run_pair(w, p, round));
            }
            // With 0 connections the body never runs and many stays empty; the later sections test
            // for that and leave out the table and targets of this shape.
            for (size_t k = 0; s.connections > 0 && k < many_peers.size(); ++k) {
                const peer& p = many_peers[(k + static_cast<size_t>(round - 1)) % many_peers.size()];
                stop_if_interrupted();
                std::fprintf(stderr, "  round %d: %s with %zu connections\n", round, p.name.c_str(), s.connections);
                many[p.name].push_back(run_many(w, p, round));
            }
        }
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        const std::string load_after = load_average();

        // ---- the table ----
        json summary = json::object();
        // The strings built inside the argument list live until the call has returned, so passing
        // their c_str() here is fine; storing such a pointer in a variable first would not be.
        std::printf("\nVelkMessageServices comparison: %s, %d rounds, %s; request %zu B, reply %zu B;\n"
                    "median [min-max] over the rounds; %zu requests per client (warm-up %zu, 1 in flight %zu, "
                    "256 in flight %zu)\n\n",
                    s.quick ? "quick" : "full", s.rounds,
                    s.pin.pinned()
                        ? ("client on CPU " + std::to_string(s.pin.client) + ", server on CPU " + std::to_string(s.pin.server)).c_str()
                        : "unpinned",
                    w.request_bytes, w.reply_bytes, s.n.total, s.n.warm_up + s.n.warm_up / 10, s.n.latency,
                    s.n.throughput);
        std::printf("%-42s", "");
        for (const peer& p : peers) std::printf(" %-24s", p.name.c_str());
        std::printf("\n");
        for (const figure_row& row : kRows) {
            std::printf("%-42s", row.label);
            for (const peer& p : peers) {
                const spread sp = spread_of(series(rounds, p.name, row.field));
                summary[p.name][row.field] = spread_json(sp);
                std::printf(" %-24s", cell(row, sp).c_str());
            }
            std::printf("\n");
        }
        std::printf("\nours / peer, same round (time or CPU: lower is better; throughput: higher is better)\n");
        std::printf("%-42s", "");
        for (size_t i = 1; i < peers.size(); ++i) std::printf(" %-24s", peers[i].name.c_str());
        std::printf("\n");
        json ratios = json::object();
        for (const figure_row& row : kRows) {
            std::printf("%-42s", row.label);
            const std::vector<double> ours = series(rounds, "ours", row.field);
            for (size_t i = 1; i < peers.size(); ++i) {
                // The ratio is made round by round and the median taken afterwards. This is not
                // the ratio of the two medians in the table above, and the two can differ.
                const spread sp = spread_of(ratio_series(ours, series(rounds, peers[i].name, row.field)));
                ratios[peers[i].name][row.field] = spread_json(sp);
                std::printf(" %-24s", ratio_cell(sp).c_str());
            }
            std::printf("\n");
        }

        json many_summary = json::object();
        std::vector<double> many_ratio;      // ours many / ours one client, throughput
        std::vector<double> many_cpu_ratio;  // the same, agent CPU per request
        std::vector<double> many_over_raw;   // ours / raw epoll, many-connections throughput
        std::vector<double> many_cpu_over_raw;
        if (!many.empty()) {
            // The order matters: the loop below prints ratios for the first two rows only, so
            // throughput and CPU must stay ahead of the memory rows.
            const figure_row many_rows[] = {
                {"throughput_rps", "throughput (k req/s)", "%.1f"},
                {"server_cpu_us", "server CPU per request (us)", "%.3f"},
                {"server_rss_kb", "server RSS at the end (kB)", "%.0f"},
                {"server_peak_rss_kb", "server peak RSS (kB)", "%.0f"},
            };
            std::printf("\n%zu client processes x 1 connection x %zu in flight, %.0f s window; the servers on %zu "
                        "loops\n",
                        s.connections, kManyInFlight, s.n.many_window_seconds, kManyServerLoops);
            std::printf("%-42s", "");
            for (const peer& p : many_peers) std::printf(" %-24s", p.name.c_str());
            std::printf("\n");
            for (const figure_row& row : many_rows) {
                std::printf("%-42s", row.label);
                for (const peer& p : many_peers) {
                    const spread sp = spread_of(series(many, p.name, row.field));
                    many_summary[p.name][row.field] = spread_json(sp);
                    std::printf(" %-24s", cell(row, sp).c_str());
                }
                std::printf("\n");
            }
            std::printf("ours / peer, same round\n");
            for (size_t r = 0; r < 2; ++r) {
                const figure_row& row = many_rows[r];
                std::printf("%-42s", row.label);
                const std::vector<double> ours = series(many, "ours", row.field);
                for (size_t i = 1; i < many_peers.size(); ++i) {
                    const spread sp = spread_of(ratio_series(ours, series(many, many_peers[i].name, row.field)));
                    many_summary["ours_over_peer"][many_peers[i].name][row.field] = spread_json(sp);
                    std::printf(" %-24s", ratio_cell(sp).c_str());
                }
                std::printf("\n");
            }
            // Sets the library against itself: its many-connections result over its own
            // single-client result from the same round. Both maps have an entry for ours, although
            // the runs come from different lists of peers.
            many_ratio = ratio_series(series(many, "ours", "throughput_rps"), series(rounds, "ours", "throughput_rps"));
            many_cpu_ratio = ratio_series(series(many, "ours", "server_cpu_us"), series(rounds, "ours", "server_cpu_us"));
            many_over_raw = ratio_series(series(many, "ours", "throughput_rps"), series(many, "raw-epoll", "throughput_rps"));
            many_cpu_over_raw =
                ratio_series(series(many, "ours", "server_cpu_us"), series(many, "raw-epoll", "server_cpu_us"));
            std::printf("%-42s %s\n", "ours, throughput / one client at 256", ratio_cell(spread_of(many_ratio)).c_str());
            std::printf("%-42s %s\n", "ours, agent CPU / one client at 256", ratio_cell(spread_of(many_cpu_ratio)).c_str());
            many_summary["connections"] = s.connections;
            many_summary["in_flight_each"] = kManyInFlight;
            many_summary["window_seconds"] = s.n.many_window_seconds;
            many_summary["server_loops"] = kManyServerLoops;
            many_summary["throughput_over_one_client"] = spread_json(spread_of(many_ratio));
            many_summary["agent_cpu_over_one_client"] = spread_json(spread_of(many_cpu_ratio));
            many_summary["rounds"] = many;
        }

        // ---- targets ----
        const auto over = [&](const char* peer_name, const char* field) {
            return spread_of(ratio_series(series(rounds, "ours", field), series(rounds, peer_name, field)));
        };
        // Each entry gives the text, how the figure is made, the spread, the bound and the
        // direction; the optional last value asks for every round and is false when left out.
        // Bounds are in the unit of the raw figure, so the plain values are in microseconds, kB or
        // faults and the others are ratios.
        std::vector<target> targets{
            {"CPU per request, client+agent, at most 2.0x raw epoll", "ours / raw-epoll at 256 in flight",
             over("raw-epoll", "total_cpu_us"), 2.0, compare::at_most},
            {"throughput, 256 in flight, at least 1.5x ZeroMQ in every round", "ours / zeromq, the lowest round",
             over("zeromq", "throughput_rps"), 1.5, compare::at_least, true},
            {"round trip p50, 1 in flight, at most 1.0x raw blocking", "p50 ours / raw-blocking",
             over("raw-blocking", "p50_us"), 1.0, compare::at_most},
            {"round trip p99, 1 in flight, at most 1.0x raw blocking", "p99 ours / raw-blocking",
             over("raw-blocking", "p99_us"), 1.0, compare::at_most},
            {"round trip, 1 in flight, at most 1.1x raw epoll", "p50 ours / raw-epoll", over("raw-epoll", "p50_us"),
             1.1, compare::at_most},
            {"round trip, 1 in flight, below sd-bus p2p", "p50 ours / sd-bus", over("sd-bus", "p50_us"), 1.0,
             compare::below},
            {"CPU per request, client+agent, at most 1.0 us", "us at 256 in flight",
             spread_of(series(rounds, "ours", "total_cpu_us")), 1.0, compare::at_most},
            {"client RSS growth after warm-up under 256 kB", "kB over " + std::to_string(s.n.total) + " requests",
             spread_of(series(rounds, "ours", "rss_growth_kb")), 256, compare::below},
            {"client minor page faults per 1M requests under 100", "after warm-up",
             spread_of(series(rounds, "ours", "client_minor_faults_per_m")), 100, compare::below},
            {"agent minor page faults per 1M requests under 100", "after warm-up",
             spread_of(series(rounds, "ours", "server_minor_faults_per_m")), 100, compare::below},
        };
        // When the shape was left out its targets are not listed at all, rather than shown as
        // missed.
        if (!many.empty()) {
            const std::string shape = std::to_string(s.connections) + " processes x " + std::to_string(kManyInFlight);
            targets.push_back({shape + ", throughput at least 0.8x raw epoll", "ours / raw-epoll, same shape",
                               spread_of(many_over_raw), 0.8, compare::at_least});
            targets.push_back({shape + ", agent CPU per request at most 1.3x raw epoll's",
                               "ours / raw-epoll server CPU, same shape", spread_of(many_cpu_over_raw), 1.3,
                               compare::at_most});
            targets.push_back({std::to_string(s.connections) + " connections at least 3x one client at 256",
                               "many / one client", spread_of(many_ratio), 3.0, compare::at_least});
            targets.push_back({"agent CPU per request, many / one client, at most 1.5x",
                               "many / one client", spread_of(many_cpu_ratio), 1.5, compare::at_most});
        }
        std::printf("\ntargets, %s (median [min-max] of the same-round figure)\n",
                    s.pin.pinned() ? "pinned" : "unpinned");
        json target_json = json::array();
        for (const target& t : targets) {
            char value[96];
            std::snprintf(value, sizeof value, "%.2f [%.2f-%.2f]", t.value.median, t.value.min, t.value.max);
            std::printf("  %-6s %-66s %-22s (%s)\n", t.met() ? "met" : "missed", t.what.c_str(), value,
                        t.figure.c_str());
            // Stores the same verdict as the printed line, along with the bound, the direction and
            // the pinning, so that a result can be judged from the JSON without the table.
            target_json.push_back({{"target", t.what},
                                   {"figure", t.figure},
                                   {"value", spread_json(t.value)},
                                   {"bound", t.bound},
                                   {"comparison", t.how == compare::at_most ? "at most"
                                                  : t.how == compare::below ? "below"
                                                                            : "at least"},
                                   {"every_round", t.every_round},
                                   {"pinned", s.pin.pinned()},
                                   {"met", t.met()}});
        }
        std::printf("\nthe run took %.0f s on %ld processors; load average %s before, %s after\n", elapsed,
                    ::sysconf(_SC_NPROCESSORS_ONLN), load_before.c_str(), load_after.c_str());

        json raw = json::object();
        for (const auto& [name, list] : rounds) raw[name] = list;
        json peers_json = json::object();
        for (const peer& p : peers) peers_json[p.name] = p.title;
        const json document = {
            {"settings",
             {{"mode", s.quick ? "quick" : "full"},
              {"rounds", s.rounds},
              {"pinned", s.pin.pinned()},
              {"client_cpu", s.pin.client},
              {"server_cpu", s.pin.server},
              {"connections", s.connections},
              {"agent_args", s.agent_args},
              {"request_bytes", w.request_bytes},
              {"reply_bytes", w.reply_bytes},
              {"warm_up", s.n.warm_up + s.n.warm_up / 10},
              {"latency_count", s.n.latency},
              {"throughput_count", s.n.throughput},
              {"total_count", s.n.total},
              {"in_flight", kInFlight},
              {"seconds", elapsed},
              {"processors", ::sysconf(_SC_NPROCESSORS_ONLN)},
              {"load_average_before", load_before},
              {"load_average_after", load_after}}},
            {"peers", peers_json},
            {"summary", summary},
            {"ours_over_peer", ratios},
            {"many_connections", many_summary},
            {"targets", target_json},
            {"rounds", raw}};
        // Written at the very end, after the table has been printed: an interrupted or failed run
        // writes no results, and if the file cannot be opened the figures are already on standard
        // output.
        std::ofstream out(s.json_path);
        out << document.dump(2) << '\n';
        if (!out) {
            std::fprintf(stderr, "velk_bench: cannot write %s\n", s.json_path.c_str());
            return 1;
        }
        std::printf("figures in %s\n", s.json_path.c_str());
    } catch (const bench_failure& failure) {
        std::fprintf(stderr, "velk_bench: %s\n", failure.why.c_str());
        return 1;
    } catch (const std::runtime_error& error) {
        std::fprintf(stderr, "velk_bench: %s\n", error.what());
        return 1;
    } catch (const stop_request&) {
        std::fprintf(stderr, "velk_bench: interrupted; every process it started is stopped\n");
        // 128 plus 2, the number of SIGINT, as shells report it. SIGTERM sets the same flag and
        // ends with the same status.
        return 130;
    }
    return 0;
}
