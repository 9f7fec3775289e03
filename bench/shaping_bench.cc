// The cost of turning a dashboard file into the body to send (updater::ReadDashboardFile and
// updater::ShapeDashboardFile).
//
//   shaping_bench time [--files N] [--rounds R]   time per file over N bare models of ~20 KB
//   shaping_bench peak [--mib M] [--bomb-mib B]   peak RSS of read + shape, one process per file
//   shaping_bench peak-one FILE [--folder]        (the child of peak: one file, figures as JSON)
//
// `time` shapes each model (content moved in, as the updater does) and compares with two floors
// on the same bytes: a copy of the bytes and a syntax-checking walk of them (JsonReader::Skip).
// `peak` writes a plain bare model, an import request, the gzip of the model (each M MiB) and a
// gzip bomb of B MiB of zeros, and runs a fresh process for each that reads and shapes it; the
// figure is VmHWM (reset through clear_refs just before) less the RSS just before. Both print one
// line per figure and, with --json PATH, write them as JSON. Run by hand: bench/run shaping.

#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "export_model.h"
#include "support/json_reader.h"
#include "updater/dashboard_file.h"

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "shaping_bench: %s\n", message.c_str());
  std::exit(1);
}

std::string model(int i, size_t size) { return bench::ExportModel(i, size); }

updater::ShapeOptions options(std::string_view fileName, const grafana::Folder* folder) {
  return {.fileName = fileName,
          .serverDatasources =
              [] { return support::Expected<const std::vector<grafana::Datasource>*>(&bench::kServerDatasources); },
          .folder = folder};
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

template <class F>
double timePerFile(std::vector<std::string>& files, const std::vector<std::string>& originals, F&& each) {
  files = originals;  // fresh copies, outside the timing
  const auto start = Clock::now();
  for (auto& file : files) each(file);
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / files.size();
}

int timeMain(int files, int rounds, std::map<std::string, std::string>& json) {
  std::vector<std::string> originals;
  size_t bytes = 0;
  for (int i = 0; i < files; ++i) {
    originals.push_back(model(i, 20 * 1024));
    bytes += originals.back().size();
  }
  std::vector<std::string> work;
  std::vector<double> shape, copy, walk;
  size_t sink = 0;
  for (int r = 0; r < rounds; ++r) {
    shape.push_back(timePerFile(work, originals, [&](std::string& content) {
      auto body = updater::ShapeDashboardFile(std::move(content), options("bench-dashboard.json", nullptr));
      if (!body || body->shape != updater::DashboardBody::Shape::BareModel) die("shaping failed");
      sink += body->bytes.size();
    }));
    copy.push_back(timePerFile(work, originals, [&](std::string& content) {
      std::string body = "{\"dashboard\":";
      body.reserve(content.size() + 100);
      body += content;
      sink += body.size();
    }));
    walk.push_back(timePerFile(work, originals, [&](std::string& content) {
      support::JsonReader reader(content);
      if (!reader.Skip()) die("walk failed");
      sink += reader.Offset();
    }));
  }
  std::printf("shape %d bare models of %zu bytes on average, %d rounds (median us per file):\n", files,
              bytes / files, rounds);
  std::printf("  ShapeDashboardFile   %8.2f us\n", median(shape));
  std::printf("  copy of the bytes    %8.2f us\n", median(copy));
  std::printf("  JsonReader::Skip     %8.2f us\n", median(walk));
  std::printf("  (checksum %zu)\n", sink);
  json["files"] = std::to_string(files);
  json["mean_bytes"] = std::to_string(bytes / files);
  json["rounds"] = std::to_string(rounds);
  json["shape_us_per_file"] = std::to_string(median(shape));
  json["copy_us_per_file"] = std::to_string(median(copy));
  json["skip_us_per_file"] = std::to_string(median(walk));
  return 0;
}

long statusKib(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key)));
  }
  return -1;
}

