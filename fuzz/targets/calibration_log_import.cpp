// The import of a calibration log document: any text read as the document, then the checks
// that decide what may enter the log. What they accept holds only calibration parameters,
// within the limits, with its calibrations taken from its changes, and each entry's file
// reads back as the same entry.
#include <algorithm>

#include "fuzz_support.hpp"
#include "panelhost/calibration_log/definitions.hpp"
#include "panelhost/calibration_log/exchange.hpp"
#include "panelhost/calibration_log/recording.hpp"
#include "panelhost/calibration_log/store.hpp"

namespace cl = panelhost::calibration_log;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto file = cl::CalibrationLogFile::from_json(fuzz::as_text({data, size}));
  if (!file) {
    (void)file.error().display();
    return 0;
  }
  const std::size_t offered = file->entries.size();
  auto entries = cl::checked_entries(std::move(*file));
  if (!entries) {
    FUZZ_CHECK(!entries.error().empty(), "a refused document has no reason");
    return 0;
  }
  FUZZ_CHECK(entries->size() == offered && offered <= cl::kMaxImportEntries, "the entries were not kept whole");
  for (const auto& e : *entries) {
    FUZZ_CHECK(std::all_of(e.changes.begin(), e.changes.end(),
                           [](const auto& c) { return cl::is_calibration_parameter(c.path); }),
               "a change of another parameter passed");
    FUZZ_CHECK(e.calibrations == cl::calibrations_of(e.changes), "calibrations not taken from the changes");
    FUZZ_CHECK(!e.restored_from.has_value(), "an imported entry names an entry of another log");
    FUZZ_CHECK(e.snapshot.is_null() || e.snapshot.dump().size() <= cl::kMaxSnapshotBytes, "a snapshot over the limit");
    FUZZ_CHECK(cl::same_entry(e, e), "an entry is not a duplicate of itself");
    const auto text = cl::entry_text(e);
    FUZZ_CHECK(text.has_value(), "an accepted entry cannot be written");
    const auto back = cl::parse_entry(*text);
    FUZZ_CHECK(back.has_value() && *back == e, "an entry file does not read back as its entry");
  }
  return 0;
}
