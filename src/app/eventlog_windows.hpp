// The Windows event log as a log sink: one entry per record, event id 1, its type from
// the level (ERROR: error, WARN: warning, INFO: information); DEBUG records never reach
// it. The entry's text is the message and its attributes as plain " key=value" (the
// event log keeps the time and the type itself).
//
// Thread-safety: the logger serialises writes; ReportEventW may be called from any thread.
#pragma once

#include <windows.h>

#include <memory>
#include <string>

#include "core/error.hpp"
#include "logging/sink.hpp"

namespace kivo::app {

// UTF-8 to UTF-16 and back, for the Windows API.
std::wstring widen(const std::string& s);
std::string narrow(const std::wstring& s);
// The text of a Windows error code ("Access is denied.").
std::string windowsErrorText(DWORD code);

class EventLogSink : public logging::Sink {
 public:
  explicit EventLogSink(HANDLE source) : source_(source) {}
  ~EventLogSink() override;
  EventLogSink(const EventLogSink&) = delete;
  EventLogSink& operator=(const EventLogSink&) = delete;

  bool write(const std::string& line) override;  // an information entry (no level known)
  bool writeRecord(const logging::Record& r, const std::string& line) override;

 private:
  bool report(WORD type, const std::string& text);
  HANDLE source_;
};

// Registers the event source `name` in the Application log (EventCreate.exe as its
// message file; error, warning and information types). Fails with "<key> registry key
// already exists" when it is registered already.
Status registerEventSource(const std::string& name);
// Removes the registration; failures are ignored by callers.
Status removeEventSource(const std::string& name);

}  // namespace kivo::app
