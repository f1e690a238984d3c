// SPDX-License-Identifier: Apache-2.0
// The policy loader against the size of the policy: parses policies of
// 20,000 and 200,000 values (and any sizes given on the command line),
// interleaved round by round, and prints the time per value of each and the
// ratio of the largest's to the smallest's. A loader that takes time in
// proportion to the size prints a ratio near 1; one that counts each
// value's place from the start of the text grows with the size.
//
//   bench_policy_load [--rounds=N] [VALUES...]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "policy_parser.h"

namespace {

// A policy of about `values` JSON values: per-message answers, five values
// each (the answer, its dictionary, two entries, the interval), one to a
// line as people write them.
std::string policy_of(size_t values) {
    const size_t answers = std::max<size_t>(values / 5, 1);
    std::string text =
        "{\n  \"route\": {\n    \"default\": { \"dictionary\": { \"service\": \"default\" }, \"callbackInterval\": 300 },\n"
        "    \"messages\": {\n";
    char line[200];
    for (size_t i = 0; i < answers; ++i) {
        std::snprintf(line, sizeof line,
                      "      \"%08zX-0B7D-4E55-9A63-2D8E4C1B7F00\": { \"dictionary\": { \"service\": \"direct\", "
                      "\"flags\": %zu }, \"callbackInterval\": 10 }%s\n",
                      i, i % 8, i + 1 < answers ? "," : "");
        text += line;
    }
    text += "    }\n  },\n  \"expire\": { \"default\": { \"dictionary\": { \"state\": 0 }, \"callbackInterval\": 3600 } }\n}\n";
    return text;
}

double seconds_to_parse(const std::string& text) {
    std::string error;
    const auto start = std::chrono::steady_clock::now();
    const auto parsed = velk::agent::parse_policy(text, "bench", error);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!parsed) {
        std::fprintf(stderr, "bench_policy_load: the generated policy is refused: %s\n", error.c_str());
        std::exit(1);
    }
    return seconds;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 5;
    std::vector<size_t> sizes;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--rounds=", 9) == 0) {
            rounds = std::max(1, std::atoi(argv[i] + 9));
        } else {
            sizes.push_back(static_cast<size_t>(std::strtoull(argv[i], nullptr, 10)));
        }
    }
    if (sizes.empty()) sizes = {20000, 200000};
    std::sort(sizes.begin(), sizes.end());

    std::vector<std::string> texts;
    for (size_t values : sizes) texts.push_back(policy_of(values));
    // Per size, the seconds per value of each round; the sizes take turns
    // within each round, so that a noisy moment weighs on all of them.
    std::vector<std::vector<double>> per_value(sizes.size());
    for (int round = 0; round < rounds; ++round) {
        for (size_t i = 0; i < sizes.size(); ++i) {
            per_value[i].push_back(seconds_to_parse(texts[i]) / static_cast<double>(sizes[i]));
        }
    }
    std::printf("%10s %12s %16s %16s\n", "values", "bytes", "median ns/value", "best ns/value");
    for (size_t i = 0; i < sizes.size(); ++i) {
        std::printf("%10zu %12zu %16.1f %16.1f\n", sizes[i], texts[i].size(), median(per_value[i]) * 1e9,
                    *std::min_element(per_value[i].begin(), per_value[i].end()) * 1e9);
    }
    std::printf("time per value, %zu values against %zu (median of %d interleaved rounds): %.2fx\n", sizes.back(),
                sizes.front(), rounds, median(per_value.back()) / median(per_value.front()));
    return 0;
}
