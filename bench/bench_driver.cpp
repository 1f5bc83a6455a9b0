// Runs one measured operation and prints "<result> <seconds> <peak resident KiB> <CPU seconds>"
// on one line, so the benchmark script can time the data passes one by one, and time whole
// commands with the child's own peak memory and CPU time, without depending on external tools.
// The CPU time (user + system) is less disturbed than the wall time on a busy machine.
//
//   redfinch_bench count <file>           CountLines
//   redfinch_bench scan <file> <N>        ScanDimension over N lines
//   redfinch_bench parse <file>           every line through ParseDataLine (the reading that
//                                         training and prediction share)
//   redfinch_bench train <file> <N> <D> [P]
//                                         the training pass alone, into weights as the modes
//                                         train (TrainWeights), over P parts of the file when P
//                                         is given
//   redfinch_bench run <command> [args]   runs a command, its standard output discarded; the
//                                         result is its exit status
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "data/data_scan.h"
#include "data/line_reader.h"
#include "data/sparse_line.h"
#include "model/training.h"
#include "model/weights.h"

namespace {

using redfinch::LineReader;

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double CpuSeconds(const rusage& usage) {
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

int Usage() {
  std::fprintf(stderr,
               "usage: redfinch_bench count FILE | scan FILE N | parse FILE | train FILE N D [P] |"
               " run COMMAND [ARGS]\n");
  return 2;
}

int RunCommand(char** argv) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = fork();
  if (child < 0) {
    std::perror("fork");
    return 1;
  }
  if (child == 0) {
    const int devNull = open("/dev/null", O_WRONLY);
    if (devNull >= 0) dup2(devNull, STDOUT_FILENO);
    execvp(argv[0], argv);
    std::perror(argv[0]);
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (wait4(child, &status, 0, &usage) < 0) {
    std::perror("wait4");
    return 1;
  }
  const double seconds = Seconds(start);
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::printf("%d %.4f %ld %.4f\n", code, seconds, usage.ru_maxrss, CpuSeconds(usage));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Usage();
  const std::string_view op = argv[1];
  if (op == "run") return RunCommand(argv + 2);

  const redfinch::InputFile file = redfinch::InputFileFor(argv[2], redfinch::Reading::kAsFound);
  const auto start = std::chrono::steady_clock::now();
  std::string result;
  if (op == "count" && argc == 3) {
    result = std::to_string(redfinch::CountLines(file));
  } else if (op == "scan" && argc == 4) {
    result = std::to_string(redfinch::ScanDimension(file, std::atoll(argv[3])));
  } else if (op == "parse" && argc == 3) {
    LineReader reader(file);
    std::string_view line;
    std::int64_t sum = 0;
    while (reader.Next(line)) {
      sum += redfinch::ParseDataLine<true>(line, [&](std::int32_t index) { sum += index; });
    }
    result = std::to_string(sum);
  } else if (op == "train" && (argc == 5 || argc == 6)) {
    redfinch::CWeights weights;
    const std::int64_t lines = std::atoll(argv[3]);
    const auto parts = static_cast<std::size_t>(argc == 6 ? std::atoll(argv[5]) : 0);
    redfinch::TrainWeights(weights, file, lines, std::atoll(argv[4]), {0, lines}, {lines, lines},
                           parts);
    result = std::to_string(weights.PositivePrior());
  } else {
    return Usage();
  }
  const double seconds = Seconds(start);
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("%s %.4f %ld %.4f\n", result.c_str(), seconds, usage.ru_maxrss, CpuSeconds(usage));
  return 0;
}
