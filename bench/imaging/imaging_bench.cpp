// Preview and image-info cost on a 24-megapixel JPEG, side by side with Debian's
// vipsthumbnail on the same file.
//
//   imaging_bench [--runs N] [--file photo.jpg] [--size 256]
//   (imaging_bench --make-photo out.jpg only writes the generated photo)
//
// Without --file a 6000 x 4000 photo-like JPEG (gradients plus blurred noise,
// quality 90) is generated once in a temporary directory. Reported:
//   - in-process median of RenderPreview (a cache miss: decode + resize + encode),
//     and of ImageInfoJSON (header + EXIF), and of reading a cached preview file;
//   - one fresh process per run ("cold": libvips start + one preview or info), median
//     wall time, CPU time and peak RSS, for kivo and for `vipsthumbnail -s SIZE`
//     (with its default concurrency and with VIPS_CONCURRENCY=1, kivo's setting).
#include <fcntl.h>
#include <time.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <boost/json/serialize.hpp>
#include <vips/vips.h>

#include "imaging/image_info.hpp"
#include "imaging/preview.hpp"

// Times preview rendering and image-info extraction, in fresh processes and inside this one, next
// to the vipsthumbnail command. The program starts itself again in two other modes: one writes the
// test photo, the other does a single preview or info and exits. processSeries repeats such a
// command through runProcess and condenses the readings into one Summary. Order matters: the
// fresh-process series run before libvips is started here, then come the in-process loops, and the
// table is printed last.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using namespace kivo::imaging;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Takes the vector by value, so sorting leaves the caller's samples in their order. An even count
// averages the two middle values, so {4, 1, 3, 2} gives 2.5; an empty vector gives 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : (v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2);
}

// Joins three bands: red rises from left to right, green from top to bottom, and blue is blurred
// noise that gives the JPEG coder fine detail. libvips must already be started. Ends the process
// if the file cannot be written.
void makePhoto(const fs::path& out) {
  const int w = 6000, h = 4000;
  VipsImage *xy = nullptr, *noise = nullptr, *blur = nullptr, *r = nullptr, *g = nullptr, *rgb = nullptr,
            *u8 = nullptr, *x = nullptr, *y = nullptr;
  // Each pixel of xy holds its own coordinates, x in band 0 and y in band 1; the two bands become
  // the ramps below.
  vips_xyz(&xy, w, h, nullptr);
  vips_extract_band(xy, &x, 0, nullptr);
  vips_extract_band(xy, &y, 1, nullptr);
  // Scales a coordinate to the 8-bit range: with w = 6000, column 3000 becomes 127.5.
  vips_linear1(x, &r, 255.0 / w, 0.0, nullptr);
  vips_linear1(y, &g, 255.0 / h, 0.0, nullptr);
  vips_gaussnoise(&noise, w, h, "mean", 128.0, "sigma", 60.0, nullptr);
  vips_gaussblur(noise, &blur, 1.2, nullptr);
  VipsImage* bands[3] = {r, g, blur};
  vips_bandjoin(bands, &rgb, 3, nullptr);
  // The joined bands are floating point. The cast brings them to the 8 bits a JPEG sample has and
  // clips out-of-range values instead of wrapping them.
  vips_cast_uchar(rgb, &u8, nullptr);
  u8->Type = VIPS_INTERPRETATION_sRGB;
  // libvips evaluates lazily, so the bulk of the pixel work set up above happens during this save.
  if (vips_jpegsave(u8, out.c_str(), "Q", 90, nullptr) != 0) {
    std::fprintf(stderr, "cannot write %s: %s\n", out.c_str(), vips_error_buffer());
    std::exit(1);
  }
  for (VipsImage* i : {xy, noise, blur, r, g, rgb, u8, x, y}) g_object_unref(i);
}

// The readings of one finished child. status is the raw wait status, so it has to be taken apart
// with WIFEXITED and WEXITSTATUS.
struct ProcRun {
  double wallMs = 0;
  double cpuMs = 0;
  long maxRssKb = 0;
  int status = 0;
};

