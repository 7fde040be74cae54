// Uploads of large files, ours against `curl` posting the same multipart form (the same six
// fields, the file from disk with `-F file=@path`) in the same run, on two fronts:
// - the reference stack: a 256 MiB file through an UploadSingleFileTask ("upload/start", the
//   streamed multipart post to the storage front, "upload/complete"), curl posting to the same
//   storage front. That front writes what it gets, and bounds both clients.
// - nginx (scripts/lib/nginx.sh, when LUMO_NGINX_BASE names one), which reads and discards the
//   body: the storage post alone, as MultipartUploadTask makes it, of 256 MiB and of 2 GiB.
// Each repetition runs both clients, one after the other and taking turns at going first, so
// that both see the same load on the machine; the figures are the medians, and the peak resident
// memory each client gains while it uploads: ours from our high-water mark (reset before each
// upload), curl's as its peak resident size above that of curl posting an empty file.
//
//   scripts/bench upload    (starts both fronts)
//
// LUMO_BENCH_UPLOAD_MIB (256), LUMO_BENCH_UPLOAD_LARGE_MIB (2048),
// LUMO_BENCH_UPLOAD_REPETITIONS (3, the reference stack) and LUMO_BENCH_UPLOAD_NGINX_REPETITIONS
// (7) shrink a run for a quick look.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchHost.h"
#include "BenchReport.h"
#include "BenchSupport.h"
#include "lumo/account/UserAccountStore.h"
#include "lumo/api/APISettings.h"
#include "lumo/api/StartUploadResponse.h"
#include "lumo/platform/HttpSession.h"
#include "lumo/platform/OperationQueue.h"
#include "lumo/registry/Resolver.h"
#include "lumo/sharing/EnvironmentHelperService.h"
#include "lumo/support/DispatchQueue.h"
#include "lumo/support/Log.h"
#include "lumo/tasks/MultipartUploadTask.h"
#include "lumo/tasks/UploadSingleFileTask.h"

namespace {

namespace fs = std::filesystem;
using lumo::bench::median;
using lumo::bench::ProcessRun;
using lumo::bench::resetPeak;
using lumo::bench::runProcess;
using lumo::bench::statusKiB;
using Clock = std::chrono::steady_clock;

constexpr const char* kContentType = "application/octet-stream";

struct Stack {
  std::string apiBase, shareBase, storageUrl, token;
};
Stack gStack;
std::string gNginxBase;  // empty: no nginx to measure against

// A file to upload.
struct Upload {
  fs::path path;
  std::uint64_t size = 0;
};

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

int envInt(const char* name, int fallback) {
  const std::string text = env(name);
  return text.empty() ? fallback : std::max(1, std::atoi(text.c_str()));
}

// The delegate's final call, awaited on the main queue.
class FinalCall : public lumo::UploadTaskDelegate {
 public:
  void taskUploadStarted(const std::shared_ptr<lumo::UploadTask>&) override {}
  void taskProgressUpdated(const std::shared_ptr<lumo::UploadTask>&, double) override {}
  void taskUploadComplete(const std::shared_ptr<lumo::UploadTask>&, std::int64_t,
                          std::int64_t) override {
    end(std::nullopt);
  }
  void taskUploadError(const std::shared_ptr<lumo::UploadTask>&, std::int64_t,
                       const lumo::Error& error, std::int64_t) override {
    end(error.localizedDescription());
  }
  void taskCancelled(const std::shared_ptr<lumo::UploadTask>&) override { end("cancelled"); }

  bool ended() const {
    std::lock_guard lock(mu_);
    return ended_;
  }
  std::optional<std::string> failure() const {
    std::lock_guard lock(mu_);
    return failure_;
  }

