// The running station's series as live-state JSON text, with the texts of its numbers kept
// from one update to the next.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace panelhost {

// The JSON text of a list of numbers, kept from one call to the next: a list that only
// grew at its end, or changed from some element on, has only the elements from the first
// changed one written again. The text is the one JsonWriter writes for the list.
class NumberListText {
 public:
  // The text without its closing "]".
  const std::string& text(const std::vector<double>& values);
  // Forgets the list and gives its memory back.
  void release();
  // The memory that the kept text holds, in bytes.
  std::size_t kept_bytes() const;

 private:
  std::vector<double> values_;     // the list the text was written for
  std::string text_;               // "[" and the elements, each but the first after a comma
  std::vector<std::size_t> ends_;  // the text's length after each element
};

// "current_station_timeseries" as its text, "[[times...],[values...]]". At 10 Hz a
// 30-minute reading holds 36,000 numbers, of which a pass changes only the newest: while
// the station runs their texts are kept (a few megabytes). A series replaced from its first
// number keeps nothing of the old one.
class SeriesText {
 public:
  // `count` is the series' change count.
  std::string json(const std::vector<double>& times, const std::vector<double>& values, std::uint64_t count);
  // The station has ended and its series, at `count`, changes no more: the kept texts are
  // given back, and that series is written without keeping anything until it changes.
  void release(std::uint64_t count);
  // The memory that the kept texts hold, in bytes.
  std::size_t kept_bytes() const;

 private:
  NumberListText times_, values_;
  std::optional<std::uint64_t> released_at_;
};

}  // namespace panelhost