int peakOneMain(const std::string& path, bool folder) {
  const grafana::Folder team{"team", 7, "Team", ""};
  // Warm up on a small file so that code and allocator pages are in the baseline.
  {
    auto body = updater::ShapeDashboardFile(model(0, 20 * 1024), options("warm-dashboard.json", &team));
    if (!body) die("warm-up failed");
  }
  std::ofstream("/proc/self/clear_refs") << "5";  // VmHWM := VmRSS
  const long before = statusKib("VmRSS:");
  std::string error;
  size_t contentBytes = 0, bodyBytes = 0;
  const auto start = Clock::now();
  auto content = updater::ReadDashboardFile(path);
  if (content) {
    contentBytes = content->bytes.size();
    auto body = updater::ShapeDashboardFile(std::move(content->bytes),
                                            options(std::filesystem::path(path).filename().c_str(),
                                                    folder ? &team : nullptr));
    if (body) {
      bodyBytes = body->bytes.size();
    } else {
      error = body.error().Message();
    }
  } else {
    error = content.error().Message();
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const long hwm = statusKib("VmHWM:");
  std::printf("{\"rss_before_kib\":%ld,\"hwm_kib\":%ld,\"content_bytes\":%zu,\"body_bytes\":%zu,\"seconds\":%.3f,"
              "\"error\":\"%s\"}\n",
              before, hwm, contentBytes, bodyBytes, seconds, error.c_str());
  return 0;
}

void writeGzip(const std::string& path, const std::string& piece, size_t pieces) {
  gzFile out = gzopen(path.c_str(), "wb1");
  if (out == nullptr) die("cannot write " + path);
  for (size_t i = 0; i < pieces; ++i) gzwrite(out, piece.data(), static_cast<unsigned>(piece.size()));
  gzclose(out);
}

std::string runChild(const std::string& self, const std::string& path, bool folder) {
  int fds[2];
  if (pipe(fds) != 0) die("pipe");
  const pid_t pid = fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    if (folder) {
      execl(self.c_str(), self.c_str(), "peak-one", path.c_str(), "--folder", nullptr);
    } else {
      execl(self.c_str(), self.c_str(), "peak-one", path.c_str(), nullptr);
    }
    _exit(127);
  }
  close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("child failed for " + path);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

long field(const std::string& json, const std::string& name) {
  const size_t at = json.find("\"" + name + "\":");
  return at == std::string::npos ? -1 : std::stol(json.substr(at + name.size() + 3));
}

int peakMain(size_t mib, size_t bombMib, std::map<std::string, std::string>& json) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  char tmpl[] = "/tmp/dashsync-shaping-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) die("mkdtemp");
  const std::string dir = tmpl;
  const size_t size = mib << 20;
  // A bare model of exactly `size` bytes: panels, then spaces to fill.
  std::string big = model(0, size - 1024);
  big.insert(big.size() - 1, size - big.size(), ' ');
  {
    std::ofstream(dir + "/bare-dashboard.json", std::ios::binary) << big;
    // The same size: the model less as many of its trailing spaces as the wrapping adds.
    const std::string head = R"({"dashboard":)", tail = R"(,"overwrite":true})";
    const std::string request = head + big.substr(0, big.size() - 1 - head.size() - tail.size()) + "}" + tail;
    std::ofstream(dir + "/request-dashboard.json", std::ios::binary) << request;
  }
  writeGzip(dir + "/gzip-dashboard.json", big, 1);
  big.clear();
  big.shrink_to_fit();
  writeGzip(dir + "/bomb-dashboard.json", std::string(1 << 20, '\0'), bombMib);
  struct Run {
    const char* name;
    const char* file;
    bool folder;
  } runs[] = {
      {"bare model, plain", "bare-dashboard.json", false},
      {"bare model, plain, with folder", "bare-dashboard.json", true},
      {"import request, plain", "request-dashboard.json", false},
      {"import request, plain, with folder", "request-dashboard.json", true},
      {"bare model, gzip", "gzip-dashboard.json", false},
      {"gzip bomb", "bomb-dashboard.json", false},
  };
  std::printf("peak RSS of ReadDashboardFile + ShapeDashboardFile, a fresh process per file:\n");
  std::string all = "[";
  for (const Run& run : runs) {
    const std::string path = dir + "/" + run.file;
    const std::string out = runChild(self, path, run.folder);
    const long over = field(out, "hwm_kib") - field(out, "rss_before_kib");
    const double fileMib = static_cast<double>(std::filesystem::file_size(path)) / (1 << 20);
    std::printf("  %-36s file %8.2f MiB: over idle %7ld KiB = %.2fx of %zu MiB  %s\n", run.name, fileMib, over,
                static_cast<double>(over) / static_cast<double>(size >> 10), mib, out.c_str());
    if (all.size() > 1) all += ',';
    all += "{\"name\":\"" + std::string(run.name) + "\",\"file_mib\":" + std::to_string(fileMib) +
           ",\"over_idle_kib\":" + std::to_string(over) + ",\"child\":" + out + "}";
  }
  json["peak"] = all + "]";
  std::filesystem::remove_all(dir);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) die("usage: shaping_bench time|peak|peak-one ...");
  auto option = [&](const std::string& name, long fallback) {
    auto it = std::find(args.begin(), args.end(), name);
    return it != args.end() && it + 1 != args.end() ? std::stol(*(it + 1)) : fallback;
  };
  auto flag = [&](const std::string& name) { return std::find(args.begin(), args.end(), name) != args.end(); };
  std::map<std::string, std::string> json;
  int rc = 0;
  if (args[0] == "peak-one" && args.size() >= 2) return peakOneMain(args[1], flag("--folder"));
  if (args[0] == "time") {
    rc = timeMain(static_cast<int>(option("--files", 1000)), static_cast<int>(option("--rounds", 11)), json);
  } else if (args[0] == "peak") {
    rc = peakMain(static_cast<size_t>(option("--mib", 64)), static_cast<size_t>(option("--bomb-mib", 1024)), json);
  } else {
    die("unknown mode " + args[0]);
  }
  if (auto it = std::find(args.begin(), args.end(), "--json"); it != args.end() && it + 1 != args.end()) {
    std::ofstream out(*(it + 1));
    out << "{";
    bool first = true;
    for (const auto& [name, value] : json) {
      out << (first ? "" : ",") << "\"" << name << "\":" << value;
      first = false;
    }
    out << "}\n";
  }
  return rc;
}
