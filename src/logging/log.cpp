/*
 * Filters, formats and delivers log records. log() loads the installed logger, drops records below
 * its level, renders the others as one key=value line and passes record and line to
 * Logger::write(), which calls each sink under the logger's mutex. The installed logger is a
 * single atomic shared pointer that install() replaces, so a call already under way finishes on
 * the logger it loaded. The standard error sink adds a priority prefix when the journal reads that
 * stream.
 */
#include "logging/log.hpp"

#ifdef _WIN32
#include <io.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "core/text.hpp"
#include "logging/sink.hpp"

namespace kivo::logging {

namespace {

// Built on first use, so a record logged before any install(), even during static initialisation,
// goes to standard error at Info.
std::atomic<std::shared_ptr<Logger>>& current() {
  static std::atomic<std::shared_ptr<Logger>> logger{std::make_shared<Logger>(Level::Info, std::vector<std::shared_ptr<Sink>>{stderrSink()})};
  return logger;
}

const char* levelName(Level l) {
  switch (l) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

bool needsQuoting(std::string_view s) {
  // Quotes keep an empty value visible as a token after its '='.
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || c == '=' || c == '"') return true;
    size_t n = text::utf8SequenceLength(s, i);
    // A length of 0 is treated as damaged text. Returning on it also keeps i += n from standing
    // still.
    if (n == 0) return true;
    std::uint32_t cp = text::decodeUtf8At(s, i, n);
    // A literal replacement character usually stands for damaged input: quote it too.
    if (cp == 0xFFFD || !text::printable(cp)) return true;
    i += n;
  }
  return false;
}

// The shortest text that reads back as v, in %g style: exponent form when the decimal
// exponent is below -4 or at least 6, else plain digits (1e+06, 1e-05, 100000, 0.5),
// NaN, +Inf and -Inf for the special values.
void appendNumber(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  auto e = sci.find('e');
  // The exponent picks the form: 0.00001 is "1e-05", exp -5, and stays as it is; 123456 is
  // "1.23456e+05", exp 5, and goes on to plain digits.
  int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  if (exp < -4 || exp >= 6) {
    out.append(sci);
    return;
  }
  // With exp between -4 and 5 the shortest fixed form is a few dozen characters at most, so it
  // fits in buf.
  r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

}  // namespace

void appendQuoted(std::string& out, std::string_view s) {
  if (needsQuoting(s)) text::appendGoQuoted(out, s);
  else out.append(s);
}

std::string durationText(std::chrono::nanoseconds d) {
  // Go's time.Duration.String.
  std::int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  // The smallest 64-bit value has no positive counterpart, so 1 is added before negating and again
  // after the cast: -5 becomes -4, 4, then 5.
  std::uint64_t u = neg ? static_cast<std::uint64_t>(-(ns + 1)) + 1 : static_cast<std::uint64_t>(ns);
  // fixed(1500, 3) splits "1500" into "1" and "500" and returns "1.5". Padding to prec + 1 digits
  // guarantees a whole part: 50000000 with prec 9 becomes "0050000000" and gives "0.05".
  auto fixed = [](std::uint64_t v, int prec) {
    // v / 10^prec with trailing zeros of the fraction removed.
    std::string whole = std::to_string(v);
    if (prec == 0) return whole;
    while (static_cast<int>(whole.size()) <= prec) whole.insert(whole.begin(), '0');
    std::string intPart = whole.substr(0, whole.size() - prec);
    std::string frac = whole.substr(whole.size() - prec);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    return frac.empty() ? intPart : intPart + "." + frac;
  };
  std::string out;
  if (u < 1000000000ULL) {
    if (u < 1000ULL) out = std::to_string(u) + "ns";
    else if (u < 1000000ULL) out = fixed(u, 3) + "\xC2\xB5s";
    else out = fixed(u, 6) + "ms";
  } else {
    std::uint64_t secsTotal = u / 1000000000ULL;
    std::uint64_t frac = u % 1000000000ULL;
    std::uint64_t h = secsTotal / 3600, m = (secsTotal / 60) % 60, s = secsTotal % 60;
    if (h > 0) out += std::to_string(h) + "h";
    // Once hours are written, minutes follow even when zero: 3600.5 seconds gives "1h0m0.5s".
    if (h > 0 || m > 0) out += std::to_string(m) + "m";
    out += fixed(s * 1000000000ULL + frac, 9) + "s";
  }
  return neg ? "-" + out : out;
}

namespace {

// Seconds since 1970-01-01 of a broken-down time read as UTC (days from civil date).
long long secondsOfDay(const std::tm& tm) {
  long long y = tm.tm_year + 1900, m = tm.tm_mon + 1, d = tm.tm_mday;
  // January and February count as the end of the previous year. That puts the leap day last, so
  // the day-of-year formula needs no leap case.
  y -= m <= 2;
  // Subtracting 399 makes the division round down for negative years, which keeps yoe in 0..399.
  long long era = (y >= 0 ? y : y - 399) / 400;
  long long yoe = y - era * 400;
  long long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Check with 1970-01-01: y is 1969, era 4, yoe 369, doy 306, doe 135080, and 584388 + 135080 -
  // 719468 is 0.
  long long days = era * 146097 + doe - 719468;
  return days * 86400 + tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
}

}  // namespace

std::string rfc3339Millis(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  int frac = static_cast<int>(ms % 1000);
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder: -1 ms
  // becomes second -1 with 999 ms.
  if (frac < 0) { frac += 1000; --secs; }
  std::tm tm{};
  std::tm gm{};
#ifdef _WIN32
  localtime_s(&tm, &secs);
  gmtime_s(&gm, &secs);
#else
  // These variants fill the caller's buffer instead of a shared one. That matters because log()
  // formats before any mutex is taken, so several threads can be here at once.
  localtime_r(&secs, &tm);
  gmtime_r(&secs, &gm);
#endif
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1,
                        tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
  std::string out(buf, static_cast<size_t>(n));
  // The local offset as the difference of the two broken-down times (portable, unlike tm_gmtoff).
  long off = static_cast<long>(secondsOfDay(tm) - secondsOfDay(gm));
  if (off == 0) {
    out += "Z";
  } else {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    // An offset of -12600 seconds has its sign taken off first, then gives 3 hours and 210 % 60 =
    // 30 minutes: "-03:30".
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off / 60) % 60);
    out += buf;
  }
  return out;
}

