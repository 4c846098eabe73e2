// Unpacking the live-state messages in tests.
#pragma once

#include <zlib.h>

#include <stdexcept>
#include <string>
#include <string_view>

// Unpacks one complete gzip message in memory; the window setting 15 + 16 makes zlib accept only
// the gzip wrapper, and input that is cut short, damaged or larger than 1 MiB unpacked throws.
inline std::string gunzip(std::string_view data) {
  z_stream zs{};
  inflateInit2(&zs, 15 + 16);
  std::string out(1 << 20, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&zs, Z_FINISH);
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("bad gzip");
  out.resize(zs.total_out);
  return out;
}
