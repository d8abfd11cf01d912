// Times the JSON reader and writer on one document holding a list of 32-bit floats, the shape of
// a model delta's payload: write it, read it back as a record, write it again and check that the
// bytes are identical.
//
// usage: bench_json_floats [floats] [repeats]   (defaults: 1000000, 5)
// Prints one line per phase with the best time of the repeats in milliseconds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "core/json/reader.h"
#include "core/json/writer.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string write_doc(const std::vector<float>& values) {
  std::string out;
  out.reserve(128);
  qn::json::Writer w(out);
  w.begin_object().key("name").string("w").key("values").f32_array(values).end_object();
  return out;
}

std::vector<float> read_doc(const std::string& bytes) {
  static constexpr auto kDoc =
      qn::json::record("Doc", qn::json::field("name"), qn::json::field("values"));
  std::vector<float> values;
  qn::json::read_document(bytes, [&](qn::json::Reader& r) {
    r.read_record(kDoc, [&](std::size_t i) {
      if (i == 0) r.skip_value();
      if (i == 1) r.read_f32_seq(values);
    });
  });
  return values;
}

template <class F>
double best_ms(int repeats, F&& f) {
  double best = 1e300;
  for (int i = 0; i < repeats; ++i) {
    const auto t0 = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
  const int repeats = argc > 2 ? std::atoi(argv[2]) : 5;
  // Weights-like values: mostly small normals with a spread of magnitudes.
  std::mt19937 rng(42);
  std::normal_distribution<float> dist(0.0f, 0.02f);
  std::vector<float> values(n);
  for (float& v : values) v = dist(rng);

  std::string bytes;
  const double write = best_ms(repeats, [&] { bytes = write_doc(values); });
  std::vector<float> back;
  const double read = best_ms(repeats, [&] { back = read_doc(bytes); });
  std::string again;
  const double round_trip = best_ms(repeats, [&] { again = write_doc(read_doc(bytes)); });
  if (back != values || again != bytes) {
    std::fprintf(stderr, "round trip changed the document\n");
    return 1;
  }
  std::printf("floats %zu, document %.1f MB\n", n, static_cast<double>(bytes.size()) / 1e6);
  std::printf("write       %8.1f ms\n", write);
  std::printf("read        %8.1f ms\n", read);
  std::printf("read+write  %8.1f ms\n", round_trip);
  return 0;
}