// Message, keys and text values go through appendQuoted(), so the line can be split again at
// spaces and '='. The result has no line feed; log() adds it.
std::string formatRecord(std::chrono::system_clock::time_point t, Level level, std::string_view msg, Attrs attrs) {
  std::string line;
  line.reserve(96 + msg.size());
  line += "time=";
  line += rfc3339Millis(t);
  line += " level=";
  line += levelName(level);
  line += " msg=";
  appendQuoted(line, msg);
  for (const Attr& a : attrs) {
    line.push_back(' ');
    appendQuoted(line, a.key);
    line.push_back('=');
    std::visit(
        [&](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::string>) appendQuoted(line, v);
          else if constexpr (std::is_same_v<V, bool>) line += v ? "true" : "false";
          else if constexpr (std::is_same_v<V, double>) appendNumber(line, v);
          else if constexpr (std::is_same_v<V, std::chrono::nanoseconds>) appendQuoted(line, durationText(v));
          else line += std::to_string(v);
        },
        a.value);
  }
  return line;
}

// Nothing is quoted here, so the text is for reading, not parsing: message "saved" with name "a b"
// gives "saved name=a b".
std::string plainRecord(std::string_view msg, Attrs attrs) {
  std::string text(msg);
  for (const Attr& a : attrs) {
    text += ' ';
    text += a.key;
    text += '=';
    std::visit(
        [&](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::string>) text += v;
          else if constexpr (std::is_same_v<V, bool>) text += v ? "true" : "false";
          else if constexpr (std::is_same_v<V, double>) appendNumber(text, v);
          else if constexpr (std::is_same_v<V, std::chrono::nanoseconds>) text += durationText(v);
          else text += std::to_string(v);
        },
        a.value);
  }
  return text;
}

