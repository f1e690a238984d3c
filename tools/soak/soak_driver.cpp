// SPDX-License-Identifier: Apache-2.0
// The driver role: a private service directory, the agent on a policy of
// its own, the client processes, agent restarts, progress and the verdict.
// Every process it starts it stops by its pid, and each is also bound to
// die with the driver (PR_SET_PDEATHSIG), so none outlives a crashed run.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "soak.h"

namespace velk::soak {

namespace {

using clock = std::chrono::steady_clock;

// How long the agent may take to start serving, and to stop after SIGTERM
// (it flushes for at most 2 s); past these the run counts a fault.
constexpr double agent_start_limit_seconds = 10;
constexpr double agent_stop_limit_seconds = 6;
// After their issuing time the clients wait at most this long for the
// requests still in flight (their own bound), and the driver a little more.
constexpr double client_drain_seconds = 30;
constexpr double client_exit_slack_seconds = 15;
constexpr double progress_every_seconds = 10;
// Growth allowed between warm-up and the end of the run: allocator pages
// come and go, so a little slack, but not a leak's steady climb.
constexpr uint64_t rss_slack_kb = 1024;
constexpr double rss_slack_ratio = 0.10;

// The handler does nothing but set this flag; the loops in run() test it, and finish() turns it
// into a problem.
volatile sig_atomic_t interrupted = 0;
void on_interrupt(int) { interrupted = 1; }

double since(clock::time_point start) { return std::chrono::duration<double>(clock::now() - start).count(); }

void sleep_seconds(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

std::string mib(uint64_t kb) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", static_cast<double>(kb) / 1024.0);
    return text;
}

// Drops the fraction and lets minutes run past an hour: 3725.9 s gives "62:05".
std::string clock_text(double seconds) {
    char text[32];
    const long s = static_cast<long>(seconds);
    std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
    return text;
}

// Starts `argv` with LUMO_SERVICE_DIR set, standard input from /dev/null,
// standard output to `out_fd` (or /dev/null when -1) and standard error
// appended to `err_path`. Returns the pid, or -1.
pid_t spawn(const std::vector<std::string>& argv, const std::string& service_dir, int out_fd,
            const std::string& err_path) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // The environment, made before fork: the child may only make
    // async-signal-safe calls between fork and exec.
    std::vector<std::string> environment{"LUMO_SERVICE_DIR=" + service_dir};
    // An inherited LUMO_SERVICE_DIR is left out so that the private directory is the single value
    // the child sees; 17 is the length of the name with its equals sign.
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "LUMO_SERVICE_DIR=", 17) != 0) environment.emplace_back(*e);
    }
    // The pointers are taken once environment is complete, because a growing vector moves its
    // strings and would leave earlier pointers dangling.
    std::vector<char*> envp;
    for (std::string& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    // Taken before the fork, so the child can tell whether its parent is still the driver.
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the driver died before prctl took effect, the death signal would not come; a changed
    // parent pid shows that case.
    if (::getppid() != parent) ::_exit(127);
    // A blocked signal mask and ignored signals survive exec, and the driver ignores SIGPIPE, so
    // the child goes back to the defaults first.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    const int in = ::open("/dev/null", O_RDONLY);
    // A client's pipe end is close-on-exec, but the copy dup2 makes as descriptor 1 is not, so
    // that copy outlives the exec.
    const int out = out_fd >= 0 ? out_fd : ::open("/dev/null", O_WRONLY);
    // Appending keeps the output of earlier agents in the same log, which start_agent relies on
    // when it remembers the old size.
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // Failures before or in exec end the child with status 127; the driver learns of them when it
    // reaps the pid.
    if (in < 0 || out < 0 || err < 0) ::_exit(127);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
}