 private:
  void end(std::optional<std::string> failure) {
    std::lock_guard lock(mu_);
    ended_ = true;
    failure_ = std::move(failure);
  }
  mutable std::mutex mu_;
  bool ended_ = false;                  // guarded by mu_
  std::optional<std::string> failure_;  // guarded by mu_
};

// The end of a storage post, as its session reports it on the main queue; read on the main
// queue only.
class TransferEnd : public lumo::HttpSessionDelegate {
 public:
  void didCompleteWithError(lumo::HttpSession&, const std::shared_ptr<lumo::HttpTask>& task,
                            const std::optional<lumo::Error>& error) override {
    ended = true;
    const auto response = task->response();
    if (error) {
      failure = error->localizedDescription();
    } else if (!response || response->statusCode != 204) {
      failure = "status " + std::to_string(response ? response->statusCode : 0);
    } else if (task->countOfBytesSent() != task->countOfBytesExpectedToSend()) {
      failure = "sent " + std::to_string(task->countOfBytesSent()) + " of " +
                std::to_string(task->countOfBytesExpectedToSend()) + " bytes";
    }
  }
  bool ended = false;
  std::optional<std::string> failure;
};

std::string randomKey(const std::string& extension) {
  static std::mt19937_64 rng(std::random_device{}());
  static const char* hex = "0123456789abcdef";
  std::string key;
  for (int i = 0; i < 32; ++i) key += hex[rng() % 16];
  return key + "." + extension;
}

// A file of `mib` MiB at `path`, made for the run; absent when the disk would not take it.
std::optional<Upload> writeFile(const fs::path& path, int mib) {
  if (lumo::bench::writeRandomFile(path, mib)) return Upload{path, fs::file_size(path)};
  std::cerr << "bench_upload: cannot write " << mib << " MiB to " << path << "\n";
  return std::nullopt;
}

// Wall time of one upload and the resident memory it cost, in MiB; seconds <= 0 on failure.
struct Timing {
  double seconds = -1;
  double peakMiB = -1;
  double cpuSeconds = -1;  // processor time, ours all threads together; steadier on a busy machine
};

// Runs `measure` (which returns a Timing with its seconds) and adds our peak resident growth
// and processor time.
template <typename Measure>
Timing withOurCosts(Measure measure) {
  resetPeak();
  const long baseline = statusKiB("VmRSS");
  const double cpuBefore = lumo::bench::ourCpuSeconds();
  Timing run = measure();
  run.cpuSeconds = lumo::bench::ourCpuSeconds() - cpuBefore;
  run.peakMiB = (statusKiB("VmHWM") - baseline) / 1024.0;
  return run;
}

// One upload through the task, timed from queuing to its final call.
Timing runOursReference(const Upload& file) {
  const std::string key = randomKey("bin");
  lumo::UploadTaskComponents components(lumo::Url::fileURL(file.path),
                                        *lumo::Url::parse(gStack.shareBase + "/" + key),
                                        kContentType, static_cast<std::int64_t>(file.size));
  auto task = std::make_shared<lumo::UploadSingleFileTask>(components);
  auto delegate = std::make_shared<FinalCall>();
  task->setDelegate(delegate);
  lumo::OperationQueue queue;
  return withOurCosts([&]() -> Timing {
    const auto start = Clock::now();
    queue.addOperation(task);
    lumo::MainQueue::runUntil([&] { return delegate->ended(); }, std::chrono::minutes(10));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!delegate->ended() || delegate->failure()) {
      std::cerr << "bench_upload: our upload failed: " << delegate->failure().value_or("timeout")
                << "\n";
      return {};
    }
    return {seconds, -1};
  });
}

// What "upload/start" would answer for a post to nginx: its upload address, and presigned
// fields of the sizes the reference service hands out.
lumo::StartUploadResponse nginxStart(const std::string& key) {
  lumo::StartUploadResponse response;
  response.key = key;
  response.presignedPost.url = gNginxBase + "/upload";
  response.presignedPost.fields = {"AKIAIOSFODNN7EXAMPLE", "public-read", key,
                                   std::string(400, 'p'), std::string(28, 's')};
  return response;
}

lumo::UploadTaskComponents componentsFor(const Upload& file, const std::string& key) {
  return {lumo::Url::fileURL(file.path), *lumo::Url::parse(gNginxBase + "/" + key), kContentType,
          static_cast<std::int64_t>(file.size)};
}

// The storage post alone, as the upload tasks make it, timed from its start to its end.
Timing runOursNginx(const Upload& file) {
  const std::string key = randomKey("bin");
  lumo::MultipartUploadTask multipart(componentsFor(file, key), nginxStart(key));
  auto delegate = std::make_shared<TransferEnd>();
  return withOurCosts([&]() -> Timing {
    const auto start = Clock::now();
    auto transfer = multipart.upload(delegate);
    if (!transfer) {
      std::cerr << "bench_upload: our post did not start: "
                << transfer.error().localizedDescription() << "\n";
      return {};
    }
    lumo::MainQueue::runUntil([&] { return delegate->ended; }, std::chrono::minutes(10));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!delegate->ended || delegate->failure) {
      std::cerr << "bench_upload: our post to nginx failed: "
                << delegate->failure.value_or("timeout") << "\n";
      return {};
    }
    return {seconds, -1};
  });
}

