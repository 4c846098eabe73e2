// The card's ledger of log records: what a restart reads back from its file after appends,
// done marks, renames and deletes, a torn last line, damaged and unreadable files, its bound
// and its compaction; and what a caller that logged records learns of them.
#include <gtest/gtest.h>

#include <fstream>

#include "instrument_sim/testkit.hpp"
#include "kvr_interface/read_file.hpp"
#include "panelhost/core/record_ledger.hpp"

using namespace panelhost;

namespace {

// Records for (project, payload) each.
std::vector<NewRecord> records_for(const std::vector<std::pair<std::string, std::string>>& kept) {
  std::vector<NewRecord> out;
  for (const auto& [project, payload] : kept) out.push_back(NewRecord{0, project, payload, true});
  return out;
}

// What a restart reads back: (number, project, payload) each, in order.
using Kept = std::vector<std::tuple<std::uint64_t, std::string, std::string>>;
// Whether a load found nothing to say.
bool clean(const LedgerLoad& l) {
  return l.skipped == 0 && !l.torn_end && l.not_readable.empty() && l.set_aside.empty() && l.not_rewritten.empty();
}

Kept read_back(const std::filesystem::path& file) {
  RecordLedger again(file);
  EXPECT_TRUE(clean(again.load()));
  Kept out;
  for (const auto& r : again.records()) {
    EXPECT_TRUE(r.resend) << "a record read back is not sent marked";
    out.emplace_back(r.number, r.project, r.payload);
  }
  return out;
}

std::size_t lines_of(const std::filesystem::path& file) {
  const auto text = kvr_interface::read_file(file).value_or("");
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

struct LedgerTest : ::testing::Test {
  instrument_sim::testkit::TempDir card{"ledger"};
  std::filesystem::path file = card.path() / ".record_ledger";
};

}  // namespace

// Appends, done marks, a rename and a delete, read back whole by a restart, which numbers on
// after the last record it found. A rename and a delete touch that path exactly.
TEST_F(LedgerTest, ARestartReadsBackWhatIsOpen) {
  const std::string a = "/mnt/sdcard/a.wdb", b = "/mnt/sdcard/b.wdb", trashed = "/mnt/sdcard/trash/a.wdb";
  {
    RecordLedger ledger(file);
    ASSERT_TRUE(clean(ledger.load()));
    const auto kept = ledger.append(records_for({{a, "1"}, {b, "2"}, {a + ".wdb", "3"}, {a, "4"}, {"", "5"}}), {});
    ASSERT_TRUE(kept.on_card);
    EXPECT_EQ(kept.numbers, (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
    // Looked up by its opening.
    (void)ledger.append({NewRecord{7, std::nullopt, "6", false}},
                        [&](std::uint64_t opening) { return opening == 7 ? b : std::string("?"); });
    ledger.done({1, 99});
    ledger.moved(a, trashed);
    ledger.removed(b);
    EXPECT_EQ(ledger.kept_for(trashed), (std::vector<std::string>{"4"}));
  }
  EXPECT_EQ(read_back(file), (Kept{{3, a + ".wdb", "3"}, {4, trashed, "4"}, {5, "", "5"}}));
  RecordLedger again(file);
  ASSERT_TRUE(clean(again.load()));
  EXPECT_EQ(again.append(records_for({{a, "7"}}), {}).numbers, (std::vector<std::uint64_t>{7}))
      << "numbers go on after the highest the file holds, whatever left the ledger since";
}

// A power cut during an append leaves part of its line: it is ignored, and the file is
// rewritten before the next append, which is read back whole.
TEST_F(LedgerTest, ATornLastLineIsIgnored) {
  {
    RecordLedger ledger(file);
    ASSERT_TRUE(ledger.append(records_for({{"/mnt/sdcard/a.wdb", "whole"}}), {}).on_card);
  }
  std::ofstream(file, std::ios::app) << R"({"n":2,"p":"/mnt/sdcard/a.wdb","e":tr)";
  RecordLedger ledger(file);
  const auto loaded = ledger.load();
  EXPECT_TRUE(loaded.torn_end);
  EXPECT_EQ(loaded.skipped, 0u);
  EXPECT_EQ(ledger.size(), 1u);
  ASSERT_TRUE(ledger.append(records_for({{"/mnt/sdcard/a.wdb", "after"}}), {}).on_card);
  EXPECT_EQ(read_back(file), (Kept{{1, "/mnt/sdcard/a.wdb", "whole"}, {2, "/mnt/sdcard/a.wdb", "after"}}));
}

// The records numbered `numbers` sent to the logger of opening 1 and proven stored there.
void stored(RecordLedger& ledger, const std::vector<std::uint64_t>& numbers) {
  for (const auto n : numbers) ledger.sent(n, 1);
  ledger.proven(1, false);
}

// At its bound the ledger lets go of the oldest records the logger has stored, and turns new
// ones away when none is stored; each is counted. A turned-away record uses up its number.
TEST_F(LedgerTest, ItsBoundLetsStoredRecordsGoFirstAndCountsWhatItLoses) {
  RecordLedger ledger(file, 4);
  const auto first = ledger.append(records_for({{"p", "1"}, {"p", "2"}, {"p", "3"}, {"p", "4"}, {"p", "5"}}), {});
  EXPECT_EQ(first.numbers.size(), 4u);
  EXPECT_EQ(first.turned_away, 1u);
  EXPECT_EQ(first.let_go, 0u);
  EXPECT_TRUE(ledger.full());
  stored(ledger, {2, 3, 4});
  const auto next = ledger.append(records_for({{"p", "6"}}), {});
  EXPECT_EQ(next.let_go, 2u);
  EXPECT_EQ(next.turned_away, 0u);
  EXPECT_FALSE(ledger.full());
  EXPECT_EQ(read_back(file), (Kept{{1, "p", "1"}, {4, "p", "4"}, {6, "p", "6"}}));
}

// What a caller learns of the records it logged (those after the number it read before it
// logged, up to the last one taken when its ask was answered): turned away, not on the card,
// stored. A record an operator was told is kept is never let go to make room.
TEST_F(LedgerTest, ACallerLearnsWhatBecameOfItsRecords) {
  RecordLedger ledger(file, 3);
  ledger.serve();
  const auto settled = [&](std::uint64_t after) {
    const auto ask = ledger.ask();
    ledger.taken_up_to(ledger.asked());
    return ledger.wait_settled(ask, after, [] { return std::string("p"); }, std::chrono::milliseconds(0));
  };
  // Not yet taken by the intake: nothing is known.
  const auto early = ledger.ask();
  EXPECT_FALSE(ledger.wait_settled(early, 0, [] { return std::string("p"); }, std::chrono::milliseconds(0)).taken);

  auto before = ledger.last_taken();
  (void)ledger.append(records_for({{"p", "1"}, {"q", "2"}}), {});
  auto s = settled(before);
  EXPECT_TRUE(s.taken);
  EXPECT_FALSE(s.turned_away);
  EXPECT_TRUE(s.on_card);
  EXPECT_FALSE(s.stored) << "the record for p is not sent yet";
  stored(ledger, {1});
  EXPECT_TRUE(settled(before).stored) << "the record for q is not p's to wait on";
  ledger.promise(before, settled(before).last);

  before = ledger.last_taken();
  (void)ledger.append(records_for({{"p", "3"}, {"p", "4"}}), {});
  s = settled(before);
  EXPECT_TRUE(s.turned_away) << "the ledger was at its bound, and record 1 was promised";
  EXPECT_EQ(ledger.size(), 3u);
  EXPECT_FALSE(settled(ledger.last_taken()).turned_away) << "a later caller's records are not those turned away";
}

// A card that refuses appends: each record it refused reads as not on the card, whatever
// came after, until a write of the whole ledger has put them there.
TEST_F(LedgerTest, WhatTheCardRefusedIsKnownPerRecord) {
  const auto folder = card.path() / "later";
  RecordLedger ledger(folder / ".record_ledger");
  ledger.serve();
  const auto settled = [&](std::uint64_t after) {
    const auto ask = ledger.ask();
    ledger.taken_up_to(ledger.asked());
    return ledger.wait_settled(ask, after, [] { return std::string("p"); }, std::chrono::milliseconds(0));
  };
  EXPECT_FALSE(ledger.append(records_for({{"p", "1"}}), {}).on_card);
  EXPECT_FALSE(ledger.append(records_for({{"p", "2"}}), {}).on_card);
  EXPECT_FALSE(settled(0).on_card);
  EXPECT_FALSE(settled(1).on_card) << "the later refusal made the earlier record read as on the card";
  std::filesystem::create_directories(folder);
  EXPECT_TRUE(ledger.append(records_for({{"p", "3"}}), {}).on_card);
  EXPECT_TRUE(settled(0).on_card);
  EXPECT_EQ(read_back(folder / ".record_ledger").size(), 3u);
}

// A damaged file: its good records are taken up and the rest counted; an unreadable one (a
// folder in its place) is kept aside and a new ledger begun; a rewrite that fails is said
// apart from what was read.
TEST_F(LedgerTest, ADamagedOrUnreadableFileIsSaid) {
  {
    std::ofstream f(file, std::ios::binary);
    f << R"({"n":1,"p":"p","e":true,"r":"one"})" << "\n"
      << "garbage\n" << std::string("\x00\xff\xfe", 3) << "\n" << R"({"n":2,"p":"p","e":true,"r":"two"})" << "\n"
      << std::string(1 << 20, 'x') << "\n" << R"({"n":3,"p":"p")";
  }
  {
    RecordLedger ledger(file);
    const auto loaded = ledger.load();
    EXPECT_EQ(loaded.skipped, 3u);
    EXPECT_TRUE(loaded.torn_end);
    EXPECT_TRUE(loaded.not_rewritten.empty());
    EXPECT_EQ(ledger.size(), 2u);
  }
  EXPECT_EQ(read_back(file), (Kept{{1, "p", "one"}, {2, "p", "two"}})) << "not rewritten without the damaged lines";

  // The rewrite's sibling cannot be written: what was read is still taken up.
  std::ofstream(file, std::ios::app) << "garbage\n";
  auto sibling = file;
  sibling += ".writing";
  std::filesystem::create_directory(sibling);
  {
    RecordLedger ledger(file);
    const auto loaded = ledger.load();
    EXPECT_EQ(loaded.skipped, 1u);
    EXPECT_FALSE(loaded.not_rewritten.empty());
    EXPECT_TRUE(loaded.not_readable.empty());
    EXPECT_EQ(ledger.size(), 2u);
  }
  std::filesystem::remove(sibling);

  // A folder where the file should be.
  std::filesystem::remove(file);
  std::filesystem::create_directory(file);
  std::ofstream(file / "inside") << "kept";
  RecordLedger ledger(file);
  const auto loaded = ledger.load();
  EXPECT_FALSE(loaded.not_readable.empty());
  ASSERT_FALSE(loaded.set_aside.empty());
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(loaded.set_aside) / "inside")) << "not kept aside";
  EXPECT_TRUE(ledger.append(records_for({{"p", "new"}}), {}).on_card) << "recording does not go on";
  EXPECT_EQ(read_back(file), (Kept{{1, "p", "new"}}));
}

// Done lines that outweigh the records left make the file be rewritten with what is open.
TEST_F(LedgerTest, DoneLinesAreCompactedAway) {
  RecordLedger ledger(file);
  std::vector<std::pair<std::string, std::string>> many;
  for (int i = 0; i < 3000; ++i) many.emplace_back("/mnt/sdcard/a.wdb", std::to_string(i));
  const auto kept = ledger.append(records_for(many), {});
  for (std::size_t i = 0; i + 10 < kept.numbers.size(); i += 10) {
    ledger.done({kept.numbers.begin() + static_cast<std::ptrdiff_t>(i),
                 kept.numbers.begin() + static_cast<std::ptrdiff_t>(i + 10)});
  }
  EXPECT_EQ(ledger.size(), 10u);
  EXPECT_LT(lines_of(file), 1100u);
  const auto back = read_back(file);
  ASSERT_EQ(back.size(), 10u);
  EXPECT_EQ(std::get<2>(back.front()), "2990");
}

// A card that refuses the append: said, and the records are held in memory, sent all the same.
TEST_F(LedgerTest, ACardThatRefusesTheAppendIsSaid) {
  RecordLedger ledger(card.path() / "gone" / ".record_ledger");
  const auto kept = ledger.append(records_for({{"p", "1"}}), {});
  EXPECT_FALSE(kept.on_card);
  EXPECT_EQ(ledger.size(), 1u);
}

// The records an earlier version kept beside the station stops.
TEST(OldKeptRecords, AreReadFromTheStopsFile) {
  EXPECT_EQ(old_kept_records(R"({"stops": []})").value(), (std::vector<std::pair<std::string, std::string>>{}));
  EXPECT_EQ(old_kept_records(R"({"stops": [], "records": [{"db_file": "/mnt/sdcard/a.wdb", "payload": "x"}]})").value(),
            (std::vector<std::pair<std::string, std::string>>{{"/mnt/sdcard/a.wdb", "x"}}));
  EXPECT_FALSE(old_kept_records(R"({"records": [{"db_file": 1}]})"));
  EXPECT_FALSE(old_kept_records("not json"));
}
