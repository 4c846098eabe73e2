// The whole-file reader: the bytes as they are, or the error of the open or of the read,
// never an exception.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "kvr_interface/read_file.hpp"

namespace fs = std::filesystem;

TEST(ReadFile, GivesTheBytesOrTheErrorOfTheOpenOrTheRead) {
  char tmpl[] = "/tmp/kvr-read-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  const std::string bytes = std::string("a\0b", 3) + std::string(40000, 'x');  // more than one read
  std::ofstream(dir / "f", std::ios::binary) << bytes;
  EXPECT_EQ(kvr_interface::read_file(dir / "f").value(), bytes);
  EXPECT_EQ(kvr_interface::read_file(dir / "missing").error(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(kvr_interface::read_file(dir).error(), std::errc::is_a_directory);  // opens, then the read fails

  const int fd = ::open((dir / "f").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::lseek(fd, 2, SEEK_SET), 2);
  EXPECT_EQ(kvr_interface::read_rest(fd).value(), bytes.substr(2));
  ::close(fd);
  fs::remove_all(dir);
}