void log(Level level, std::string_view msg, Attrs attrs) {
  auto logger = current().load();
  // Tested before formatting, so a dropped record costs only the load and this comparison.
  if (static_cast<int>(level) < static_cast<int>(logger->level)) return;
  std::string line = formatRecord(std::chrono::system_clock::now(), level, msg, attrs);
  line.push_back('\n');
  logger->write(Record{level, msg, attrs}, line);
}

// The numbers are the syslog severities, where a lower one is more urgent.
int syslogPriority(Level level) {
  switch (level) {
    case Level::Debug: return 7;
    case Level::Info: return 6;
    case Level::Warn: return 4;
    case Level::Error: return 3;
  }
  return 6;
}

bool isJournalStream(int fd) {
  const char* js = std::getenv("JOURNAL_STREAM");
  if (!js || !*js) return false;
#ifdef _WIN32
  (void)fd;
  return false;
#else
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  // The variable holds the journal stream's device and inode as "device:inode". Comparing them
  // with fd matters because a process can inherit the variable while its standard error is
  // redirected elsewhere.
  return std::string(js) == std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
#endif
}

bool enabled(Level level) { return static_cast<int>(level) >= static_cast<int>(current().load()->level); }

Level LevelFromEnv() {
  const char* raw = std::getenv("LOG_LEVEL");
  std::string v = raw ? raw : "";
  auto notSpace = [](unsigned char c) { return !std::isspace(c); };
  v.erase(v.begin(), std::find_if(v.begin(), v.end(), notSpace));
  // base() of the reverse iterator points just past the last non-space character, so only trailing
  // space is erased; " Warning " ends up as "warning".
  v.erase(std::find_if(v.rbegin(), v.rend(), notSpace).base(), v.end());
  v = text::asciiLower(v);
  if (v == "debug") return Level::Debug;
  if (v == "warn" || v == "warning") return Level::Warn;
  if (v == "error") return Level::Error;
  return Level::Info;
}

void InitStderr(Level level) { install(std::make_shared<Logger>(level, std::vector<std::shared_ptr<Sink>>{stderrSink()})); }

// The logger must not be null: log() and enabled() dereference it without a check.
void install(std::shared_ptr<Logger> logger) { current().store(std::move(logger)); }

std::shared_ptr<Logger> installed() { return current().load(); }

void Logger::write(const std::string& line) {
  std::lock_guard lk(mu);
  // Every sink gets every line: a node started without a console (closed standard
  // error) must still keep its log file.
  for (auto& s : sinks) s->write(line);
}

void Logger::write(const Record& r, const std::string& line) {
  // Holding mu across the loop keeps concurrent records in the same order in every sink of this
  // logger.
  std::lock_guard lk(mu);
  for (auto& s : sinks) s->writeRecord(r, line);
}

namespace {

class StderrSink : public Sink {
 public:
  // Decided once, when stderrSink() first builds the sink.
  StderrSink() : journal_(isJournalStream(2)) {}

  bool writeRecord(const Record& r, const std::string& line) override {
    // In a journal stream an Info line starts with "<6>".
    if (!journal_) return write(line);
    // One stream: the journal reads the priority from the prefix (and strips it).
    return write("<" + std::to_string(syslogPriority(r.level)) + ">" + line);
  }

  bool write(const std::string& line) override {
    size_t off = 0;
    while (off < line.size()) {
#ifdef _WIN32
      int n = ::_write(2, line.data() + off, static_cast<unsigned>(line.size() - off));
#else
      ssize_t n = ::write(2, line.data() + off, line.size() - off);
#endif
      // A signal that interrupts the call leads to a retry; another error gives up and returns
      // false. A short write advances off, and the loop sends the rest.
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      off += static_cast<size_t>(n);
    }
    return true;
  }

 private:
  const bool journal_;
};

}  // namespace

std::shared_ptr<Sink> stderrSink() {
  static auto s = std::make_shared<StderrSink>();
  return s;
}

}  // namespace kivo::logging