// Starts args[0], looked up in PATH when it has no slash, and blocks until it ends. The wall time
// therefore includes process creation and exit. The argv pointers borrow from args, which outlives
// the call.
ProcRun runProcess(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Only standard output is discarded; standard error stays connected, so a failing child can
  // still say why.
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const auto t0 = Clock::now();
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) {
    std::perror("posix_spawnp");
    std::exit(1);
  }
  ProcRun run;
  struct rusage ru {};
  // wait4 returns the usage of this one child, where RUSAGE_CHILDREN would add up the earlier runs
  // as well.
  wait4(pid, &run.status, 0, &ru);
  run.wallMs = ms(Clock::now() - t0);
  run.maxRssKb = ru.ru_maxrss;
  // User plus system time in ms: 0.25 s and 0.05 s give 300. With several threads this can exceed
  // the wall time.
  run.cpuMs = (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
  posix_spawn_file_actions_destroy(&fa);
  return run;
}

// The times are medians over the series, but maxRssKb is the largest peak of any run.
struct Summary {
  double medianMs = 0;
  double cpuMs = 0;
  long maxRssKb = 0;
};

// Runs the command one after another, never in parallel, so the runs do not compete with each
// other. One failed run ends the whole benchmark, because its time would distort the median.
Summary processSeries(const std::vector<std::string>& args, int runs) {
  std::vector<double> t, c;
  Summary s;
  for (int i = 0; i < runs; ++i) {
    ProcRun r = runProcess(args);
    if (!WIFEXITED(r.status) || WEXITSTATUS(r.status) != 0) {
      std::fprintf(stderr, "%s failed\n", args[0].c_str());
      std::exit(1);
    }
    t.push_back(r.wallMs);
    c.push_back(r.cpuMs);
    s.maxRssKb = std::max(s.maxRssKb, r.maxRssKb);
  }
  s.medianMs = median(t);
  s.cpuMs = median(c);
  return s;
}

