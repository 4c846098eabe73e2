#include "panelhost/core/series_text.hpp"

#include <algorithm>
#include <cstring>

#include "panelhost/util/record_json.hpp"

namespace panelhost {

const std::string& NumberListText::text(const std::vector<double>& values) {
  // The first element that differs, bit for bit.
  std::size_t same = 0;
  const std::size_t common = std::min(values.size(), values_.size());
  while (same < common && std::memcmp(&values[same], &values_[same], sizeof(double)) == 0) ++same;
  if (same == 0) {
    // A new list: the old one's memory goes with it instead of staying reserved.
    release();
    text_.push_back('[');
  } else {
    text_.resize(ends_[same - 1]);
    ends_.resize(same);
    values_.resize(same);
  }
  for (std::size_t i = same; i < values.size(); ++i) {
    if (i > 0) text_ += ',';
    text_ += json_f64(values[i]);
    ends_.push_back(text_.size());
  }
  values_.insert(values_.end(), values.begin() + static_cast<std::ptrdiff_t>(same), values.end());
  return text_;
}

void NumberListText::release() {
  // Swapped out rather than assigned: an assigned short string keeps the old capacity.
  std::vector<double>().swap(values_);
  std::string().swap(text_);
  std::vector<std::size_t>().swap(ends_);
}

std::size_t NumberListText::kept_bytes() const {
  return text_.capacity() + values_.capacity() * sizeof(double) + ends_.capacity() * sizeof(std::size_t);
}

std::string SeriesText::json(const std::vector<double>& times, const std::vector<double>& values, std::uint64_t count) {
  if (count != released_at_) released_at_.reset();
  NumberListText once_times, once_values;
  NumberListText& t = released_at_ ? once_times : times_;
  NumberListText& v = released_at_ ? once_values : values_;
  std::string out = "[";
  out += t.text(times);
  out += "],";
  out += v.text(values);
  out += "]]";
  return out;
}

void SeriesText::release(std::uint64_t count) {
  times_.release();
  values_.release();
  released_at_ = count;
}

std::size_t SeriesText::kept_bytes() const { return times_.kept_bytes() + values_.kept_bytes(); }

}  // namespace panelhost