// Waits at most `limit` seconds for `pid` to end. Its wait status, or -1.
int wait_for(pid_t pid, double limit) {
    const auto deadline = clock::now() + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(limit));
    for (;;) {
        int status = 0;
        // waitpid has no time limit of its own, so it is polled without blocking, about every 5
        // ms, and at least once even for a limit of 0.
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) return status;
        // A pid that was already reaped ends up here, so -1 can mean an error as well as a limit
        // that passed.
        if (done < 0 && errno != EINTR) return -1;
        if (clock::now() >= deadline) return -1;
        sleep_seconds(0.005);
    }
}

std::string describe_status(int status) {
    if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return std::string("killed by ") + ::strsignal(WTERMSIG(status));
    return "status " + std::to_string(status);
}

std::string read_from(const std::string& path, size_t offset) {
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A file that does not exist yet counts as empty, so the first agent's log is read from offset 0.
size_t file_size(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
}

// One reading of memory and descriptors. Clients' readings come from their 'S' lines and are
// stamped on arrival; the agent's are taken just before it is stopped.
struct sample {
    double at;  // seconds since the start
    uint64_t rss_kb;
    uint64_t fds;
};

// The largest RSS and descriptor count among the samples in [from, to].
bool peak_in(const std::vector<sample>& samples, double from, double to, sample& peak) {
    bool any = false;
    // The peak is cleared even when no sample falls in the window; its time stays 0 and carries no
    // meaning.
    peak = {0, 0, 0};
    for (const sample& s : samples) {
        if (s.at < from || s.at > to) continue;
        any = true;
        peak.rss_kb = std::max(peak.rss_kb, s.rss_kb);
        peak.fds = std::max(peak.fds, s.fds);
    }
    return any;
}

// Runs one soak from start to verdict. run() prepares the directory, starts the agent and then the
// clients, and loops over reading reports, watching the agent and restarting it; it ends in
// finish(), which judges the run. Everything happens on one thread, so a wait in one step delays
// the others. A pid of -1 marks a process that is not running or was already reaped.
class driver {
public:
    explicit driver(const driver_options& options) : options_(options) {}

    // Also covers runs that ended early. After finish() the pids are already -1, which makes the
    // stops do nothing. The processes go first, since they may still write to the logs in the
    // directory removed below.
    ~driver() {
        // Whatever is still running, by its pid.
        for (client_process& c : clients_) stop_pid(c.pid);
        stop_pid(agent_pid_);
        for (client_process& c : clients_) {
            if (c.out >= 0) ::close(c.out);
        }
        // work_ is set once the directory exists, so an empty name means there is nothing to
        // remove.
        if (!work_.empty()) {
            if (keep_work_) {
                std::printf("soak: logs kept in %s\n", work_.c_str());
            } else {
                // The overload with an error code reports a failed removal without throwing, which
                // matters in a destructor.
                std::error_code ignored;
                std::filesystem::remove_all(work_, ignored);
            }
        }
    }

    // Returns 0 for a pass and 1 otherwise. Once prepare() has succeeded, every way out goes
    // through finish(), so even a failed start gets a verdict.
    int run() {
        if (!prepare()) return 1;
        issue_seconds_ = options_.minutes * 60;
        std::printf("soak: %d clients at depth %d for %s against %s, restarts every %.0f-%.0f s (SIGTERM and SIGKILL by turns)\n",
                    options_.clients, options_.depth, clock_text(issue_seconds_).c_str(), options_.agent_path.c_str(),
                    options_.restart_min_seconds, options_.restart_max_seconds);
        std::fflush(stdout);
        // The agent's start-up time counts towards the issuing time, as do all later times
        // measured with since(start_).
        start_ = clock::now();
        if (!start_agent()) return finish();
        for (int i = 0; i < options_.clients; ++i) {
            if (!start_client(i)) return finish();
        }
        schedule_restart();
        double next_progress = progress_every_seconds;
        while (!interrupted && since(start_) < issue_seconds_) {
            read_clients(0.1);
            check_agent_alive();
            // The time is tested again because the two calls above may have used up what was left,
            // and no planned restart should begin once the clients are draining.
            if (since(start_) >= next_restart_ && since(start_) < issue_seconds_) restart_agent();
            if (since(start_) >= next_progress) {
                progress();
                // Moves by a fixed step from the previous due time, so a late line does not push
                // back the ones after it.
                next_progress += progress_every_seconds;
            }
        }
        // The clients stop issuing now; the agent stays up while they wait
        // for what is in flight.
        if (agent_pid_ < 0 && !interrupted) start_agent();
        // For a one-minute run this is 60 + 30 + 15 = 105 s after the start. The slack also takes
        // in clients that began their own count a little later than the driver.
        const double exit_limit = issue_seconds_ + client_drain_seconds + client_exit_slack_seconds;
        while (!interrupted && since(start_) < exit_limit && !all_clients_ended()) {
            read_clients(0.1);
            check_agent_alive();
            reap_clients();
        }
        return finish();
    }

private:
    struct client_process {
        pid_t pid = -1;
        int out = -1;
        // Bytes received after the last newline, kept until the rest of their line arrives.
        std::string buffer;
        client_counts last;
        // Set by an 'F' line and not cleared again; finish() reports a client without one.
        bool final_seen = false;
        bool ended = false;
        // The wait status, meaningful once ended is true.
        int status = 0;
        std::vector<sample> samples;
    };

    // On failure run() returns 1 without a verdict, and the destructor removes whatever was made.
    bool prepare() {
        const char* tmp = std::getenv("TMPDIR");
        // mkdtemp writes the chosen name over the X's in place, so the string must be modifiable.
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/velk-soak.XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::fprintf(stderr, "soak: cannot make a temporary directory: %s\n", std::strerror(errno));
            return false;
        }
        work_ = pattern;
        service_dir_ = work_ + "/services";
        policy_path_ = work_ + "/policy.json";
        agent_log_ = work_ + "/agent.log";
        if (::mkdir(service_dir_.c_str(), 0700) != 0) return false;
        // The temporary stream is closed at the end of this statement, so the text is written out
        // before the agent starts.
        std::ofstream(policy_path_) << policy_text();
        ::signal(SIGINT, on_interrupt);
        ::signal(SIGTERM, on_interrupt);
        ::signal(SIGPIPE, SIG_IGN);
        return true;
    }

    // Records and prints a fault without stopping the run. finish() copies the faults into
    // problems_, so a single one is enough to fail the run.
    void fault(const std::string& text) {
        faults_.push_back(clock_text(since(start_)) + " " + text);
        std::printf("soak: FAULT at %s\n", faults_.back().c_str());
        std::fflush(stdout);
    }

    // Returns true once the new agent's log says "serving ". After a timeout agent_pid_ stays set,
    // so the slow agent is still watched and later stopped like any other.
    bool start_agent() {
        // The log is shared by successive agents, so the search starts at its present end; an
        // earlier agent's "serving " would otherwise pass for the new one's.
        const size_t log_from = file_size(agent_log_);
        agent_pid_ = spawn({options_.agent_path, "--policy", policy_path_}, service_dir_, -1, agent_log_);
        if (agent_pid_ < 0) {
            fault(std::string("cannot start the agent: ") + std::strerror(errno));
            return false;
        }
        const double limit = since(start_) + agent_start_limit_seconds;
        while (since(start_) < limit) {
            if (read_from(agent_log_, log_from).find("serving ") != std::string::npos) return true;
            int status = 0;
            if (::waitpid(agent_pid_, &status, WNOHANG) == agent_pid_) {
                // waitpid has reaped the process, and the kernel may reuse its number, so the pid
                // must not be signalled again.
                agent_pid_ = -1;
                fault("the agent ended while starting (" + describe_status(status) + ")");
                return false;
            }
            // Serves as the pause between looks at the log and keeps the clients' pipes drained,
            // so a long start does not block their reports.
            read_clients(0.01);
        }
        fault("the agent did not start serving within " + std::to_string(agent_start_limit_seconds) + " s");
        return false;
    }

    void stop_agent(int signal_number) {
        if (agent_pid_ < 0) return;
        // Taken before the signal, because the memory and descriptors can no longer be read once
        // the process has ended. The agent's growth is judged from these readings alone, one per
        // stop.
        agent_samples_.push_back({since(start_), rss_kb(std::to_string(agent_pid_)), open_fds(std::to_string(agent_pid_))});
        ::kill(agent_pid_, signal_number);
        int status = wait_for(agent_pid_, agent_stop_limit_seconds);
        // A real wait status is not negative, so this means the limit passed or the wait failed;
        // SIGKILL follows, with a second wait to reap the process.
        if (status < 0) {
            fault("the agent did not stop within " + std::to_string(agent_stop_limit_seconds) + " s of " +
                  ::strsignal(signal_number));
            ::kill(agent_pid_, SIGKILL);
            status = wait_for(agent_pid_, agent_stop_limit_seconds);
        } else if (signal_number == SIGTERM && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
            fault("the agent stopped by SIGTERM with " + describe_status(status) + " (expected exit status 0)");
        } else if (signal_number == SIGKILL && !(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)) {
            fault("the agent stopped by SIGKILL with " + describe_status(status));
        }
        agent_pid_ = -1;
    }

    // An agent that ends outside stop_agent is a fault, yet it is replaced so the run can go on.
    // Such a start is not counted in restarts_ and leaves next_restart_ as it was.
    void check_agent_alive() {
        if (agent_pid_ < 0) return;
        int status = 0;
        if (::waitpid(agent_pid_, &status, WNOHANG) == agent_pid_) {
            agent_pid_ = -1;
            fault("the agent ended by itself (" + describe_status(status) + "); starting it again");
            start_agent();
        }
    }

    // The gap is counted from this call. restart_agent makes it after the new agent has started,
    // so start-up time does not shorten the gap.
    void schedule_restart() {
        std::uniform_real_distribution<double> gap(options_.restart_min_seconds, options_.restart_max_seconds);
        next_restart_ = since(start_) + gap(random_);
    }

    void restart_agent() {
        // Restarts numbered 0, 2, 4 use SIGTERM and 1, 3, 5 use SIGKILL, so both an orderly end
        // and a sudden one are exercised.
        const int signal_number = (restarts_ % 2 == 0) ? SIGTERM : SIGKILL;
        stop_agent(signal_number);
        ++restarts_;
        ++(signal_number == SIGTERM ? term_restarts_ : kill_restarts_);
        start_agent();
        schedule_restart();
    }

    bool start_client(int index) {
        int fds[2];
        // Close-on-exec keeps these ends out of agents and clients started later. A stray copy of
        // the write end would hold the pipe open, and the driver would not see end of file when
        // the client exits; the driver closes its own copy below for the same reason.
        if (::pipe2(fds, O_CLOEXEC) != 0) return false;
        client_process c;
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.3f", issue_seconds_);
        char drain[32];
        std::snprintf(drain, sizeof drain, "%.3f", client_drain_seconds);
        c.pid = spawn({options_.self_path, "--client", "--seconds", seconds, "--drain-seconds", drain, "--depth",
                       std::to_string(options_.depth), "--index", std::to_string(index)},
                      service_dir_, fds[1], work_ + "/client-" + std::to_string(index) + ".log");
        ::close(fds[1]);
        c.out = fds[0];
        // Stored before the pid is checked, so the destructor closes the read end even when the
        // spawn failed.
        clients_.push_back(std::move(c));
        if (clients_.back().pid < 0) {
            fault("cannot start client " + std::to_string(index));
            return false;
        }
        return true;
    }

    // Waits up to timeout for reports and takes at most one chunk from each ready client. The
    // loops above also use it as their pause, so it must not return at once when there is nothing
    // to read.
    void read_clients(double timeout) {
        std::vector<pollfd> polls;
        for (client_process& c : clients_) {
            if (c.out >= 0) polls.push_back({c.out, POLLIN, 0});
        }
        if (polls.empty()) {
            sleep_seconds(timeout);
            return;
        }
        // 0.1 s becomes 100 ms. A timeout and a wait broken off by a signal are treated alike: the
        // caller's loop tests its conditions and comes back.
        if (::poll(polls.data(), polls.size(), static_cast<int>(timeout * 1000)) <= 0) return;
        for (client_process& c : clients_) {
            if (c.out < 0) continue;
            // polls leaves out clients whose pipe is closed, so positions in the two lists can
            // differ and the match is made by descriptor.
            auto it = std::find_if(polls.begin(), polls.end(), [&](const pollfd& p) { return p.fd == c.out; });
            // A hang-up is reported in revents without being asked for, so a client that has gone
            // away is also read, down to its end of file.
            if (it == polls.end() || it->revents == 0) continue;
            char chunk[4096];
            const ssize_t n = ::read(c.out, chunk, sizeof chunk);
            // End of file closes the pipe but does not mark the client as ended; reap_clients does
            // that from its exit.
            if (n <= 0) {
                ::close(c.out);
                c.out = -1;
                continue;
            }
            c.buffer.append(chunk, static_cast<size_t>(n));
            // A read can hold several lines or part of one. Whole lines are taken off the front,
            // and the remainder waits in buffer for the next call.
            for (size_t nl; (nl = c.buffer.find('\n')) != std::string::npos;) {
                const std::string line = c.buffer.substr(0, nl);
                c.buffer.erase(0, nl + 1);
                char tag = 0;
                client_counts counts;
                if (!parse_counts(line, tag, counts)) continue;
                // The counts replace the previous ones instead of being added, because a client
                // reports running totals.
                c.last = counts;
                c.final_seen = c.final_seen || tag == 'F';
                if (tag == 'S') c.samples.push_back({since(start_), counts.rss_kb, counts.fds});
            }
        }
    }

    // Keeps the wait status for finish() and clears the pid, so neither finish() nor the
    // destructor signals a number that may since belong to another process.
    void reap_clients() {
        for (client_process& c : clients_) {
            if (c.ended || c.pid < 0) continue;
            int status = 0;
            if (::waitpid(c.pid, &status, WNOHANG) == c.pid) {
                c.ended = true;
                c.status = status;
                c.pid = -1;
            }
        }
    }

    bool all_clients_ended() {
        reap_clients();
        return std::all_of(clients_.begin(), clients_.end(), [](const client_process& c) { return c.ended; });
    }

    // Adds up the latest report of each client. RSS and descriptors are left out of the sum;
    // progress() shows them as a range instead.
    client_counts total() const {
        client_counts sum;
        for (const client_process& c : clients_) {
            sum.issued += c.last.issued;
            sum.answered += c.last.answered;
            sum.failed += c.last.failed;
            sum.wrong += c.last.wrong;
            sum.twice += c.last.twice;
            sum.in_flight += c.last.in_flight;
            sum.warnings += c.last.warnings;
        }
        return sum;
    }

    void progress() {
        const client_counts sum = total();
        const double now = since(start_);
        // Divides by the time really passed, not the nominal interval: 5000 more answers after
        // 12.5 s give 400/s.
        const double rate = static_cast<double>(sum.answered - last_answered_) / (now - last_progress_at_);
        last_answered_ = sum.answered;
        last_progress_at_ = now;
        uint64_t rss_lo = UINT64_MAX, rss_hi = 0, fds_lo = UINT64_MAX, fds_hi = 0;
        for (const client_process& c : clients_) {
            rss_lo = std::min(rss_lo, c.last.rss_kb);
            rss_hi = std::max(rss_hi, c.last.rss_kb);
            fds_lo = std::min(fds_lo, c.last.fds);
            fds_hi = std::max(fds_hi, c.last.fds);
        }
        std::string agent = "agent down";
        if (agent_pid_ > 0) {
            const std::string pid = std::to_string(agent_pid_);
            agent = "agent RSS " + mib(rss_kb(pid)) + " MiB fds " + std::to_string(open_fds(pid));
        }
        std::printf("soak %s: answered %llu (%.0f/s) failed %llu wrong %llu twice %llu in flight %llu | restarts %d | "
                    "clients RSS %s-%s MiB fds %llu-%llu | %s\n",
                    clock_text(now).c_str(), static_cast<unsigned long long>(sum.answered), rate,
                    static_cast<unsigned long long>(sum.failed), static_cast<unsigned long long>(sum.wrong),
                    static_cast<unsigned long long>(sum.twice), static_cast<unsigned long long>(sum.in_flight),
                    restarts_, mib(rss_lo).c_str(), mib(rss_hi).c_str(), static_cast<unsigned long long>(fds_lo),
                    static_cast<unsigned long long>(fds_hi), agent.c_str());
        std::fflush(stdout);
    }

    // Compares the peaks of warm-up's second half with those of the last
    // fifth of the run.
    void check_growth(const std::string& who, const std::vector<sample>& samples, std::string& summary) {
        // A 10-minute run gives a warm-up of 120 s and compares 60-120 s with 480-600 s. A 30 s
        // run falls back to the 10 s minimum and compares 5-10 s with 24-30 s.
        const double warm_up = std::max(10.0, 0.2 * issue_seconds_);
        sample before, after;
        // With no sample in one of the windows, growth is noted as not judged and does not fail
        // the run.
        if (!peak_in(samples, warm_up / 2, warm_up, before) ||
            !peak_in(samples, 0.8 * issue_seconds_, issue_seconds_, after)) {
            summary += who + ": too few samples to judge growth; ";
            return;
        }
        summary += who + " RSS " + mib(before.rss_kb) + " -> " + mib(after.rss_kb) + " MiB, fds " +
                   std::to_string(before.fds) + " -> " + std::to_string(after.fds) + "; ";
        // The larger slack applies: a peak of 5000 kB may reach 6024, while 20480 kB may reach
        // 22528. The two are equal at 10240 kB.
        const uint64_t allowed = before.rss_kb + std::max(rss_slack_kb, static_cast<uint64_t>(rss_slack_ratio *
                                                                                             static_cast<double>(before.rss_kb)));
        if (after.rss_kb > allowed) {
            problems_.push_back(who + " RSS grew from " + mib(before.rss_kb) + " MiB after warm-up to " +
                                mib(after.rss_kb) + " MiB at the end");
        }
        // Descriptors get no slack; a peak one higher than during warm-up is a problem.
        if (after.fds > before.fds) {
            problems_.push_back(who + " descriptors grew from " + std::to_string(before.fds) + " after warm-up to " +
                                std::to_string(after.fds) + " at the end");
        }
    }

    // Gathers the problems, prints the verdict and returns the exit status. The agent is stopped
    // first, since that can add a fault and takes its last sample, both of which are used further
    // down.
    int finish() {
        if (interrupted) problems_.push_back("interrupted");
        stop_agent(SIGTERM);
        for (client_process& c : clients_) {
            if (!c.ended && c.pid > 0) {
                problems_.push_back("client pid " + std::to_string(c.pid) + " did not end in time; killed");
                stop_pid(c.pid);
                c.pid = -1;
            }
        }
        for (const std::string& f : faults_) problems_.push_back(f);
        const client_counts sum = total();
        uint64_t lost = 0;
        std::vector<sample> client_samples;
        for (size_t i = 0; i < clients_.size(); ++i) {
            const client_process& c = clients_[i];
            const std::string name = "client " + std::to_string(i);
            if (!c.final_seen) problems_.push_back(name + " gave no final report");
            // A client killed just above has no recorded status; it is already listed as a
            // problem.
            if (c.ended && !(WIFEXITED(c.status) && WEXITSTATUS(c.status) == 0)) {
                problems_.push_back(name + " ended with " + describe_status(c.status));
            }
            lost += c.last.in_flight;
            // For example, 100 issued must equal 97 answered + 2 failed + 0 wrong + 1 in flight.
            // Second callbacks stay out of the sum, being counted apart.
            if (c.last.issued != c.last.answered + c.last.failed + c.last.wrong + c.last.in_flight) {
                problems_.push_back(name + ": issued " + std::to_string(c.last.issued) +
                                    " is not answered + failed + wrong + lost");
            }
            client_samples.insert(client_samples.end(), c.samples.begin(), c.samples.end());
        }
        // Failed requests alone are no problem, since restarts leave times without an agent, but a
        // run with no answers at all must not pass.
        if (sum.answered == 0) problems_.push_back("nothing was answered");
        if (sum.wrong) problems_.push_back(std::to_string(sum.wrong) + " answers did not fit their requests");
        if (sum.twice) problems_.push_back(std::to_string(sum.twice) + " completion callbacks ran a second time");
        if (lost) problems_.push_back(std::to_string(lost) + " requests were never completed (lost)");
        std::string growth;
        // The clients' samples are pooled, so the highest reading among them in one window is
        // compared with the highest in the other. They are not in time order, which peak_in does
        // not need.
        check_growth("clients", client_samples, growth);
        check_growth("agent", agent_samples_, growth);

        // Decided after the growth checks, which can still add to problems_.
        const bool pass = problems_.empty();
        for (const std::string& p : problems_) std::printf("soak: problem: %s\n", p.c_str());
        std::printf("soak verdict: %s after %s: %d clients, %llu requests: %llu answered, %llu failed while the agent "
                    "was away, %llu wrong, %llu answered twice, %llu lost; %d restarts (%d SIGTERM, %d SIGKILL); "
                    "%llu library warnings; %s\n",
                    pass ? "PASS" : "FAIL", clock_text(since(start_)).c_str(), options_.clients,
                    static_cast<unsigned long long>(sum.issued), static_cast<unsigned long long>(sum.answered),
                    static_cast<unsigned long long>(sum.failed), static_cast<unsigned long long>(sum.wrong),
                    static_cast<unsigned long long>(sum.twice), static_cast<unsigned long long>(lost), restarts_,
                    term_restarts_, kill_restarts_, static_cast<unsigned long long>(sum.warnings), growth.c_str());
        std::fflush(stdout);
        // Read by the destructor: the logs stay after a failure and are removed after a pass.
        keep_work_ = !pass;
        return pass ? 0 : 1;
    }

    // SIGKILL cannot be caught, and the wait reaps the process so it does not linger as a zombie.
    // The pid is taken by reference so that a second call does nothing.
    static void stop_pid(pid_t& pid) {
        if (pid <= 0) return;
        ::kill(pid, SIGKILL);
        wait_for(pid, agent_stop_limit_seconds);
        pid = -1;
    }

    driver_options options_;
    // The fixed seed makes the sequence of random draws the same in each run, so the same limits
    // give the same restart gaps.
    std::mt19937 random_{20261224};
    std::string work_, service_dir_, policy_path_, agent_log_;
    bool keep_work_ = false;
    clock::time_point start_ = clock::now();
    double issue_seconds_ = 0;
    pid_t agent_pid_ = -1;
    double next_restart_ = 0;
    int restarts_ = 0, term_restarts_ = 0, kill_restarts_ = 0;
    std::vector<client_process> clients_;
    std::vector<sample> agent_samples_;
    // faults_ grows during the run, with times; problems_ is filled in finish(), and the run
    // passes when it is empty.
    std::vector<std::string> faults_, problems_;
    uint64_t last_answered_ = 0;
    double last_progress_at_ = 0;
};

}  // namespace

int run_driver(const driver_options& options) {
    // The destructor runs after the verdict is printed and before the status reaches the caller,
    // so processes and files are dealt with by then.
    driver soak_driver(options);
    return soak_driver.run();
}

}  // namespace velk::soak
