// The driver of bench/pipeline_ab.sh: revision A against revision B on the
// same files, run for run in one process, so that both meet the same
// machine. Each round runs both sides once (the order alternates) and takes
// the ratio B / A of their times; the median of those ratios is the answer,
// beside each side's least and median time. The two sums must agree.
//
// Usage: pipeline_ab DIR COLUMN ROUNDS, where DIR holds the *.csv files.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern "C" double pipeline_a(const std::vector<std::string>* files, int column);
extern "C" double pipeline_b(const std::vector<std::string>* files, int column);

namespace {

using Side = double (*)(const std::vector<std::string>*, int);

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: pipeline_ab DIR COLUMN ROUNDS\n");
    return 2;
  }
  const int column = std::atoi(argv[2]);
  const int rounds = std::atoi(argv[3]);
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(argv[1])) {
    if (entry.path().extension() == ".csv") names.push_back(entry.path().string());
  }
  std::sort(names.begin(), names.end());
  if (names.empty() || column < 1 || rounds < 1) {
    std::fprintf(stderr, "pipeline_ab: no *.csv files in %s, or a column or round count below 1\n", argv[1]);
    return 2;
  }
  std::vector<std::string> files;
  for (const std::string& name : names) {
    std::ifstream in(name, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "pipeline_ab: cannot open %s\n", name.c_str());
      return 2;
    }
    std::ostringstream bytes;
    bytes << in.rdbuf();
    files.push_back(bytes.str());
  }

  double sum_a = 0;
  double sum_b = 0;
  const auto timed = [&](Side side, double& sum) {
    const auto start = std::chrono::steady_clock::now();
    sum = side(&files, column);
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
  };
  std::vector<double> a;
  std::vector<double> b;
  std::vector<double> ratios;
  for (int round = 0; round < rounds; ++round) {
    double ta;
    double tb;
    if (round % 2 == 0) {
      ta = timed(pipeline_a, sum_a);
      tb = timed(pipeline_b, sum_b);
    } else {
      tb = timed(pipeline_b, sum_b);
      ta = timed(pipeline_a, sum_a);
    }
    a.push_back(ta);
    b.push_back(tb);
    ratios.push_back(tb / ta);
  }
  if (sum_a != sum_b) {
    std::fprintf(stderr, "pipeline_ab: the sums differ: A %.17g, B %.17g\n", sum_a, sum_b);
    return 1;
  }
  std::printf("A: least %.0f us, median %.0f us; B: least %.0f us, median %.0f us; B/A: median %.4f over %d rounds\n",
              *std::min_element(a.begin(), a.end()), median(a), *std::min_element(b.begin(), b.end()), median(b),
              median(ratios), rounds);
  return 0;
}
