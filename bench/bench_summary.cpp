// SPDX-License-Identifier: Apache-2.0
// Prints the short summary of a benchmark run from the JSON files that the
// benchmark programs wrote (--benchmark_out=FILE --benchmark_out_format=json):
//
//   velk_bench_summary FILE...
//
// Raw socket, message service and library side by side: sequential latency
// in microseconds and pipelined throughput in requests per second, each
// with its ratio to the raw socket (time per request over the raw socket's:
// 2.0x means twice as long per request). Each figure is the median of all the
// runs of that benchmark in the files given.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace {

using json = nlohmann::json;

struct figures {
    double seconds_per_item = 0;  // time per request (or per message)
    double bytes_per_second = 0;
    double request_bytes = 0;
    double reply_bytes = 0;
    double encoded_bytes = 0;
};

double seconds_per_unit(const std::string& unit) {
    if (unit == "ns") return 1e-9;
    if (unit == "us") return 1e-6;
    if (unit == "ms") return 1e-3;
    return 1.0;
}

double number_or_zero(const json& entry, const char* key) {
    const auto found = entry.find(key);
    return found != entry.end() && found->is_number() ? found->get<double>() : 0.0;
}

// Benchmarks by run name. A name may come from several files (rounds that
// interleave the programs) and several repetitions; the summary takes the
// median of every run and median aggregate seen, so one disturbed round
// does not move it.
class results {
public:
    bool load(const std::string& path) {
        std::ifstream in(path);
        if (!in) return false;
        const json document = json::parse(in, nullptr, false);
        if (document.is_discarded() || !document.contains("benchmarks")) return false;
        for (const json& entry : document["benchmarks"]) take(entry);
        return true;
    }

    std::optional<figures> find(const std::string& name) const {
        const auto found = runs_.find(name);
        if (found == runs_.end() || found->second.empty()) return std::nullopt;
        std::vector<figures> sorted = found->second;
        std::sort(sorted.begin(), sorted.end(),
                  [](const figures& a, const figures& b) { return a.seconds_per_item < b.seconds_per_item; });
        return sorted[sorted.size() / 2];
    }

private:
    void take(const json& entry) {
        if (entry.value("error_occurred", false)) return;
        const std::string type = entry.value("run_type", "iteration");
        if (type == "aggregate" && entry.value("aggregate_name", "") != "median") return;
        figures f;
        const double items_per_second = number_or_zero(entry, "items_per_second");
        if (items_per_second > 0) {
            f.seconds_per_item = 1.0 / items_per_second;
        } else {
            f.seconds_per_item = number_or_zero(entry, "real_time") * seconds_per_unit(entry.value("time_unit", "ns"));
        }
        f.bytes_per_second = number_or_zero(entry, "bytes_per_second");
        f.request_bytes = number_or_zero(entry, "request_bytes");
        f.reply_bytes = number_or_zero(entry, "reply_bytes");
        f.encoded_bytes = number_or_zero(entry, "encoded_bytes");
        runs_[entry.value("run_name", entry.value("name", ""))].push_back(f);
    }

    std::map<std::string, std::vector<figures>> runs_;
};

struct column {
    const char* title;
    std::string sequential;
    std::string pipelined;  // with "%d" for the requests in flight
};

std::string cell(const std::optional<figures>& f, const std::optional<figures>& raw, bool as_rate) {
    if (!f) return "-";
    char text[64];
    if (as_rate) {
        std::snprintf(text, sizeof text, "%.0f", 1.0 / f->seconds_per_item);
    } else {
        std::snprintf(text, sizeof text, "%.2f", f->seconds_per_item * 1e6);
    }
    std::string out = text;
    if (raw && raw->seconds_per_item > 0) {
        std::snprintf(text, sizeof text, " (%.1fx)", f->seconds_per_item / raw->seconds_per_item);
        out += text;
    }
    return out;
}

std::string with_in_flight(const std::string& pattern, int in_flight) {
    const size_t at = pattern.find("%d");
    return pattern.substr(0, at) + std::to_string(in_flight) + pattern.substr(at + 2);
}

void print_round_trips(const results& r) {
    const std::vector<column> columns{
        {"raw socket", "BM_RawSequential/real_time", "BM_RawPipelined/in_flight:%d/real_time"},
        {"message service", "BM_LumoSequential/real_time", "BM_LumoPipelined/in_flight:%d/real_time"},
        {"library+bench server", "BM_LibrarySequential/agent:1/real_time",
         "BM_LibraryPipelined/agent:1/in_flight:%d/real_time"},
        {"library+agent", "BM_LibrarySequential/agent:0/real_time",
         "BM_LibraryPipelined/agent:0/in_flight:%d/real_time"},
    };
    const auto raw_sequential = r.find(columns[0].sequential);
    if (raw_sequential) {
        std::printf(
            "Round trips: request frame %.0f bytes, reply frame %.0f bytes; (Nx) = time per request / raw socket's\n",
            raw_sequential->request_bytes, raw_sequential->reply_bytes);
    }
    std::printf("%-26s", "");
    for (const column& c : columns) std::printf(" %22s", c.title);
    std::printf("\n%-26s", "sequential latency (us)");
    for (const column& c : columns) std::printf(" %22s", cell(r.find(c.sequential), raw_sequential, false).c_str());
    std::printf("\n");
    for (int in_flight : {1, 16, 256}) {
        const auto raw = r.find(with_in_flight(columns[0].pipelined, in_flight));
        char title[64];
        std::snprintf(title, sizeof title, "%d in flight (req/s)", in_flight);
        std::printf("%-26s", title);
        for (const column& c : columns) {
            std::printf(" %22s", cell(r.find(with_in_flight(c.pipelined, in_flight)), raw, true).c_str());
        }
        std::printf("\n");
    }
}

void print_codec(const results& r) {
    const char* messages[] = {"route request", "route reply", "64 KiB dictionary", "1 MiB dictionary"};
    std::printf("\nCodec%21s %10s %12s %10s %12s\n", "bytes", "encode us", "encode MB/s", "decode us", "decode MB/s");
    for (int i = 0; i < 4; ++i) {
        const auto encode = r.find("BM_Encode/message:" + std::to_string(i));
        const auto decode = r.find("BM_Decode/message:" + std::to_string(i));
        if (!encode || !decode) continue;
        std::printf("%-20s %6.0f %10.2f %12.0f %10.2f %12.0f\n", messages[i], encode->encoded_bytes,
                    encode->seconds_per_item * 1e6, encode->bytes_per_second / 1e6, decode->seconds_per_item * 1e6,
                    decode->bytes_per_second / 1e6);
    }
    if (const auto build = r.find("BM_BuildRouteRequest")) {
        std::printf("building a route request (library): %.2f us\n", build->seconds_per_item * 1e6);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: velk_bench_summary FILE...\n");
        return 2;
    }
    results r;
    for (int i = 1; i < argc; ++i) {
        if (!r.load(argv[i])) {
            std::fprintf(stderr, "velk_bench_summary: cannot read %s\n", argv[i]);
            return 1;
        }
    }
    print_round_trips(r);
    print_codec(r);
    return 0;
}
