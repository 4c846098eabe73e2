// Writing whole lines to a descriptor (standard output, a pipe that a journal reads) in as
// few calls as the kernel allows without mixing them with another writer's lines.
#pragma once

#include <string_view>

namespace kvr_interface::output {

// Writes all of bytes unless the descriptor fails (false then); an interrupted call goes on.
bool write_all(int fd, std::string_view bytes);

// Writes text, whole lines each ended by a line end, in pieces of at most PIPE_BUF bytes that
// end at a line end: the kernel puts such a piece into a pipe in one go, so no line mixes with
// what another writer puts in between (a longer line is written alone). A failing descriptor
// drops the rest.
void write_lines(int fd, std::string_view text);

}  // namespace kvr_interface::output