// curl posting `fields` and then `file` as the part "file", to `url`, as the library lays the
// form out; fails unless the answer is 204 and curl sent at least the whole file.
ProcessRun curlPost(const std::string& url, const std::map<std::string, std::string>& fields,
                    const Upload& file, const std::string& fileName) {
  std::vector<std::string> command = {"curl",
                                      "--silent",
                                      "--show-error",
                                      "--output",
                                      "/dev/null",
                                      "--write-out",
                                      "%{http_code} %{size_upload}",
                                      "--noproxy",
                                      "*",
                                      "-H",
                                      "Expect:"};
  for (const auto& [name, value] : fields) {
    command.insert(command.end(), {"--form-string", name + "=" + value});
  }
  command.insert(
      command.end(),
      {"-F", "file=@" + file.path.string() + ";filename=" + fileName + ";type=" + kContentType,
       url});
  ProcessRun run = runProcess(command);
  int status = 0;
  std::uint64_t sent = 0;
  std::istringstream(run.output) >> status >> sent;
  if (!run.succeeded || status != 204 || sent < file.size) {
    std::cerr << "bench_upload: curl failed (status " << status << ", " << sent << " bytes sent)\n";
    run.succeeded = false;
  }
  return run;
}

// One "upload/start" for `key`, made by the bench itself (not timed): the presigned post.
std::optional<lumo::StartUploadResponse> startUpload(const std::string& key,
                                                     std::uint64_t fileSize) {
  auto session = lumo::HttpSession::make();
  lumo::HttpRequest request(*lumo::Url::parse(gStack.apiBase + "/api/v1/upload/start/"), "POST");
  request.setValue("ApiKey " + gStack.token, "Authorization");
  request.setValue("application/json", "Content-Type");
  const std::string body =
      nlohmann::json{{"content_type", kContentType}, {"file_size", fileSize}, {"key", key}}.dump();
  request.body = std::vector<std::uint8_t>(body.begin(), body.end());
  std::promise<std::optional<nlohmann::json>> answer;
  session
      ->dataTask(std::move(request),
                 [&answer](std::optional<lumo::HttpResponse> response,
                           std::optional<std::vector<std::uint8_t>> data,
                           std::optional<lumo::Error> error) {
                   if (error || !response || response->statusCode != 200 || !data) {
                     answer.set_value(std::nullopt);
                     return;
                   }
                   answer.set_value(nlohmann::json::parse(data->begin(), data->end()));
                 })
      ->resume();
  const std::optional<nlohmann::json> json = answer.get_future().get();
  session->invalidateAndCancel();
  if (!json) return std::nullopt;
  const nlohmann::json& post = (*json)["presigned_post"];
  const nlohmann::json& fields = post["fields"];
  lumo::StartUploadResponse response;
  response.key = (*json)["key"].get<std::string>();
  response.presignedPost.url = post["url"].get<std::string>();
  response.presignedPost.fields = {
      fields["AWSAccessKeyId"].get<std::string>(), fields["acl"].get<std::string>(),
      fields["key"].get<std::string>(), fields["policy"].get<std::string>(),
      fields["signature"].get<std::string>()};
  return response;
}

// The same form posted by curl to the reference storage front, timed around the curl process.
Timing runCurlReference(const Upload& file) {
  const std::string key = randomKey("bin");
  std::optional<lumo::StartUploadResponse> start = startUpload(key, file.size);
  if (!start) {
    std::cerr << "bench_upload: upload/start for curl failed\n";
    return {};
  }
  lumo::UploadTaskComponents components(lumo::Url::fileURL(file.path),
                                        *lumo::Url::parse(gStack.shareBase + "/" + key),
                                        kContentType, static_cast<std::int64_t>(file.size));
  const ProcessRun run =
      curlPost(start->presignedPost.url, lumo::MultipartUploadTask(components, *start).formFields(),
               file, key);
  return run.succeeded ? Timing{run.seconds, -1} : Timing{};
}

// curl's peak resident size when the file costs nothing: posting an empty file to nginx.
long gCurlBaselineKiB = 0;

Timing runCurlNginx(const Upload& file) {
  const std::string key = randomKey("bin");
  const ProcessRun run = curlPost(
      gNginxBase + "/upload",
      lumo::MultipartUploadTask(componentsFor(file, key), nginxStart(key)).formFields(), file, key);
  if (!run.succeeded) return {};
  return {run.seconds, (run.maxRssKiB - gCurlBaselineKiB) / 1024.0, run.cpuSeconds};
}

// Lets the storage finish writing the previous object before the next upload is timed.
void settle() {
  ::sync();
  std::this_thread::sleep_for(std::chrono::seconds(2));
}

using Runner = Timing (*)(const Upload&);