// This clock covers all threads of the process, so work done on libvips worker threads is counted
// too.
double processCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// A high-water mark that never falls, so growth is found by subtracting an earlier reading from a
// later one.
long selfMaxRssKb() {
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// One operation in a fresh process, for the cold figures.
int child(const std::string& what, const fs::path& file, const fs::path& out, int size) {
  // The exit codes tell the failures apart: 2 for start-up, 3 for rendering, 4 for an unknown
  // operation. processSeries treats anything but 0 as failure.
  if (!init()) return 2;
  if (what == "preview") {
    auto jpeg = RenderPreview(ImageInput::file(file), size);
    if (!jpeg) return 3;
    std::ofstream(out, std::ios::binary).write(jpeg->data(), static_cast<std::streamsize>(jpeg->size()));
    return 0;
  }
  if (what == "info") {
    auto o = ImageInfoJSON(ImageInput::file(file), "image/jpeg", static_cast<std::int64_t>(fs::file_size(file)));
    std::printf("%s\n", boost::json::serialize(o).c_str());
    return 0;
  }
  return 4;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 11, size = 256;
  fs::path file;
  // The --child and --make-photo modes return from inside the loop. An option without its value is
  // ignored and the default stays.
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--child" && i + 3 < argc) return child(argv[i + 1], argv[i + 2], argv[i + 3], std::atoi(argv[i + 4 < argc ? i + 4 : i + 3]));
    if (a == "--make-photo" && i + 1 < argc) {
      if (VIPS_INIT(argv[0]) != 0) return 1;
      makePhoto(argv[i + 1]);
      return 0;
    }
    if (a == "--runs" && i + 1 < argc) runs = std::atoi(argv[++i]);
    else if (a == "--file" && i + 1 < argc) file = argv[++i];
    else if (a == "--size" && i + 1 < argc) size = std::atoi(argv[++i]);
  }
  // The resolved path of the running binary lets it be started again whatever argv[0] or the
  // current directory is.
  const fs::path self = fs::read_symlink("/proc/self/exe");
  const fs::path dir = fs::temp_directory_path() / ("kivo-imaging-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  if (file.empty()) {
    // Generated in a child: children inherit the peak RSS of their parent through
    // exec, so this process must stay small until the fresh-process runs are done.
    file = dir / "photo-24mp.jpg";
    // A series of one, used for its exit check; the returned figures are dropped.
    processSeries({self.string(), "--make-photo", file.string()}, 1);
  }
  const long rssBefore = selfMaxRssKb();
  std::printf("file: %s (%.1f MB)\nsize: %d, runs: %d\n\n", file.c_str(), fs::file_size(file) / 1e6, size, runs);

  // Fresh processes first, while this process has touched nothing of the file's pixels.
  const fs::path outK = dir / "kivo.jpg", outV = dir / "vips.jpg";
  Summary coldK = processSeries({self.string(), "--child", "preview", file.string(), outK.string(),
                                 std::to_string(size)}, runs);
  // The info operation does not write to outK; the path just fills the argument position before
  // the size.
  Summary coldI = processSeries({self.string(), "--child", "info", file.string(), outK.string(),
                                 std::to_string(size)}, runs);
  // The bracketed suffix is libvips syntax for save options, here quality 80 without metadata.
  const std::vector<std::string> thumb = {"vipsthumbnail", file.string(), "-s", std::to_string(size), "-o",
                                          outV.string() + "[Q=80,strip]"};
  Summary coldV = processSeries(thumb, runs);
  // runProcess hands the current environ to the child, so this series sees the setting. It is
  // removed again before libvips starts in this process.
  setenv("VIPS_CONCURRENCY", "1", 1);
  Summary coldV1 = processSeries(thumb, runs);
  unsetenv("VIPS_CONCURRENCY");

  if (!init()) return 1;
  std::vector<double> tp, ti, tc, cp, ci;
  std::string preview;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    const double c0 = processCpuMs();
    auto r = RenderPreview(ImageInput::file(file), size);
    tp.push_back(ms(Clock::now() - t0));
    cp.push_back(processCpuMs() - c0);
    if (!r) return 1;
    // The last rendered preview is kept as the content of the cached file below.
    preview = std::move(*r);
  }
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    const double c0 = processCpuMs();
    auto o = ImageInfoJSON(ImageInput::file(file), "image/jpeg", static_cast<std::int64_t>(fs::file_size(file)));
    ti.push_back(ms(Clock::now() - t0));
    ci.push_back(processCpuMs() - c0);
  }
  const fs::path cached = dir / "cached.jpg";
  std::ofstream(cached, std::ios::binary).write(preview.data(), static_cast<std::streamsize>(preview.size()));
  // The file was just written, so these reads normally come from the page cache and show open and
  // copy cost rather than disk speed.
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    std::ifstream in(cached, std::ios::binary);
    std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    tc.push_back(ms(Clock::now() - t0));
  }
  // Read before dims opens the output images, so that they do not count as growth. A rise from
  // 30720 to 102400 KiB is printed as 70.0 MB.
  const long rssAfter = selfMaxRssKb();

  // Gives "?" instead of failing when an image cannot be opened.
  auto dims = [](const fs::path& p) {
    VipsImage* im = vips_image_new_from_file(p.c_str(), nullptr);
    std::string s = im ? std::to_string(im->Xsize) + "x" + std::to_string(im->Ysize) : "?";
    if (im) g_object_unref(im);
    return s;
  };
  double load[3] = {};
  getloadavg(load, 3);
  std::printf("load average during the run: %.1f %.1f %.1f\n", load[0], load[1], load[2]);
  std::printf("%-46s %10s %10s %12s\n", "", "wall ms", "CPU ms", "peak RSS MB");
  auto row = [](const char* name, const Summary& s) {
    std::printf("%-46s %10.1f %10.1f %12.1f\n", name, s.medianMs, s.cpuMs, s.maxRssKb / 1024.0);
  };
  row("kivo preview, fresh process (init + 1)", coldK);
  row("vipsthumbnail -s, fresh process", coldV);
  row("vipsthumbnail -s, fresh process, concurrency 1", coldV1);
  row("kivo image-info, fresh process (init + 1)", coldI);
  std::printf("%-46s %10.1f %10.1f\n", "kivo preview, in process (cache miss)", median(tp), median(cp));
  std::printf("%-46s %10.2f %10.2f\n", "kivo image-info, in process", median(ti), median(ci));
  std::printf("%-46s %10.3f\n", "cached preview file read", median(tc));
  std::printf("in-process peak RSS growth over %d previews + %d infos: %.1f MB (before %.1f MB)\n", runs, runs,
              (rssAfter - rssBefore) / 1024.0, rssBefore / 1024.0);
  // The kivo dimensions come from the file a child wrote, the byte count from the last in-process
  // preview of the same input and size.
  std::printf("output: kivo %s (%zu bytes), vipsthumbnail %s (%ju bytes)\n", dims(outK).c_str(), preview.size(),
              dims(outV).c_str(), static_cast<std::uintmax_t>(fs::file_size(outV)));
  fs::remove_all(dir);
  return 0;
}
