// The Windows service: installation and removal through the service control manager,
// detection of a start by the manager, and the service body (service_body.hpp) under
// the dispatcher, with the event log as the log until the log file is open.
#include <windows.h>
#include <tlhelp32.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "app/eventlog_windows.hpp"
#include "app/run.hpp"
#include "app/service.hpp"
#include "app/service_body.hpp"
#include "logging/log.hpp"
#include "logging/sink.hpp"

namespace kivo::app {

namespace fs = std::filesystem;

namespace {

const wchar_t* const displayName = L"KIVO Node";
const wchar_t* const description = L"KIVO object storage node (S3-compatible API)";

// Closes a service manager or service handle on every way out.
struct ScHandle {
  // Null when the open or create call failed; callers test for that before using it.
  SC_HANDLE h = nullptr;
  explicit ScHandle(SC_HANDLE x) : h(x) {}
  ~ScHandle() {
    if (h) CloseServiceHandle(h);
  }
  // A copy would close the same handle twice.
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  explicit operator bool() const { return h != nullptr; }
};

// Call it straight after the failed Windows call: a later call on the same thread may overwrite
// the error code read here.
Error lastError(const std::string& what) { return Error(what + ": " + windowsErrorText(GetLastError())); }

// "name" in double quotes with escapes, as the error texts print service names.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    // Quotes and backslashes each get a backslash in front, so a\b prints as "a\\b".
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

Result<fs::path> programPath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return fail(lastError("find the program's path"));
    // On truncation the call returns the full buffer size, so only a smaller count means the whole
    // path fitted. Otherwise the buffer doubles, 260 to 520 characters and so on, and the call is
    // repeated.
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    buf.resize(buf.size() * 2);
  }
  std::error_code ec;
  fs::path p = fs::absolute(fs::path(buf), ec);
  if (ec) return fail("find the program's path: " + ec.message());
  return p;
}

// The parent's executable name, to tell a start by services.exe from a console start.
Result<bool> startedByServiceManager() {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return fail(lastError("list processes"));
  PROCESSENTRY32W e{};
  // Process32FirstW fails unless the structure's size is set beforehand.
  e.dwSize = sizeof e;
  const DWORD self = GetCurrentProcessId();
  DWORD parent = 0;
  bool found = false;
  for (BOOL more = Process32FirstW(snap, &e); more; more = Process32NextW(snap, &e)) {
    if (e.th32ProcessID == self) {
      parent = e.th32ParentProcessID;
      found = true;
      break;
    }
  }
  bool service = false;
  // A second pass from the start is needed because the parent may be listed before this process.
  // If the parent is no longer listed, the answer stays false, which means console mode.
  if (found) {
    e.dwSize = sizeof e;
    for (BOOL more = Process32FirstW(snap, &e); more; more = Process32NextW(snap, &e)) {
      if (e.th32ProcessID == parent) {
        service = _wcsicmp(e.szExeFile, L"services.exe") == 0;
        break;
      }
    }
  }
  CloseHandle(snap);
  if (!found) return fail("list processes: this process is not listed");
  return service;
}

// What ServiceMain needs: the dispatcher calls it without an argument of ours.
struct ServiceContext {
  std::wstring name;
  std::string configPath;
  SERVICE_STATUS_HANDLE statusHandle = nullptr;
  ServiceControls controls;
};
// serviceMain has no context parameter, so it picks up its state here.
ServiceContext* current = nullptr;  // set by maybeRunService for the dispatcher's life

// Only queues the request and returns, so the manager is not kept waiting while the node stops;
// runServiceBody takes the requests in order on the thread of serviceMain. Unknown codes are
// queued too and get logged there.
DWORD WINAPI controlHandler(DWORD control, DWORD, LPVOID, LPVOID context) {
  auto* ctx = static_cast<ServiceContext*>(context);
  switch (control) {
    case SERVICE_CONTROL_STOP: ctx->controls.push({ServiceControl::Stop, control}); break;
    case SERVICE_CONTROL_SHUTDOWN: ctx->controls.push({ServiceControl::Shutdown, control}); break;
    case SERVICE_CONTROL_INTERROGATE: ctx->controls.push({ServiceControl::Interrogate, control}); break;
    default: ctx->controls.push({ServiceControl::Other, control}); break;
  }
  return NO_ERROR;
}

void reportStatus(SERVICE_STATUS_HANDLE h, const ServiceStatus& s) {
  SERVICE_STATUS st{};
  st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  switch (s.state) {
    case ServiceState::StartPending: st.dwCurrentState = SERVICE_START_PENDING; break;
    case ServiceState::Running: st.dwCurrentState = SERVICE_RUNNING; break;
    case ServiceState::StopPending: st.dwCurrentState = SERVICE_STOP_PENDING; break;
    case ServiceState::Stopped: st.dwCurrentState = SERVICE_STOPPED; break;
  }
  // While starting or stopping this is 0, so the manager sends no stop or shutdown then.
  // Interrogate arrives regardless of this mask.
  st.dwControlsAccepted = s.acceptsStop ? (SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN) : 0;
  st.dwWin32ExitCode = s.exitCode;  // a Windows exit code, never a service-specific one
  SetServiceStatus(h, &st);
}

