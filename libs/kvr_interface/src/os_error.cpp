#include "kvr_interface/os_error.hpp"

#include <cerrno>

#include <fmt/format.h>

#include "kvr_interface/rpc_error.hpp"

namespace kvr_interface::os_error {

namespace {

bool carries_os_number(std::error_code ec) {
  return ec.category() == std::generic_category() || ec.category() == std::system_category();
}

}  // namespace

std::string_view kind_name(int code) {
  switch (code) {
    case ENOENT: return "NotFound";
    case EACCES:
    case EPERM: return "PermissionDenied";
    case EEXIST: return "AlreadyExists";
    case ENOTDIR: return "NotADirectory";
    case EISDIR: return "IsADirectory";
    case ENOTEMPTY: return "DirectoryNotEmpty";
    case EROFS: return "ReadOnlyFilesystem";
    case ENOSPC: return "StorageFull";
    case ETXTBSY: return "ExecutableFileBusy";
    case E2BIG: return "ArgumentListTooLong";
    case ENOMEM: return "OutOfMemory";
    case EXDEV: return "CrossesDevices";
    case ENAMETOOLONG: return "InvalidFilename";
    case ELOOP: return "FilesystemLoop";
    case EBUSY: return "ResourceBusy";
    case EFBIG: return "FileTooLarge";
    case ENOSYS: return "Unsupported";
    case ECONNREFUSED: return "ConnectionRefused";
    case ECONNRESET: return "ConnectionReset";
    case ECONNABORTED: return "ConnectionAborted";
    case ENOTCONN: return "NotConnected";
    case EADDRINUSE: return "AddrInUse";
    case EADDRNOTAVAIL: return "AddrNotAvailable";
    case EPIPE: return "BrokenPipe";
    case EAGAIN: return "WouldBlock";
    case ETIMEDOUT: return "TimedOut";
    case EHOSTUNREACH: return "HostUnreachable";
    case ENETUNREACH: return "NetworkUnreachable";
    case ENETDOWN: return "NetworkDown";
    case EINTR: return "Interrupted";
    case EINVAL: return "InvalidInput";
    default: return "Uncategorized";
  }
}

std::string message(std::error_code ec) {
  if (!carries_os_number(ec)) return ec.message();
  return fmt::format("{} (os error {})", ec.message(), ec.value());
}

std::string detailed(std::error_code ec) {
  if (!carries_os_number(ec)) return fmt::format("Custom {{ message: {} }}", debug_quoted(ec.message()));
  return fmt::format("Os {{ code: {}, kind: {}, message: {} }}", ec.value(), kind_name(ec.value()),
                     debug_quoted(ec.message()));
}

std::error_code last() { return {errno, std::generic_category()}; }

}  // namespace kvr_interface::os_error