// One benchmark: `ours` against `curl` on `file`, `between` before each upload.
void uploads(benchmark::State& state, Runner ours, Runner curl, Upload file, void (*between)()) {
  static int round = 0;
  for (auto _ : state) {
    // The two clients take turns at going first, so that neither always meets the traces of
    // the other's upload.
    const bool oursFirst = round++ % 2 == 0;
    Timing first;
    Timing second;
    between();
    first = oursFirst ? ours(file) : curl(file);
    between();
    second = oursFirst ? curl(file) : ours(file);
    const Timing& our = oursFirst ? first : second;
    const Timing& their = oursFirst ? second : first;
    if (our.seconds <= 0 || their.seconds <= 0) {
      state.SkipWithError(our.seconds <= 0 ? "our upload failed" : "curl failed");
      break;
    }
    state.SetIterationTime(our.seconds);
    state.counters["ours_s"] = our.seconds;
    state.counters["curl_s"] = their.seconds;
    state.counters["ratio"] = our.seconds / their.seconds;
    state.counters["peak_rss_mib"] = our.peakMiB;
    state.counters["curl_peak_rss_mib"] = their.peakMiB;
    state.counters["ours_cpu_s"] = our.cpuSeconds;
    state.counters["curl_cpu_s"] = their.cpuSeconds;
  }
}

class Collector : public benchmark::ConsoleReporter {
 public:
  struct Figures {
    std::vector<double> ours, curl, peak, curlPeak, oursCpu, curlCpu;
  };
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      Figures& f = byName[run.run_name.function_name];
      f.ours.push_back(run.counters.at("ours_s"));
      f.curl.push_back(run.counters.at("curl_s"));
      f.peak.push_back(run.counters.at("peak_rss_mib"));
      f.curlPeak.push_back(run.counters.at("curl_peak_rss_mib"));
      f.oursCpu.push_back(run.counters.at("ours_cpu_s"));
      f.curlCpu.push_back(run.counters.at("curl_cpu_s"));
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, Figures> byName;
};

double largest(const std::vector<double>& values) {
  return *std::max_element(values.begin(), values.end());
}

void installServices() {
  // The account store keeps the token in the application's defaults: a private folder.
  std::string folder = (fs::temp_directory_path() / "lumo-bench-upload-XXXXXX").string();
  if (::mkdtemp(folder.data()) != nullptr) ::setenv("XDG_CONFIG_HOME", folder.c_str(), 1);
  lumo::APISettings::setServiceAddresses({gStack.apiBase, gStack.shareBase});
  lumo::Resolver::registerInMain<lumo::EnvironmentHelperService>(
      [] { return std::make_shared<lumo::bench::QuietEnvironment>(); });
  lumo::Resolver::registerInMain<lumo::LogService>([] {
    return std::make_shared<lumo::Log>();
  }).scope(lumo::Resolver::application());
  lumo::Resolver::registerInMain<lumo::UserAccountStoreService>([] {
    return std::make_shared<lumo::UserAccountStore>();
  }).scope(lumo::Resolver::application());
  lumo::Resolver::resolveFromRoot<lumo::UserAccountStoreService>()->login(gStack.token);
}

// The folder of the files to upload, removed with everything in it however main returns.
struct Scratch {
  fs::path folder;
  ~Scratch() {
    std::error_code ignored;
    if (!folder.empty()) fs::remove_all(folder, ignored);
  }
};

}  // namespace