// The dispatcher calls this on a thread of its own, and it stays here for the whole life of the
// service.
void WINAPI serviceMain(DWORD, LPWSTR*) {
  ServiceContext* ctx = current;
  // The last argument comes back as controlHandler's context. Controls can arrive as soon as this
  // returns, and wait in the queue until the body reads them.
  ctx->statusHandle = RegisterServiceCtrlHandlerExW(ctx->name.c_str(), controlHandler, ctx);
  if (!ctx->statusHandle) {
    logging::error("service run failed", {{"err", lastError("register the control handler").message()}});
    return;
  }
  auto report = [ctx](const ServiceStatus& s) { reportStatus(ctx->statusHandle, s); };
  const std::string config = ctx->configPath;
  std::uint32_t code =
      runServiceBody([config](const CancelToken& token) { return run(token, config); }, ctx->controls, report);
  // Must stay last: this status lets the dispatcher call in maybeRunService return, and the
  // context lives on that function's stack. By now runServiceBody has joined the thread of run, so
  // the store and log are closed. A failed run arrives here as code 1.
  report(ServiceStatus{ServiceState::Stopped, false, code});
}

// Runs before the dispatcher starts, so that errors from the dispatcher, or from run before its
// log file opens, have somewhere to go: a service has no console.
Status setupServiceLogger(const std::string& name) {
  (void)registerEventSource(name);  // usually there from the installation
  HANDLE source = RegisterEventSourceW(nullptr, widen(name).c_str());
  if (!source) return fail(lastError("open event source " + name));
  // Replaced by run once the log file is open.
  logging::install(std::make_shared<logging::Logger>(
      logging::LevelFromEnv(), std::vector<std::shared_ptr<logging::Sink>>{std::make_shared<EventLogSink>(source)}));
  return ok();
}

}  // namespace

Status installService(const std::string& serviceName, const std::string& configPath, const std::string&) {
  auto program = programPath();
  if (!program) return fail(program.error());
  std::error_code ec;
  // Resolved against the installer's current directory, because the manager starts the service in
  // a different one, where a relative path would point elsewhere.
  fs::path config = fs::absolute(fs::path(widen(configPath)), ec);
  if (ec) return fail("make " + configPath + " absolute: " + ec.message());

  ScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!scm) return fail(lastError("connect to the service manager"));
  const std::wstring name = widen(serviceName);
  {
    // Opened only to learn whether the name is taken, which gives a clearer error than the failed
    // creation would. The block closes this handle before the service is created.
    ScHandle existing(OpenServiceW(scm.h, name.c_str(), SERVICE_QUERY_STATUS));
    if (existing) return fail("service " + quoted(serviceName) + " already exists");
  }
  // Each path is quoted on its own, since the manager stores one string that is split again at
  // start. A program under C:\Program Files gets quotes, while C:\kivo\config.json stays as it is.
  const std::string commandLine =
      windowsQuoteArg(narrow(program->wstring())) + " -config " + windowsQuoteArg(narrow(config.wstring()));
  ScHandle svc(CreateServiceW(scm.h, name.c_str(), displayName, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                              SERVICE_AUTO_START, SERVICE_ERROR_IGNORE, widen(commandLine).c_str(), nullptr, nullptr,
                              nullptr, nullptr, nullptr));
  if (!svc) return fail(lastError("create service " + serviceName));
  // The structure wants a non-const pointer, though the call only reads the text. Its result is
  // not checked, as the service runs without a description.
  SERVICE_DESCRIPTIONW desc{const_cast<wchar_t*>(description)};
  ChangeServiceConfig2W(svc.h, SERVICE_CONFIG_DESCRIPTION, &desc);
  return registerEventSource(serviceName);
}

Status uninstallService(const std::string& serviceName) {
  ScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!scm) return fail(lastError("connect to the service manager"));
  // DELETE is the only right that DeleteService needs.
  ScHandle svc(OpenServiceW(scm.h, widen(serviceName).c_str(), DELETE));
  if (!svc) return fail(lastError("open service " + serviceName));
  // A running service is not stopped: the manager removes it once it stops.
  if (!DeleteService(svc.h)) return fail(lastError("delete service " + serviceName));
  (void)removeEventSource(serviceName);
  return ok();
}

bool maybeRunService(const std::string& configPath, const std::string& serviceName) {
  auto service = startedByServiceManager();
  // Exits rather than assuming console mode: a process started by the manager that never connects
  // to the dispatcher is treated as a failed start.
  if (!service) {
    logging::error("failed to detect service mode", {{"err", service.error()}});
    std::exit(1);
  }
  if (!*service) return false;
  if (auto st = setupServiceLogger(serviceName); !st) {
    logging::error("failed to setup event log", {{"err", st.error()}});
    std::exit(1);
  }
  // Lives on this stack frame, which is enough because the dispatcher call below blocks until the
  // service has stopped. The table also points into its name, so the name must not change
  // meanwhile.
  ServiceContext ctx;
  ctx.name = widen(serviceName);
  ctx.configPath = configPath;
  current = &ctx;
  // The null entry marks the end of the table.
  SERVICE_TABLE_ENTRYW table[] = {{ctx.name.data(), serviceMain}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherW(table)) {
    logging::error("service run failed", {{"err", lastError("start the service dispatcher").message()}});
    std::exit(1);
  }
  current = nullptr;
  return true;
}

}  // namespace kivo::app
