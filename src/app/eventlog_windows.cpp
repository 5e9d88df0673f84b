/*
 * Writes log records to the Windows event log and manages the registry key that describes their
 * source. Both write paths end in report, which converts the text to UTF-16 and posts it under an
 * entry type; the path that gets a whole record picks that type from its level, the other uses
 * information. Registration and removal build the same key path from the source name, so both must
 * be given the same name. Failed registry calls come back as errors carrying the system's own text
 * for the code.
 */
#include "app/eventlog_windows.hpp"

#include "logging/log.hpp"

namespace kivo::app {

namespace {

const wchar_t* const eventLogKey = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\";

}  // namespace

std::wstring widen(const std::string& s) {
  // The conversion call treats a zero length as an error, so an empty string is answered here.
  if (s.empty()) return {};
  // The first call has no output buffer and only returns the size needed; the second fills a
  // string of that size. The length is passed explicitly, so no terminator is counted in n.
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string narrow(const std::wstring& s) {
  if (s.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::string windowsErrorText(DWORD code) {
  wchar_t* buf = nullptr;
  // With ALLOCATE_BUFFER the function stores the address of a buffer it allocates itself, hence
  // the cast of &buf and the LocalFree below. IGNORE_INSERTS leaves placeholders such as %1 in
  // place, since no arguments are passed for them.
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n && buf) {
    text = narrow(std::wstring(buf, n));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  }
  if (buf) LocalFree(buf);
  // Codes without a system message still give a usable text, such as "Windows error 12345".
  if (text.empty()) text = "Windows error " + std::to_string(code);
  return text;
}

// The sink owns the source handle. Copying is deleted, so two sinks cannot close the same one.
EventLogSink::~EventLogSink() {
  if (source_) DeregisterEventSource(source_);
}

bool EventLogSink::report(WORD type, const std::string& text) {
  std::wstring w = widen(text);
  // The array only borrows the text; w must live until ReportEventW returns.
  const wchar_t* strings[] = {w.c_str()};
  return ReportEventW(source_, type, 0, 1, nullptr, 1, 0, strings, nullptr) != 0;
}

bool EventLogSink::write(const std::string& line) {
  std::string text = line;
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return report(EVENTLOG_INFORMATION_TYPE, text);
}

bool EventLogSink::writeRecord(const logging::Record& r, const std::string&) {
  // A skipped record counts as written: false is kept for a failed report.
  if (static_cast<int>(r.level) < static_cast<int>(logging::Level::Info)) return true;  // DEBUG stays out
  WORD type = EVENTLOG_WARNING_TYPE;
  if (static_cast<int>(r.level) >= static_cast<int>(logging::Level::Error)) type = EVENTLOG_ERROR_TYPE;
  else if (static_cast<int>(r.level) < static_cast<int>(logging::Level::Warn)) type = EVENTLOG_INFORMATION_TYPE;
  return report(type, logging::plainRecord(r.msg, r.attrs));
}

Status registerEventSource(const std::string& name) {
  const std::wstring key = std::wstring(eventLogKey) + widen(name);
  HKEY h = nullptr;
  DWORD disposition = 0;
  // This call opens the key if it exists and creates it otherwise; only disposition tells the two
  // apart. An existing key is closed with its values untouched.
  LSTATUS rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                               nullptr, &h, &disposition);
  if (rc != ERROR_SUCCESS) return fail("create event source " + name + ": " + windowsErrorText(static_cast<DWORD>(rc)));
  if (disposition == REG_OPENED_EXISTING_KEY) {
    RegCloseKey(h);
    return fail(narrow(key) + " registry key already exists");
  }
  const std::wstring messageFile = L"%SystemRoot%\\System32\\EventCreate.exe";
  const DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
  // The registry takes sizes in bytes, including the terminating null, hence (size + 1) *
  // sizeof(wchar_t). REG_EXPAND_SZ marks %SystemRoot% for expansion by the reader.
  rc = RegSetValueExW(h, L"EventMessageFile", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(messageFile.c_str()),
                      static_cast<DWORD>((messageFile.size() + 1) * sizeof(wchar_t)));
  if (rc == ERROR_SUCCESS)
    rc = RegSetValueExW(h, L"TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&types), sizeof types);
  // Closed before rc is examined, so the handle is released on success and failure alike.
  RegCloseKey(h);
  if (rc != ERROR_SUCCESS) return fail("set up event source " + name + ": " + windowsErrorText(static_cast<DWORD>(rc)));
  return ok();
}

Status removeEventSource(const std::string& name) {
  const std::wstring key = std::wstring(eventLogKey) + widen(name);
  LSTATUS rc = RegDeleteKeyW(HKEY_LOCAL_MACHINE, key.c_str());
  if (rc != ERROR_SUCCESS) return fail("remove event source " + name + ": " + windowsErrorText(static_cast<DWORD>(rc)));
  return ok();
}

}  // namespace kivo::app