int main(int argc, char** argv) {
  gStack = {env("LUMO_API_BASE"), env("LUMO_SHARE_BASE"), env("LUMO_STORAGE_URL"),
            env("LUMO_DEV_TOKEN")};
  if (gStack.apiBase.empty() || gStack.shareBase.empty() || gStack.token.empty()) {
    std::cerr << "bench_upload: the reference service is not configured; run: "
                 "eval \"$(scripts/devstack start)\"\n";
    return 1;
  }
  gNginxBase = env("LUMO_NGINX_BASE");
  while (!gNginxBase.empty() && gNginxBase.back() == '/') gNginxBase.pop_back();
  if (gNginxBase.empty()) {
    std::cerr << "bench_upload: LUMO_NGINX_BASE is not set: measuring the reference service only "
                 "(scripts/bench starts nginx too)\n";
  }
  const int mib = envInt("LUMO_BENCH_UPLOAD_MIB", 256);
  const int largeMib = envInt("LUMO_BENCH_UPLOAD_LARGE_MIB", 2048);
  const int repetitions = envInt("LUMO_BENCH_UPLOAD_REPETITIONS", 3);
  // The posts to nginx take a second or two, and their medians need more runs on a busy machine.
  const int nginxRepetitions = envInt("LUMO_BENCH_UPLOAD_NGINX_REPETITIONS", 7);
  installServices();

  std::string folder = (fs::temp_directory_path() / "lumo-bench-file-XXXXXX").string();
  if (::mkdtemp(folder.data()) == nullptr) return 1;
  const Scratch scratch{folder};
  const std::optional<Upload> written = writeFile(scratch.folder / "upload.bin", mib);
  if (!written) return 1;
  const Upload file = *written;

  auto add = [&](const std::string& name, Runner ours, Runner curl, const Upload& upload,
                 void (*between)(), int runs) {
    benchmark::RegisterBenchmark(name.c_str(), uploads, ours, curl, upload, between)
        ->UseManualTime()
        ->Iterations(1)
        ->Repetitions(runs)
        ->Unit(benchmark::kMillisecond);
  };
  add("BM_Upload", runOursReference, runCurlReference, file, settle, repetitions);
  // nginx keeps nothing: there is nothing to settle between its uploads.
  const auto nothing = [] {};
  std::vector<std::pair<int, Upload>> nginxFiles;
  if (!gNginxBase.empty()) {
    const std::optional<Upload> empty = writeFile(scratch.folder / "empty.bin", 0);
    if (!empty) return 1;
    const ProcessRun baseline = curlPost(gNginxBase + "/upload", {}, *empty, "empty.bin");
    if (!baseline.succeeded) {
      std::cerr << "bench_upload: curl cannot post to nginx at " << gNginxBase << "\n";
      return 1;
    }
    gCurlBaselineKiB = baseline.maxRssKiB;
    nginxFiles = {{mib, file}};
    if (largeMib != mib) {
      const std::optional<Upload> large = writeFile(scratch.folder / "large.bin", largeMib);
      if (!large) return 1;
      nginxFiles.emplace_back(largeMib, *large);
    }
    // Written files are still being flushed to disk: let that end before anything is timed.
    ::sync();
    for (const auto& [size, upload] : nginxFiles) {
      add("BM_UploadNginx/" + std::to_string(size), runOursNginx, runCurlNginx, upload, nothing,
          nginxRepetitions);
    }
  }
  benchmark::Initialize(&argc, argv);
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::Shutdown();

  lumo::bench::Report report;
  bool complete = true;
  auto figures = [&](const std::string& name) -> const Collector::Figures* {
    const auto found = collector.byName.find(name);
    if (found != collector.byName.end() && !found->second.ours.empty()) return &found->second;
    std::cerr << "bench_upload: no run of " << name << " succeeded\n";
    complete = false;
    return nullptr;
  };
  if (const auto* f = figures("BM_Upload")) {
    const double ours = median(f->ours), curl = median(f->curl), peak = largest(f->peak);
    std::cout << "upload of " << mib << " MiB: ours " << ours << " s, curl " << curl << " s, ratio "
              << ours / curl << "; peak RSS above baseline " << peak << " MiB\n";
    report.add("upload " + std::to_string(mib) + " MiB, wall time (target <= 1.1x curl)", "s", ours,
               curl, true, {{"runs", f->ours.size()}});
    report.add("upload " + std::to_string(mib) + " MiB, peak RSS above baseline (target <= 64)",
               "MiB", peak, std::nullopt, true);
  }
  for (const auto& [size, upload] : nginxFiles) {
    const auto* f = figures("BM_UploadNginx/" + std::to_string(size));
    if (f == nullptr) continue;
    const double ours = median(f->ours), curl = median(f->curl);
    const double peak = largest(f->peak), curlPeak = largest(f->curlPeak);
    const double oursCpu = median(f->oursCpu), curlCpu = median(f->curlCpu);
    const double oursBest = *std::min_element(f->ours.begin(), f->ours.end());
    const double curlBest = *std::min_element(f->curl.begin(), f->curl.end());
    const std::string what = "post " + std::to_string(size) + " MiB to nginx";
    std::cout << what << ": ours " << ours << " s (best " << oursBest << "), curl " << curl
              << " s (best " << curlBest << "), ratio " << ours / curl << "; processor time ours "
              << oursCpu << " s, curl " << curlCpu << " s; peak RSS growth ours " << peak
              << " MiB, curl " << curlPeak << " MiB\n";
    report.add(what + ", wall time (target <= 1.05x curl)", "s", ours, curl, true,
               {{"runs", f->ours.size()},
                {"ours_best_s", oursBest},
                {"curl_best_s", curlBest},
                {"MB_per_s", upload.size / ours / 1e6}});
    report.add(what + ", processor time", "s", oursCpu, curlCpu, true);
    report.add(what + ", peak RSS growth (target <= 16)", "MiB", peak, curlPeak, true);
  }
  return report.write() && complete ? 0 : 1;
}
