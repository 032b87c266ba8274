// The benchmarks' figures in a form bench/charts.py reads: one line per
// scenario, path and figure with its median and the spread of the
// repetitions,
//   bench,scenario,path,metric,median,min,max
// where metric is one of cpu (µs per call or request; s/GB for bulk
// scenarios, named in the unit column), rate_x_direct (throughput relative to
// the direct run), peak_rss_mib (the proxy's peak RSS during the scenario),
// p50_us, and kib_each (memory per held stream, connection or tunnel).
#pragma once

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace vantrel::bench {

class CsvOut {
 public:
  explicit CsvOut(const std::string& path) : file_(std::fopen(path.c_str(), "w")) {
    if (file_) std::fprintf(file_, "bench,scenario,path,metric,unit,median,min,max\n");
  }
  ~CsvOut() {
    if (file_) std::fclose(file_);
  }
  CsvOut(const CsvOut&) = delete;
  CsvOut& operator=(const CsvOut&) = delete;

  bool ok() const { return file_ != nullptr; }

  // Values below zero stand for "not measured" and are left out.
  void Row(const std::string& bench, const std::string& scenario, const std::string& path,
           const std::string& metric, const std::string& unit, std::vector<double> values) {
    std::erase_if(values, [](double v) { return v < 0; });
    if (!file_ || values.empty()) return;
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    std::fprintf(file_, "%s,\"%s\",%s,%s,%s,%.6g,%.6g,%.6g\n", bench.c_str(), scenario.c_str(),
                 path.c_str(), metric.c_str(), unit.c_str(), median, values.front(), values.back());
  }

 private:
  std::FILE* file_;
};

}  // namespace vantrel::bench
