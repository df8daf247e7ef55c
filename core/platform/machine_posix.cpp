// The machine's facts on POSIX: uname and sysconf.
#include <sys/utsname.h>
#include <unistd.h>

#include "core/platform/machine.hpp"

namespace quarvel::platform {

std::string kernel_release() {
  utsname names{};
  if (::uname(&names) != 0)
    return {};
  return names.release;
}

std::uint32_t processor_count() {
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n >= 1 ? static_cast<std::uint32_t>(n) : 1U;
}

}  // namespace quarvel::platform
