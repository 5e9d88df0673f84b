/*
 * Asks Windows for the size and free space of the volume behind a path, and turns a failed
 * conversion or query into an error result carrying the reason.
 */
#include <windows.h>

#include <string>
#include <system_error>

#include "diskstat/diskstat.hpp"

namespace kivo::diskstat {

Result<VolumeSpace> Stat(const std::filesystem::path& path) {
  std::wstring wide;
  try {
    wide = path.wstring();
  } catch (const std::exception& e) {
    return fail(std::string("diskstat: path cannot be converted: ") + e.what());
  }
  // The call below takes a NUL-terminated string, so an embedded NUL would cut the path short and
  // measure a different one.
  if (wide.find(L'\0') != std::wstring::npos) return fail("diskstat: path contains a NUL character");
  ULARGE_INTEGER freeToCaller{}, total{}, totalFree{};
  if (!GetDiskFreeSpaceExW(wide.c_str(), &freeToCaller, &total, &totalFree)) {
    DWORD err = GetLastError();
    return fail("GetDiskFreeSpaceExW " + path.string() + ": " +
                std::system_category().message(static_cast<int>(err)));
  }
  // The space available to this account (quotas respected), not the volume's total free space.
  return VolumeSpace{total.QuadPart, freeToCaller.QuadPart};
}

}  // namespace kivo::diskstat
