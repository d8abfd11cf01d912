// Times the model merge end to end on two full-parameter deltas held as JSON files: read both
// documents, decode them, merge them (DARE then TIES per shared parameter) and encode the result.
// bench_model_merge.py builds this driver, runs it beside a NumPy version and compares them.
//
// usage: bench_model_merge <dir> [params] [floats_per_param] [repeats]
// Writes <dir>/a.json and <dir>/b.json (the inputs, canonical bytes) and <dir>/merged_cpp.json,
// then prints one JSON line of timings in seconds (best of the repeats).
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <utility>

#include "merge/model.h"
#include "model/model_diff_reader.h"
#include "model/model_diff_writer.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr float kAlpha = 0.5f;
constexpr double kDareP = 0.3;
constexpr std::uint64_t kSeed = 42;

qn::FullDelta make_delta(std::size_t params, std::size_t floats, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> dist(0.0f, 0.02f);
  qn::FullDelta d;
  for (std::size_t p = 0; p < params; ++p) {
    std::vector<float> v(floats);
    for (float& x : v) x = dist(gen);
    d.params.emplace("layers." + std::to_string(p) + ".weight", std::move(v));
  }
  return d;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes(std::filesystem::file_size(path), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <dir> [params] [floats_per_param] [repeats]\n", argv[0]);
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  const std::size_t params = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 4;
  const std::size_t floats = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1000000;
  const int repeats = argc > 4 ? std::atoi(argv[4]) : 3;

  std::filesystem::create_directories(dir);
  write_file(dir / "a.json", qn::encode_model_diff(make_delta(params, floats, 1)));
  write_file(dir / "b.json", qn::encode_model_diff(make_delta(params, floats, 2)));

  double best_total = 1e300, best_read = 0, best_decode = 0, best_merge = 0, best_encode = 0;
  for (int rep = 0; rep < repeats; ++rep) {
    const auto t0 = Clock::now();
    const std::string a_bytes = read_file(dir / "a.json");
    const std::string b_bytes = read_file(dir / "b.json");
    const double t_read = seconds_since(t0);

    auto t = Clock::now();
    const qn::ModelDiff a = qn::decode_model_diff(a_bytes);
    const qn::ModelDiff b = qn::decode_model_diff(b_bytes);
    const double t_decode = seconds_since(t);

    t = Clock::now();
    qn::ModelDiff merged =
        qn::FullDelta{qn::merge_full(std::get<qn::FullDelta>(a).params,
                                     std::get<qn::FullDelta>(b).params, kAlpha, kDareP, kSeed)};
    const double t_merge = seconds_since(t);

    t = Clock::now();
    const std::string out = qn::encode_model_diff(merged);
    write_file(dir / "merged_cpp.json", out);
    const double t_encode = seconds_since(t);

    const double total = seconds_since(t0);
    if (total < best_total) {
      best_total = total;
      best_read = t_read;
      best_decode = t_decode;
      best_merge = t_merge;
      best_encode = t_encode;
    }
  }
  std::printf(
      "{\"params\":%zu,\"floats_per_param\":%zu,\"read_s\":%.6f,\"decode_s\":%.6f,"
      "\"merge_s\":%.6f,\"encode_write_s\":%.6f,\"total_s\":%.6f}\n",
      params, floats, best_read, best_decode, best_merge, best_encode, best_total);
  return 0;
}
